#include "platform/win32/lease.h"

#include <fcntl.h>

#include <cerrno>

namespace platform {

WriteLease::WriteLease(int fd) : fd_(fd) {
  // The signal is chosen before the lease exists: a break between the two
  // calls would otherwise raise SIGIO.
  if (::fcntl(fd_, F_SETSIG, kLeaseBreakSignal) != 0) {
    error_ = errno;
    return;
  }
  held_ = ::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0;
  if (!held_) error_ = errno;
}

WriteLease::~WriteLease() { Release(); }

void WriteLease::Release() {
  if (held_) ::fcntl(fd_, F_SETLEASE, F_UNLCK);
  held_ = false;
}

}  // namespace platform

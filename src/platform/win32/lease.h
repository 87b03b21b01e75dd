// Write leases (F_SETLEASE F_WRLCK): how the layer tells whether another open
// file description of a file exists, and how it keeps other openers waiting
// while it changes a file.
//
// When another open breaks a lease, the kernel signals the process that holds
// it (the lease makes the taking process the descriptor's owner). Its default
// signal, SIGIO, ends a process that does not handle it, and any process may
// open the file (a file indexer, a reader, or one of this process's own
// threads). Every lease of the layer is therefore taken through WriteLease,
// which first sets the descriptor's signal (F_SETSIG) to kLeaseBreakSignal:
// SIGURG, whose default action is to ignore it. Nothing in the layer needs
// the break notice, as every lease is given back as soon as its work is done;
// no handler is installed, so no system call of another thread is
// interrupted by a break.
//
// Thread-safety: a WriteLease object belongs to one thread; any number of
// them may exist at once.
#pragma once

#include <csignal>

namespace platform {

inline constexpr int kLeaseBreakSignal = SIGURG;

class WriteLease {
 public:
  // Tries to take a write lease on fd (which must stay open while the lease
  // is held). held() tells whether it was taken; error() is the errno of a
  // refusal (EAGAIN or EBUSY: another open file description exists).
  explicit WriteLease(int fd);
  ~WriteLease();
  WriteLease(const WriteLease&) = delete;
  WriteLease& operator=(const WriteLease&) = delete;

  bool held() const { return held_; }
  int error() const { return error_; }
  // Gives the lease back now.
  void Release();

 private:
  int fd_;
  bool held_ = false;
  int error_ = 0;
};

}  // namespace platform

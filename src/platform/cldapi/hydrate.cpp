// Explicit hydration and dehydration of placeholders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/cldapi/cf_internal.h"
#include "platform/win32/handle.h"
#include "platform/win32/item_state.h"
#include "platform/win32/lease.h"

namespace platform::cf {

namespace {

constexpr DWORD ERROR_CLOUD_FILE_UNSUCCESSFUL = 389;

}  // namespace

}  // namespace platform::cf

using namespace platform;
using namespace platform::cf;

HRESULT CfHydratePlaceholder(HANDLE FileHandle, LARGE_INTEGER StartingOffset, LARGE_INTEGER Length,
                             CF_HYDRATE_FLAGS HydrateFlags, LPOVERLAPPED Overlapped) {
  if (Overlapped != nullptr || StartingOffset.QuadPart < 0 ||
      (Length.QuadPart <= 0 && Length.QuadPart != -1)) {
    return E_INVALIDARG;
  }
  UniqueFd fd(OpenHandleItem(FileHandle));
  if (fd.get() < 0) return errno == EBADF ? E_HANDLE : HrFromErrno(errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return HrFromErrno(errno);
  if (!IsPlaceholder(fd.get())) return HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_FILE);
  if (!S_ISREG(st.st_mode) || IsHydrated(fd.get()) || st.st_size == 0) return S_OK;
  if (!FindConnectionForPath(NormalizePath(HandlePath(FileHandle)))) {
    return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING);
  }
  // A read raises the pre-content event; the connection's workers serve it
  // like any other access and the read returns once the whole file is in.
  char byte;
  ssize_t n;
  do {
    n = ::pread(fd.get(), &byte, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return errno == EIO ? HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_UNSUCCESSFUL) : HrFromErrno(errno);
  }
  return IsHydrated(fd.get()) ? S_OK : HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_UNSUCCESSFUL);
}

HRESULT CfDehydratePlaceholder(HANDLE FileHandle, LARGE_INTEGER StartingOffset,
                               LARGE_INTEGER Length, CF_DEHYDRATE_FLAGS DehydrateFlags,
                               LPOVERLAPPED Overlapped) {
  if (Overlapped != nullptr || StartingOffset.QuadPart != 0 ||
      (Length.QuadPart <= 0 && Length.QuadPart != -1)) {
    return E_INVALIDARG;
  }
  const std::string path = NormalizePath(HandlePath(FileHandle));
  if (path.empty()) return E_HANDLE;
  // The caller's own handle may be a readable descriptor; it does not count
  // as another process holding the file open. The lease test is made
  // through it while no descriptor of ours is open: the kernel refuses a
  // write lease while any other descriptor for reading or writing exists,
  // ours included.
  int callerFd = -1;
  if (auto* handle = platform::AsFileHandle(FileHandle)) {
    int flags = handle->fd >= 0 ? ::fcntl(handle->fd, F_GETFL) : -1;
    if (flags >= 0 && !(flags & O_PATH) && (flags & O_ACCMODE) == O_RDONLY) callerFd = handle->fd;
  }
  // Otherwise our own descriptor, opened for writing (the punch needs it),
  // takes the lease and holds it until the punch is done.
  UniqueFd own(callerFd >= 0 ? -1
                             : ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  const int checkFd = callerFd >= 0 ? callerFd : own.get();
  if (checkFd < 0) return HrFromErrno(errno);
  struct stat st{};
  if (::fstat(checkFd, &st) != 0) return HrFromErrno(errno);
  if (!IsPlaceholder(checkFd)) return HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_FILE);
  if (!S_ISREG(st.st_mode)) return S_OK;
  if (!IsHydrated(checkFd)) return S_OK;
  if (state::GetAttr(checkFd, state::kInSync).value_or("") != "1") {
    return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_IN_SYNC);
  }

  std::optional<WriteLease> lease;
  if (callerFd >= 0) {
    // Checked through the caller's descriptor, then given back: our own
    // write descriptor would break a lease held on it.
    WriteLease check(callerFd);
    if (!check.held()) return HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
  } else {
    lease.emplace(own.get());
    if (!lease->held()) return HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
  }
  UniqueFd writer(callerFd >= 0
                      ? ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)
                      : -1);
  const int fdNumber = callerFd >= 0 ? writer.get() : own.get();
  if (fdNumber < 0) return HrFromErrno(errno);

  auto connection = FindConnectionForPath(path);
  // Punched before the pre-content mark goes on: a punch of a marked file
  // raises a pre-content event itself (it would fetch the file again). The
  // lease keeps other processes out meanwhile.
  if (::fallocate(fdNumber, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, st.st_size) != 0) {
    return HrFromErrno(errno);
  }
  if (!state::SetAttr(fdNumber, state::kHydrated, "0")) return HrFromErrno(errno);
  if (connection) connection->MarkDehydrated(fdNumber);
  ApplyDehydratedMode(fdNumber, connection != nullptr);
  return S_OK;
}

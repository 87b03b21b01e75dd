// Explicit hydration and dehydration of placeholders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "platform/cldapi/cf_internal.h"
#include "platform/win32/handle.h"
#include "platform/win32/item_state.h"
#include "platform/win32/lease.h"

namespace platform::cf {

namespace {

constexpr DWORD ERROR_CLOUD_FILE_UNSUCCESSFUL = 389;

// A descriptor of the item behind a handle, for writing, that follows
// renames (through the handle's own descriptor) and never blocks on a lease.
int OpenHandleItemForWriting(platform::FileHandle* handle) {
  constexpr int kFlags = O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (handle->fd >= 0) {
    std::string proc = "/proc/self/fd/" + std::to_string(handle->fd);
    int fd = ::open(proc.c_str(), kFlags);
    if (fd >= 0 || errno == EWOULDBLOCK) return fd;
  }
  return ::open(handle->path.c_str(), kFlags | O_NOFOLLOW);
}

// Sets a handle's descriptor with data access aside for its lifetime: the
// descriptor number holds an O_PATH descriptor of the same file meanwhile,
// and is then opened again with its former access, flags and offset. If the
// file cannot be opened again, the handle keeps the O_PATH descriptor (it
// then has no data access). Descriptors without data access are left alone.
class CallerDescriptor {
 public:
  explicit CallerDescriptor(platform::FileHandle& handle) : fd_(handle.fd) {
    if (fd_ < 0) return;
    flags_ = ::fcntl(fd_, F_GETFL);
    if (flags_ < 0 || (flags_ & O_PATH)) return;
    std::string proc = "/proc/self/fd/" + std::to_string(fd_);
    pathFd_ = ::open(proc.c_str(), O_PATH | O_CLOEXEC);
    if (pathFd_ < 0) return;
    offset_ = ::lseek(fd_, 0, SEEK_CUR);
    if (::dup3(pathFd_, fd_, O_CLOEXEC) < 0) {
      ::close(pathFd_);
      pathFd_ = -1;
    }
  }
  ~CallerDescriptor() {
    if (pathFd_ < 0) return;
    std::string proc = "/proc/self/fd/" + std::to_string(pathFd_);
    const int keep = O_ACCMODE | O_APPEND | O_NONBLOCK | O_NOATIME | O_DIRECT | O_SYNC | O_DSYNC;
    int reopened = ::open(proc.c_str(), (flags_ & keep) | O_NOCTTY | O_CLOEXEC);
    if (reopened >= 0) {
      if (offset_ > 0) ::lseek(reopened, offset_, SEEK_SET);
      ::dup3(reopened, fd_, O_CLOEXEC);
      ::close(reopened);
    }
    ::close(pathFd_);
  }
  CallerDescriptor(const CallerDescriptor&) = delete;
  CallerDescriptor& operator=(const CallerDescriptor&) = delete;

 private:
  int fd_;
  int flags_ = -1;
  int pathFd_ = -1;
  off_t offset_ = 0;
};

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
  if (!ReadFetches(fd.get(), st)) return S_OK;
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
  return DehydrateFile(FileHandle, true, nullptr);
}

namespace platform::cf {

HRESULT DehydrateFile(HANDLE FileHandle, bool requireInSync, const CF_FS_METADATA* metadata) {
  platform::FileHandle* handle = platform::AsFileHandle(FileHandle);
  const std::string path = NormalizePath(HandlePath(FileHandle));
  if (handle == nullptr || path.empty()) return E_HANDLE;

  // The kernel decides at open() whether a descriptor raises pre-content
  // events, before that open() waits for a lease. Hence the order: our own
  // descriptor first (opened before the mark, it raises none, so the punch
  // through it fetches nothing), then the mark (every later open raises
  // events), then the lease (refused while any other descriptor exists;
  // every later open waits for it), then the state and the punch. A reader
  // that waited for the lease reads through a descriptor that fetches. A
  // file that is dehydrated already has its mark: what our descriptor
  // raises then is let through (the guard below), never fetched.
  UniqueFd own(OpenHandleItemForWriting(handle));
  if (own.get() < 0) return HrFromErrno(errno);
  struct stat st{};
  if (::fstat(own.get(), &st) != 0) return HrFromErrno(errno);
  if (!IsPlaceholder(own.get())) return HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_FILE);
  if (!S_ISREG(st.st_mode)) return S_OK;
  const bool holdsData = !ReadFetches(own.get(), st) && HasContentToFetch(st.st_size);
  const std::int64_t newSize = metadata ? metadata->FileSize.QuadPart : st.st_size;
  // Dehydrated already, or nothing a read could fetch back, and nothing to change.
  if (!holdsData && newSize == st.st_size && metadata == nullptr) return S_OK;
  if (requireInSync && holdsData && !IsInSync(own.get(), st)) {
    return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_IN_SYNC);
  }
  if (!holdsData && !HasContentToFetch(newSize) && !HasContentToFetch(st.st_size)) {
    // Empty before and after: only the times change.
    if (metadata) ApplyTimes(own.get(), metadata->BasicInfo);
    return S_OK;
  }

  // The caller's own descriptor is no other program, but the kernel counts
  // it against the lease: it is set aside meanwhile and opened again at the
  // end, after the mark, so that it fetches like any other.
  CallerDescriptor caller(*handle);
  const auto connection = FindConnectionForPath(path);
  std::optional<Connection::DehydrationGuard> guard;
  if (connection) {
    guard.emplace(*connection, st.st_dev, st.st_ino);
    if (!connection->MarkDehydrated(own.get())) return HrFromErrno(errno);
  } else {
    // Without a provider the file closes instead (mode 0) before its data goes.
    ApplyDehydratedMode(own.get(), false);
  }
  auto undo = [&] {
    if (connection) connection->UnmarkFile(own.get());
    else ApplyDehydratedMode(own.get(), true);
  };
  {
    WriteLease lease(own.get());
    // A lease already being broken: an open came between the mark and the
    // lease, and the kernel may have decided it without events.
    if (!lease.held() || ::fcntl(own.get(), F_GETLEASE) != F_WRLCK) {
      if (holdsData) undo();
      return HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
    }
    // The state first: should the punch fail half-way, the file fetches
    // again instead of showing holes as content.
    if (!state::SetAttr(own.get(), state::kHydrated, "0")) {
      int err = errno;
      if (holdsData) undo();
      return HrFromErrno(err);
    }
    // Our descriptor raises no events when the file held data (it was
    // opened before the mark); for a dehydrated file there is nothing to
    // punch, and what it raises would have to open the file, which the
    // lease holds up.
    if (holdsData && PunchOut(own.get(), st.st_size) != 0) {
      int err = errno;
      // Nothing may be gone yet: only a fetch can tell, so the file stays
      // dehydrated (and fetches) while connected.
      if (!connection) ApplyDehydratedMode(own.get(), false);
      return HrFromErrno(err);
    }
  }
  // Nobody else has the file open with data access; whoever reads it from
  // now on waits for the guard, and then fetches the new content. A new
  // size comes after the lease: a truncation raises an event, whose
  // descriptor the lease would hold up.
  if (newSize != st.st_size && ::ftruncate(own.get(), newSize) != 0) {
    int err = errno;
    if (!connection) ApplyDehydratedMode(own.get(), false);
    return HrFromErrno(err);
  }
  if (metadata) ApplyTimes(own.get(), metadata->BasicInfo);
  if (!HasContentToFetch(newSize)) {
    // Nothing left to fetch: an empty file holds its whole content.
    state::SetAttr(own.get(), state::kHydrated, "1");
    undo();
  } else if (connection) {
    ApplyDehydratedMode(own.get(), true);
  }
  return S_OK;
}

}  // namespace platform::cf

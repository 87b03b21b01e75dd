// Placeholder creation, conversion, update, in-sync state and the standard
// placeholder record.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

#include "platform/cldapi/cf_internal.h"
#include "platform/cldapi/filter_client.h"
#include "platform/storage/sync_root_registry.h"
#include "platform/win32/handle.h"
#include "platform/win32/item_state.h"
#include "platform/win32/strings.h"

namespace platform::cf {

namespace {

constexpr DWORD kMaxIdentityLength = 4096;  // the platform's limit for file identities
constexpr mode_t kFileMode = 0644;
constexpr mode_t kFolderMode = 0755;


}  // namespace

// Handles opened without access rights carry an O_PATH descriptor, which has
// no extended attributes; the item is opened again through /proc/self/fd,
// which also follows renames.
int OpenHandleItem(HANDLE handle) {
  FileHandle* file = AsFileHandle(handle);
  if (file == nullptr) {
    errno = EBADF;
    return -1;
  }
  BeKnownToFilter();
  if (file->fd >= 0) {
    std::string proc = "/proc/self/fd/" + std::to_string(file->fd);
    int fd = ::open(proc.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) return fd;
  }
  return ::open(file->path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
}

std::string TicksText(LONGLONG ticks) { return std::to_string(static_cast<unsigned long long>(ticks)); }

namespace {

timespec TicksToTimespec(LONGLONG ticks) {
  timespec ts{};
  if (ticks <= 0) {
    ts.tv_nsec = UTIME_OMIT;
    return ts;
  }
  LONGLONG unixTicks = ticks - kFileTimeUnixEpoch;
  LONGLONG seconds = unixTicks / 10000000LL;
  LONGLONG rest = unixTicks % 10000000LL;
  if (rest < 0) {
    rest += 10000000LL;
    seconds -= 1;
  }
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>(rest * 100);
  return ts;
}


}  // namespace

void ApplyTimes(int fd, const FILE_BASIC_INFO& info) {
  timespec times[2] = {TicksToTimespec(info.LastAccessTime.QuadPart),
                       TicksToTimespec(info.LastWriteTime.QuadPart)};
  if (times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT) return;
  // Both times set make an attribute change; one alone counts as a content
  // change for fanotify (FAN_MODIFY / FAN_ACCESS).
  if (times[0].tv_nsec == UTIME_OMIT) times[0].tv_nsec = UTIME_NOW;
  if (times[1].tv_nsec == UTIME_OMIT) times[1].tv_nsec = UTIME_NOW;
  ::futimens(fd, times);
}

namespace {

// Who new items belong to: the owner of the sync-root folder, else of the
// base directory.
struct Owner {
  uid_t uid;
  gid_t gid;
};

// What one call of CfCreatePlaceholders makes its items in, and what it
// learnt from its first item: items made in one folder by one process get
// the same owner and the same folder mode (umask), so that the first one
// tells whether the others need their fchown or fchmod.
struct Creation {
  int baseFd;
  const std::string& basePath;
  Owner owner;
  std::shared_ptr<Connection> connection;
  std::optional<bool> ownerRight;       // new items are already the owner's
  std::optional<bool> folderModeRight;  // new folders have kFolderMode already
};

// Gives a new item its owner, unless the call's first item showed that new
// items are the owner's already.
bool SetOwner(Creation& creation, int fd) {
  if (!creation.ownerRight) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return false;
    creation.ownerRight = st.st_uid == creation.owner.uid && st.st_gid == creation.owner.gid;
  }
  return *creation.ownerRight || ::fchown(fd, creation.owner.uid, creation.owner.gid) == 0;
}

// Gives a new folder kFolderMode, unless the call's first folder showed
// that the umask leaves it whole.
bool SetFolderMode(Creation& creation, int fd) {
  if (!creation.folderModeRight) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return false;
    creation.folderModeRight = (st.st_mode & 07777) == kFolderMode;
  }
  return *creation.folderModeRight || ::fchmod(fd, kFolderMode) == 0;
}

Owner OwnerFor(const std::string& base, int baseFd, const Connection* connection) {
  if (connection != nullptr) return {connection->ownerUid(), connection->ownerGid()};
  struct stat st{};
  if (auto record = storage::FindSyncRootContaining(base)) {
    if (::stat(record->folder.c_str(), &st) == 0) return {st.st_uid, st.st_gid};
  }
  if (::fstat(baseFd, &st) == 0) return {st.st_uid, st.st_gid};
  return {0, 0};
}

bool ValidRelativeName(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// The placeholder state of an item: the identity, the in-sync and hydration
// flags, and the creation time when one is given.
state::StateRecord CommonState(const void* identity, DWORD identityLength, bool inSync,
                               LONGLONG creationTicks, bool hydrated) {
  state::StateRecord record;
  record.placeholder = true;
  record.inSync = inSync;
  record.hydrated = hydrated;
  record.identity = std::string(static_cast<const char*>(identity), identity ? identityLength : 0);
  if (creationTicks > 0) record.creationTicks = creationTicks;
  return record;
}

// A file placeholder made up to its mark: created, sized, owned and
// described, still closed to everyone but its owner (mode 0600).
struct UnmarkedFile {
  UniqueFd fd;
  std::string name;
  CF_PLACEHOLDER_CREATE_INFO* entry;
};

// New folders of a connected sync root, open, waiting to be watched in one
// request.
struct UnwatchedFolders {
  std::vector<UniqueFd> fds;
  std::vector<std::string> paths;
};

void WatchAll(Connection& connection, UnwatchedFolders& folders) {
  if (folders.fds.empty()) return;
  std::vector<int> fds;
  fds.reserve(folders.fds.size());
  for (const UniqueFd& fd : folders.fds) fds.push_back(fd.get());
  connection.WatchFolders(fds, folders.paths);
  folders.fds.clear();
  folders.paths.clear();
}

// The last steps of a file placeholder once the filter has marked it (or
// not, with marked false): its mode, its times and, for a file in sync with
// its whole content, the record of that content. A file that cannot be
// finished goes again.
HRESULT FinishFile(int baseFd, const std::string& name, int fd, const CF_PLACEHOLDER_CREATE_INFO& entry,
                   bool marked) {
  const bool hydrated = !HasContentToFetch(entry.FsMetadata.FileSize.QuadPart);
  if (::fchmod(fd, hydrated || marked ? kFileMode : 0) != 0) {
    int err = errno;
    ::unlinkat(baseFd, name.c_str(), 0);
    return HrFromErrno(err);
  }
  ApplyTimes(fd, entry.FsMetadata.BasicInfo);
  // A file with nothing to fetch holds its whole content already.
  struct stat st{};
  if ((entry.Flags & CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC) && hydrated && ::fstat(fd, &st) == 0)
    state::WriteSyncRecord(fd, st);
  return S_OK;
}

// Has the filter mark a batch of files in one request and finishes each;
// a file the filter refuses goes again, with its entry's result saying why.
void MarkAndFinish(int baseFd, Connection& connection, std::vector<UnmarkedFile>& batch) {
  if (batch.empty()) return;
  std::vector<int> fds;
  fds.reserve(batch.size());
  for (const UnmarkedFile& file : batch) fds.push_back(file.fd.get());
  std::vector<int> errors;
  connection.MarkDehydrated(fds, errors);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    UnmarkedFile& file = batch[i];
    if (errors[i] != 0) {
      ::unlinkat(baseFd, file.name.c_str(), 0);
      file.entry->Result = HrFromErrno(errors[i]);
    } else {
      file.entry->Result = FinishFile(baseFd, file.name, file.fd.get(), *file.entry, true);
    }
  }
  batch.clear();
}

// Creates one item. A dehydrated file of a connected sync root is left
// unmarked in `batch`, and a folder of one unwatched in `folders`, when they
// are given (a file's result follows when the batch is marked).
HRESULT CreateOne(Creation& creation, CF_PLACEHOLDER_CREATE_INFO& entry, std::vector<UnmarkedFile>* batch,
                  UnwatchedFolders* folders) {
  const int baseFd = creation.baseFd;
  const std::shared_ptr<Connection>& connection = creation.connection;
  if (entry.RelativeFileName == nullptr) return E_INVALIDARG;
  std::string name = ToLinuxPath(std::u16string_view(entry.RelativeFileName));
  if (!ValidRelativeName(name)) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
  if (entry.FileIdentityLength > kMaxIdentityLength ||
      (entry.FileIdentity == nullptr && entry.FileIdentityLength != 0)) {
    return E_INVALIDARG;
  }
  const FILE_BASIC_INFO& basic = entry.FsMetadata.BasicInfo;
  const bool inSync = (entry.Flags & CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC) != 0;
  std::string fullPath = creation.basePath + "/" + name;

  if (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    const bool watchLater = connection && folders != nullptr;
    if (watchLater) connection->NoteCreatingFolder(fullPath);
    if (::mkdirat(baseFd, name.c_str(), kFolderMode) != 0) {
      int err = errno;
      if (watchLater) connection->ForgetCreatingFolder(fullPath);
      return HrFromErrno(err);
    }
    UniqueFd fd(::openat(baseFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    bool ok = fd.get() >= 0 && SetOwner(creation, fd.get()) && SetFolderMode(creation, fd.get()) &&
              state::WriteFreshState(fd.get(), CommonState(entry.FileIdentity,
                                                           entry.FileIdentityLength, inSync,
                                                           basic.CreationTime.QuadPart, true));
    if (!ok) {
      int err = errno;
      ::unlinkat(baseFd, name.c_str(), AT_REMOVEDIR);
      if (watchLater) connection->ForgetCreatingFolder(fullPath);
      return HrFromErrno(err);
    }
    ApplyTimes(fd.get(), basic);
    if (watchLater) {
      folders->fds.push_back(std::move(fd));
      folders->paths.push_back(std::move(fullPath));
    } else if (connection) {
      connection->WatchFolder(fullPath);
    }
    return S_OK;
  }

  const LONGLONG size = entry.FsMetadata.FileSize.QuadPart;
  if (size < 0) return E_INVALIDARG;
  // Created for its owner alone (who writes its attributes): nobody else
  // opens it before it is complete and marked.
  UniqueFd fd(::openat(baseFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0600));
  if (fd.get() < 0) return HrFromErrno(errno);
  const bool hydrated = !HasContentToFetch(size);
  state::StateRecord record = CommonState(entry.FileIdentity, entry.FileIdentityLength, inSync,
                                          basic.CreationTime.QuadPart, hydrated);
  if (!hydrated) record.realMode = static_cast<std::uint16_t>(kFileMode);
  bool ok = ::ftruncate(fd.get(), size) == 0 && SetOwner(creation, fd.get()) &&
            state::WriteFreshState(fd.get(), record);
  if (ok && !hydrated && connection && batch != nullptr) {
    batch->push_back({std::move(fd), std::move(name), &entry});
    return S_OK;
  }
  // Marked while still closed, connected or not: the filter refuses its
  // reads until a provider is connected, root's included. A file with
  // content to fetch outside every sync root has no filter to guard it and
  // stays closed (mode 0), its real mode waiting in an attribute.
  bool marked = false;
  if (ok && !hydrated) {
    if (connection) {
      ok = marked = connection->MarkDehydrated(fd.get());
    } else if (int err = MarkInSyncRoot(fd.get(), fullPath, &marked); err != 0) {
      errno = err;
      ok = false;
    }
  }
  if (!ok) {
    int err = errno;
    ::unlinkat(baseFd, name.c_str(), 0);
    return HrFromErrno(err);
  }
  return FinishFile(baseFd, name, fd.get(), entry, marked);
}

}  // namespace

std::string NormalizePath(const std::string& path) {
  auto normal = storage::NormalizeAbsolutePath(path);
  return normal ? *normal : std::string();
}

bool PathIsInside(const std::string& path, const std::string& root) {
  if (root == "/") return !path.empty() && path[0] == '/';
  return path == root ||
         (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
          path[root.size()] == '/');
}

int PunchOut(int fd, std::int64_t size) {
  constexpr std::int64_t kGrain = 64 * 1024;
  const std::int64_t length = (size + kGrain - 1) / kGrain * kGrain;
  if (length == 0) return 0;
  return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, length);
}

bool HasBackslashName(const std::string& path) { return path.find('\\') != std::string::npos; }

std::string HandlePath(HANDLE handle) {
  FileHandle* file = AsFileHandle(handle);
  return file ? file->path : std::string();
}

bool IsPlaceholder(int fd) { return state::ReadState(fd).placeholder; }

bool IsHydrated(int fd) { return state::ReadState(fd).hydrated.value_or(true); }

bool HasContentToFetch(std::int64_t size) { return size > 0; }

bool ReadFetches(int fd, const struct stat& st) {
  return S_ISREG(st.st_mode) && HasContentToFetch(st.st_size) && IsPlaceholder(fd) &&
         !IsHydrated(fd);
}

bool IsInSync(int fd, const struct stat& st) {
  const state::StateRecord record = state::ReadState(fd);
  if (record.inSync != true) return false;
  if (!S_ISREG(st.st_mode) || !record.hydrated.value_or(true)) return true;
  return record.synced == state::SyncRecordOf(st);
}

bool SetInSync(int fd, bool inSync, const struct stat& st) {
  // The flag and its record in one write: a flag without its record would
  // not count.
  return state::UpdateState(fd, [&](state::StateRecord& record) {
    record.inSync = inSync;
    if (inSync && S_ISREG(st.st_mode)) record.synced = state::SyncRecordOf(st);
  });
}

USN ContentUsn(const struct stat& st) {
  // A 64-bit mix of what changes with the item (splitmix64 steps).
  std::uint64_t value = 0;
  for (std::uint64_t part :
       {static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
        static_cast<std::uint64_t>(st.st_mtim.tv_sec), static_cast<std::uint64_t>(st.st_mtim.tv_nsec),
        static_cast<std::uint64_t>(st.st_ctim.tv_sec), static_cast<std::uint64_t>(st.st_ctim.tv_nsec)}) {
    value += part + 0x9e3779b97f4a7c15ULL;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    value ^= value >> 31;
  }
  return value == 0 ? 1 : static_cast<USN>(value);
}

namespace {

// The USN check of CfSetInSyncState and CfUpdatePlaceholder: a USN given
// (not 0) must still be the item's.
bool UsnStillMatches(const USN* usn, const struct stat& st) {
  return usn == nullptr || *usn == 0 || *usn == ContentUsn(st);
}

// The item's USN after a call, for its caller.
void ReportUsn(USN* usn, int fd) {
  if (usn == nullptr) return;
  struct stat st{};
  *usn = ::fstat(fd, &st) == 0 ? ContentUsn(st) : 0;
}

}  // namespace

void ApplyDehydratedMode(int fd, bool guarded) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto stored = state::GetAttr(fd, kRealMode);
  mode_t real = st.st_mode & 07777;
  // A mode other than 0 is the owner's: its owner may have changed it since
  // it was stored (while connected, or while the file was hydrated), and the
  // stored one is stale. Mode 0 is the layer's own (withdrawn while no
  // provider was connected, or a file just created): the stored mode is
  // the real one.
  if (real == 0) {
    if (stored) real = static_cast<mode_t>(std::strtoul(stored->c_str(), nullptr, 8) & 07777);
  } else {
    char text[8];
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(real));
    state::SetAttr(fd, kRealMode, text);
  }
  mode_t wanted = guarded ? real : 0;
  if ((st.st_mode & 07777) != wanted) ::fchmod(fd, wanted);
}

}  // namespace platform::cf

using namespace platform;
using namespace platform::cf;

HRESULT CfCreatePlaceholders(LPCWSTR BaseDirectoryPath, CF_PLACEHOLDER_CREATE_INFO* PlaceholderArray,
                             DWORD PlaceholderCount, CF_CREATE_FLAGS CreateFlags,
                             PDWORD EntriesProcessed) {
  if (EntriesProcessed) *EntriesProcessed = 0;
  if (BaseDirectoryPath == nullptr || (PlaceholderArray == nullptr && PlaceholderCount != 0)) {
    return E_INVALIDARG;
  }
  std::string base = NormalizePath(ToLinuxPath(std::u16string_view(BaseDirectoryPath)));
  if (base.empty()) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  UniqueFd baseFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (baseFd.get() < 0) {
    HRESULT hr = errno == ENOENT ? HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) : HrFromErrno(errno);
    for (DWORD i = 0; i < PlaceholderCount; ++i) PlaceholderArray[i].Result = hr;
    return hr;
  }
  const auto connection = FindConnectionForPath(base);
  Creation creation{baseFd.get(), base, OwnerFor(base, baseFd.get(), connection.get()), connection, {}, {}};
  // The files of a connected root are marked by the filter in batches, one
  // request for many, and its folders watched the same way (a call that
  // stops at the first error makes them one at a time, so that nothing
  // after the error is made).
  const bool stopOnError = (CreateFlags & CF_CREATE_FLAG_STOP_ON_ERROR) != 0;
  std::vector<UnmarkedFile> batch;
  UnwatchedFolders folders;
  const bool batching = connection && !stopOnError;
  DWORD processed = 0;
  for (; processed < PlaceholderCount; ++processed) {
    CF_PLACEHOLDER_CREATE_INFO& entry = PlaceholderArray[processed];
    entry.CreateUsn = 0;
    entry.Result = CreateOne(creation, entry, batching ? &batch : nullptr, batching ? &folders : nullptr);
    if (batch.size() == filter::kMaxFds) MarkAndFinish(baseFd.get(), *connection, batch);
    if (folders.fds.size() == filter::kMaxFds) WatchAll(*connection, folders);
    if (FAILED(entry.Result) && stopOnError) {
      ++processed;
      break;
    }
  }
  if (!batch.empty()) MarkAndFinish(baseFd.get(), *connection, batch);
  if (!folders.fds.empty()) WatchAll(*connection, folders);
  if (EntriesProcessed) *EntriesProcessed = processed;
  for (DWORD i = 0; i < processed; ++i) {
    if (FAILED(PlaceholderArray[i].Result)) return PlaceholderArray[i].Result;
  }
  return S_OK;
}

HRESULT CfConvertToPlaceholder(HANDLE FileHandle, LPCVOID FileIdentity, DWORD FileIdentityLength,
                               CF_CONVERT_FLAGS ConvertFlags, USN* ConvertUsn,
                               LPOVERLAPPED Overlapped) {
  if (ConvertUsn) *ConvertUsn = 0;
  if (Overlapped != nullptr || FileIdentityLength > kMaxIdentityLength ||
      (FileIdentity == nullptr && FileIdentityLength != 0)) {
    return E_INVALIDARG;
  }
  UniqueFd fd(OpenHandleItem(FileHandle));
  if (fd.get() < 0) return errno == EBADF ? E_HANDLE : HrFromErrno(errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return HrFromErrno(errno);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  if (IsPlaceholder(fd.get())) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_INVALID_REQUEST);
  std::string path = NormalizePath(HandlePath(FileHandle));
  if (!FindConnectionForPath(path) && !storage::FindSyncRootContaining(path)) {
    return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT);
  }
  // The item keeps its data: it is a hydrated placeholder.
  const state::StateRecord common = CommonState(FileIdentity, FileIdentityLength, false, 0, true);
  const bool written = state::UpdateState(fd.get(), [&](state::StateRecord& record) {
    record.placeholder = true;
    record.inSync = common.inSync;
    record.hydrated = common.hydrated;
    record.identity = common.identity;
    if (!record.creationTicks)
      record.creationTicks =
          static_cast<std::int64_t>(UnixToTicks(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  });
  if (!written ||
      ((ConvertFlags & CF_CONVERT_FLAG_MARK_IN_SYNC) && !SetInSync(fd.get(), true, st))) {
    return HrFromErrno(errno);
  }
  ReportUsn(ConvertUsn, fd.get());
  return S_OK;
}

HRESULT CfUpdatePlaceholder(HANDLE FileHandle, const CF_FS_METADATA* FsMetadata,
                            LPCVOID FileIdentity, DWORD FileIdentityLength,
                            const CF_FILE_RANGE* DehydrateRangeArray, DWORD DehydrateRangeCount,
                            CF_UPDATE_FLAGS UpdateFlags, USN* UpdateUsn, LPOVERLAPPED Overlapped) {
  const USN expectedUsn = UpdateUsn ? *UpdateUsn : 0;
  if (UpdateUsn) *UpdateUsn = 0;
  if (Overlapped != nullptr || FileIdentityLength > kMaxIdentityLength ||
      (FileIdentity == nullptr && FileIdentityLength != 0)) {
    return E_INVALIDARG;
  }
  if (DehydrateRangeCount != 0 || DehydrateRangeArray != nullptr) {
    return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  }
  if ((UpdateFlags & CF_UPDATE_FLAG_MARK_IN_SYNC) && (UpdateFlags & CF_UPDATE_FLAG_CLEAR_IN_SYNC)) {
    return E_INVALIDARG;
  }
  if (FsMetadata != nullptr && FsMetadata->FileSize.QuadPart < 0) return E_INVALIDARG;
  struct stat st{};
  {
    UniqueFd fd(OpenHandleItem(FileHandle));
    if (fd.get() < 0) return errno == EBADF ? E_HANDLE : HrFromErrno(errno);
    if (!IsPlaceholder(fd.get())) return HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_FILE);
    if (::fstat(fd.get(), &st) != 0) return HrFromErrno(errno);
    if (!UsnStillMatches(&expectedUsn, st)) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_IN_SYNC);
    if ((UpdateFlags & CF_UPDATE_FLAG_VERIFY_IN_SYNC) && !IsInSync(fd.get(), st)) {
      return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_IN_SYNC);
    }
  }
  if (UpdateFlags & CF_UPDATE_FLAG_DEHYDRATE) {
    // The data goes (and the new size and times come) in one step, under
    // the same checks as CfDehydratePlaceholder; no descriptor of this call
    // may be open meanwhile, or the file would count as open elsewhere.
    const HRESULT hr = DehydrateFile(FileHandle, (UpdateFlags & CF_UPDATE_FLAG_VERIFY_IN_SYNC) != 0,
                                     FsMetadata);
    if (FAILED(hr)) return hr;
  }
  UniqueFd fd(OpenHandleItem(FileHandle));
  if (fd.get() < 0) return errno == EBADF ? E_HANDLE : HrFromErrno(errno);
  if (UpdateFlags & CF_UPDATE_FLAG_REMOVE_FILE_IDENTITY) {
    if (!state::SetAttr(fd.get(), state::kIdentity, std::string())) return HrFromErrno(errno);
  } else if (FileIdentity != nullptr && FileIdentityLength != 0) {
    std::string id(static_cast<const char*>(FileIdentity), FileIdentityLength);
    if (!state::SetAttr(fd.get(), state::kIdentity, id)) return HrFromErrno(errno);
  }
  if (FsMetadata != nullptr) {
    if (FsMetadata->BasicInfo.CreationTime.QuadPart > 0) {
      state::SetAttr(fd.get(), state::kCreationTime,
                     TicksText(FsMetadata->BasicInfo.CreationTime.QuadPart));
    }
    if (!(UpdateFlags & CF_UPDATE_FLAG_DEHYDRATE)) ApplyTimes(fd.get(), FsMetadata->BasicInfo);
  }
  if (UpdateFlags & (CF_UPDATE_FLAG_MARK_IN_SYNC | CF_UPDATE_FLAG_CLEAR_IN_SYNC)) {
    // Marked as the item is now: with the times just applied, and without
    // anything written after the check above.
    if (::fstat(fd.get(), &st) != 0) return HrFromErrno(errno);
    if (!SetInSync(fd.get(), (UpdateFlags & CF_UPDATE_FLAG_MARK_IN_SYNC) != 0, st)) {
      return HrFromErrno(errno);
    }
  }
  ReportUsn(UpdateUsn, fd.get());
  return S_OK;
}

HRESULT CfSetInSyncState(HANDLE FileHandle, CF_IN_SYNC_STATE InSyncState,
                         CF_SET_IN_SYNC_FLAGS InSyncFlags, USN* InSyncUsn) {
  const USN expectedUsn = InSyncUsn ? *InSyncUsn : 0;
  if (InSyncUsn) *InSyncUsn = 0;
  if (InSyncState != CF_IN_SYNC_STATE_IN_SYNC && InSyncState != CF_IN_SYNC_STATE_NOT_IN_SYNC) {
    return E_INVALIDARG;
  }
  UniqueFd fd(OpenHandleItem(FileHandle));
  if (fd.get() < 0) return errno == EBADF ? E_HANDLE : HrFromErrno(errno);
  if (!IsPlaceholder(fd.get())) return HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_FILE);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return HrFromErrno(errno);
  if (!UsnStillMatches(&expectedUsn, st)) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_IN_SYNC);
  if (!SetInSync(fd.get(), InSyncState == CF_IN_SYNC_STATE_IN_SYNC, st)) return HrFromErrno(errno);
  ReportUsn(InSyncUsn, fd.get());
  return S_OK;
}

HRESULT CfGetPlaceholderInfo(HANDLE FileHandle, CF_PLACEHOLDER_INFO_CLASS InfoClass,
                             PVOID InfoBuffer, DWORD InfoBufferLength, PDWORD ReturnedLength) {
  if (ReturnedLength) *ReturnedLength = 0;
  if (InfoClass != CF_PLACEHOLDER_INFO_STANDARD) return E_NOTIMPL;
  if (InfoBuffer == nullptr) return E_POINTER;
  UniqueFd fd(OpenHandleItem(FileHandle));
  if (fd.get() < 0) return errno == EBADF ? E_HANDLE : HrFromErrno(errno);
  if (!IsPlaceholder(fd.get())) return HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_FILE);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return HrFromErrno(errno);

  constexpr DWORD kFixed = offsetof(CF_PLACEHOLDER_STANDARD_INFO, FileIdentity);
  if (InfoBufferLength < kFixed) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);

  const std::string identity = state::GetAttr(fd.get(), state::kIdentity).value_or("");
  const bool inSync = IsInSync(fd.get(), st);
  const std::string pin = state::GetAttr(fd.get(), state::kPin).value_or("");
  LONGLONG onDisk = 0;
  if (S_ISREG(st.st_mode)) {
    if (IsHydrated(fd.get())) {
      onDisk = st.st_size;
    } else {
      // Partly present data (a fetch under way) counts by its data extents;
      // st_blocks would also count the block holding the attributes.
      off_t offset = 0;
      while (offset < st.st_size) {
        off_t data = ::lseek(fd.get(), offset, SEEK_DATA);
        if (data < 0) break;
        off_t hole = ::lseek(fd.get(), data, SEEK_HOLE);
        if (hole <= data) break;
        onDisk += hole - data;
        offset = hole;
      }
    }
  }
  LONGLONG rootId = 0;
  std::string path = NormalizePath(HandlePath(FileHandle));
  if (auto connection = FindConnectionForPath(path)) {
    struct stat rootSt{};
    if (::stat(connection->root().c_str(), &rootSt) == 0) rootId = static_cast<LONGLONG>(rootSt.st_ino);
  } else if (auto record = storage::FindSyncRootContaining(path)) {
    struct stat rootSt{};
    if (::stat(record->folder.c_str(), &rootSt) == 0) rootId = static_cast<LONGLONG>(rootSt.st_ino);
  }

  CF_PLACEHOLDER_STANDARD_INFO info{};
  info.OnDiskDataSize.QuadPart = onDisk;
  info.ValidatedDataSize.QuadPart = onDisk;
  info.ModifiedDataSize.QuadPart = inSync ? 0 : onDisk;
  info.PropertiesSize.QuadPart = 0;
  info.PinState = pin == "pinned"     ? CF_PIN_STATE_PINNED
                  : pin == "unpinned" ? CF_PIN_STATE_UNPINNED
                                      : CF_PIN_STATE_UNSPECIFIED;
  info.InSyncState = inSync ? CF_IN_SYNC_STATE_IN_SYNC : CF_IN_SYNC_STATE_NOT_IN_SYNC;
  info.FileId.QuadPart = static_cast<LONGLONG>(st.st_ino);
  info.SyncRootFileId.QuadPart = rootId;
  info.FileIdentityLength = static_cast<ULONG>(identity.size());
  std::memcpy(InfoBuffer, &info, kFixed);

  const DWORD room = InfoBufferLength - kFixed;
  const DWORD copied = identity.size() < room ? static_cast<DWORD>(identity.size()) : room;
  std::memcpy(static_cast<BYTE*>(InfoBuffer) + kFixed, identity.data(), copied);
  if (ReturnedLength) *ReturnedLength = kFixed + copied;
  if (copied < identity.size()) return HRESULT_FROM_WIN32(ERROR_MORE_DATA);
  return S_OK;
}

BOOL GetSyncedFileInformation(HANDLE FileHandle, LONGLONG* Size, FILETIME* LastWriteTime) {
  if (Size == nullptr || LastWriteTime == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  UniqueFd fd(OpenHandleItem(FileHandle));
  if (fd.get() < 0) {
    SetLastError(errno == EBADF ? ERROR_INVALID_HANDLE : Win32ErrorFromErrno(errno));
    return FALSE;
  }
  const std::optional<state::SyncRecord> record = state::ReadSyncRecord(fd.get());
  if (!record) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  *Size = record->size;
  *LastWriteTime = TicksToFileTime(UnixToTicks(record->seconds, record->nanoseconds));
  return TRUE;
}

void CfCloseHandle(HANDLE FileHandle) {
  if (FileHandle == nullptr || FileHandle == INVALID_HANDLE_VALUE) return;
  if (AsFileHandle(FileHandle) == nullptr) return;
  delete static_cast<HandleObject*>(FileHandle);
}

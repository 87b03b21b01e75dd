/*
 * Emulates the Win32 file calls on Linux paths. CreateFileW maps creation disposition, access and
 * share mode onto open(2) flags, refuses a write-exclusive open after a lease probe, and hands
 * folders to OpenDirectory. Each successful open returns a heap handle object that CloseHandle
 * deletes. GetFileAttributesW and SetFileAttributesW translate between mode bits plus the layer's
 * extended attributes (placeholder, hydrated, pin) and Windows attribute flags. UTF-16 paths go
 * through ToLinuxPath, and an empty result is reported as a missing path. ENOENT failures are
 * split into file-not-found and path-not-found by checking the parent folder.
 */
#include "platform/win32/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/win32/item_state.h"
#include "platform/win32/lease.h"
#include "platform/win32/notify.h"
#include "platform/win32/strings.h"

namespace {

constexpr DWORD kGenericAll = 0x10000000u;
constexpr DWORD kFileReadData = 0x0001;   // same bit as FILE_LIST_DIRECTORY
constexpr DWORD kFileWriteData = 0x0002;
constexpr DWORD kFileAppendData = 0x0004;

// Generic rights and FILE_READ_DATA all count as read access; any one matching bit is enough.
bool WantsRead(DWORD access) {
  return (access & (GENERIC_READ | kGenericAll | kFileReadData)) != 0;
}

bool WantsWrite(DWORD access) {
  return (access & (GENERIC_WRITE | kGenericAll | kFileWriteData | kFileAppendData)) != 0;
}

// stat follows links, so a link to a folder counts as a folder; a failing stat counts as no
// folder.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Windows tells a missing item in an existing folder (ERROR_FILE_NOT_FOUND)
// from an item whose folder is missing (ERROR_PATH_NOT_FOUND).
void SetNotFoundError(const std::string& path) {
  // The parent is the text before the last slash, "/" for "/x", and "." for a bare name; e.g.
  // "/a/b/c" checks "/a/b".
  auto slash = path.find_last_of('/');
  std::string parent = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  SetLastError(IsDirectory(parent) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
}

void SetErrorForPath(int err, const std::string& path) {
  if (err == ENOENT)
    SetNotFoundError(path);
  else
    platform::SetLastErrorFromErrno(err);
}

// True unless another open file description with data access to the regular
// file exists (see the header). A private read-only descriptor takes a write
// lease and gives it back at once. O_NONBLOCK: a lease held by someone else
// makes the open fail with EWOULDBLOCK instead of waiting for its break.
bool NoOtherOpen(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // A failed probe open counts as no other open unless it failed with EWOULDBLOCK; e.g. after
  // EACCES, the caller's own open decides.
  if (fd < 0) return errno != EWOULDBLOCK;
  int err = 0;
  {
    // The lease is given back when this scope ends, before the descriptor is closed.
    platform::WriteLease lease(fd);
    err = lease.error();
  }
  ::close(fd);
  // EAGAIN or EBUSY from taking the write lease means another open exists; any other error is not
  // taken as a conflict.
  return err != EAGAIN && err != EBUSY;
}

// OPEN_EXISTING and any value not listed add no creation flags.
int CreationFlags(DWORD disposition) {
  switch (disposition) {
    case CREATE_NEW: return O_CREAT | O_EXCL;
    case CREATE_ALWAYS: return O_CREAT | O_TRUNC;
    case OPEN_ALWAYS: return O_CREAT;
    case TRUNCATE_EXISTING: return O_TRUNC;
    default: return 0;
  }
}

HANDLE OpenDirectory(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                     DWORD flags) {
  // The folder already exists here. CREATE_NEW fails as it does on Windows. Replacing or
  // truncating a folder, or opening one without FILE_FLAG_BACKUP_SEMANTICS, is denied.
  if (disposition == CREATE_NEW) {
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
  }
  if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) || disposition == CREATE_ALWAYS ||
      disposition == TRUNCATE_EXISTING) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A handle that asks for no read access may still open an unreadable folder through O_PATH,
  // which needs no read permission but cannot list entries.
  if (fd < 0 && errno == EACCES && !WantsRead(access))
    fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    SetErrorForPath(errno, path);
    return INVALID_HANDLE_VALUE;
  }
  auto handle = std::make_unique<platform::DirectoryHandle>();
  handle->fd = fd;
  handle->path = path;
  handle->desiredAccess = access;
  handle->shareMode = share;
  handle->flags = flags;
  handle->directory = true;
  // OPEN_ALWAYS on an existing folder succeeds with ERROR_ALREADY_EXISTS, as it does for files.
  SetLastError(disposition == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  // Ownership passes to the caller through the HANDLE; CloseHandle deletes the object through
  // HandleObject.
  return static_cast<platform::HandleObject*>(handle.release());
}

}  // namespace

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile) {
  // Valid dispositions are the range CREATE_NEW..TRUNCATE_EXISTING, and TRUNCATE_EXISTING also
  // needs some write right.
  if (fileName == nullptr || creationDisposition < CREATE_NEW ||
      creationDisposition > TRUNCATE_EXISTING ||
      (creationDisposition == TRUNCATE_EXISTING && !WantsWrite(desiredAccess))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::string path = platform::ToLinuxPath(fileName);
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }

  struct stat st;
  // stat follows links, so a link to a folder opens as a folder. Any failure other than ENOENT
  // stops the call here.
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) {
    SetErrorForPath(errno, path);
    return INVALID_HANDLE_VALUE;
  }
  if (exists && S_ISDIR(st.st_mode))
    return OpenDirectory(path, desiredAccess, shareMode, creationDisposition, flagsAndAttributes);
  if (!exists && (creationDisposition == OPEN_EXISTING || creationDisposition == TRUNCATE_EXISTING)) {
    SetNotFoundError(path);
    return INVALID_HANDLE_VALUE;
  }
  if (exists && creationDisposition == CREATE_NEW) {
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
  }
  // Before anything is truncated or opened here: the check must not see this
  // open's own descriptor.
  const bool dataAccess =
      WantsRead(desiredAccess) || WantsWrite(desiredAccess) || (desiredAccess & DELETE) != 0;
  // Only a regular file opened for data or delete access without FILE_SHARE_WRITE is probed. For
  // example, a GENERIC_READ open with FILE_SHARE_READ fails while another open of the file exists.
  if (exists && S_ISREG(st.st_mode) && dataAccess && !(shareMode & FILE_SHARE_WRITE) &&
      !NoOtherOpen(path)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }

  const bool read = WantsRead(desiredAccess);
  const bool write = WantsWrite(desiredAccess);
  // FILE_ATTRIBUTE_READONLY only affects the mode of a newly created file: 0444 or 0666, before
  // the umask.
  const mode_t mode = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  int creation = CreationFlags(creationDisposition);
  // O_NONBLOCK keeps the open of a FIFO from waiting for its other end; it is cleared again below
  // for regular files.
  const int common = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

  // O_PATH cannot create or truncate, and O_TRUNC needs write access: a
  // handle without those rights is opened after a preparing open that does.
  if (creation != 0 && !write && (creation & (O_CREAT | O_TRUNC))) {
    // The preparing open uses O_WRONLY when truncating and O_RDONLY otherwise, and closes at once.
    // creation then becomes 0 so the real open does not repeat it. For example, OPEN_ALWAYS with
    // only DELETE access creates the file here and then opens it with O_PATH.
    int prep = ::open(path.c_str(), ((creation & O_TRUNC) ? O_WRONLY : O_RDONLY) | creation | common,
                      mode);
    if (prep < 0) {
      SetErrorForPath(errno, path);
      return INVALID_HANDLE_VALUE;
    }
    ::close(prep);
    creation = 0;
  }

  int oflags = common | creation;
  // With neither read nor write rights, the descriptor is opened with O_PATH, which drops common
  // and creation. That is why creating or truncating had to happen in the preparing open.
  if (read && write)
    oflags |= O_RDWR;
  else if (write)
    oflags |= O_WRONLY;
  else if (read)
    oflags |= O_RDONLY;
  else
    oflags = O_PATH | O_CLOEXEC;
  int fd = ::open(path.c_str(), oflags, mode);
  if (fd < 0) {
    int err = errno;
    // EEXIST here comes from CREATE_NEW's O_EXCL when the file appeared after the stat above.
    if (err == EEXIST)
      SetLastError(ERROR_FILE_EXISTS);
    else
      SetErrorForPath(err, path);
    return INVALID_HANDLE_VALUE;
  }
  struct stat opened;
  // Regular files go back to blocking reads and writes; FIFOs and devices keep O_NONBLOCK.
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && !(oflags & O_PATH)) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }

  auto handle = std::make_unique<platform::FileHandle>();
  handle->fd = fd;
  handle->path = path;
  handle->desiredAccess = desiredAccess;
  handle->shareMode = shareMode;
  handle->flags = flagsAndAttributes;
  handle->directory = false;
  // As on Windows, CREATE_ALWAYS and OPEN_ALWAYS on an existing file succeed with
  // ERROR_ALREADY_EXISTS as the last error.
  const bool reportExisting =
      exists && (creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS);
  SetLastError(reportExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return static_cast<platform::HandleObject*>(handle.release());
}

BOOL CloseHandle(HANDLE handle) {
  // A handle that IsLiveHandle rejects fails with ERROR_INVALID_HANDLE and is not deleted. Success
  // leaves the last error unchanged.
  if (!platform::IsLiveHandle(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete static_cast<platform::HandleObject*>(handle);
  return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR fileName) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  const std::string path = platform::ToLinuxPath(fileName);
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  struct stat st;
  // lstat reports a link itself, not its target.
  if (::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      // A missing item may still have attributes the layer recorded for a deleted item; those are
      // returned instead of an error.
      if (auto deleted = platform::state::DeletedItemAttributes(path)) return *deleted;
    }
    SetErrorForPath(err, path);
    return INVALID_FILE_ATTRIBUTES;
  }

  DWORD attributes = 0;
  // A symbolic link reports only the reparse flag, plus DIRECTORY when its target is a folder;
  // none of its extended attributes are read.
  if (S_ISLNK(st.st_mode)) {
    attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    if (IsDirectory(path)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
    return attributes;
  }
  const bool directory = S_ISDIR(st.st_mode);
  if (directory) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if (!directory && !(st.st_mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
  // Fewer allocated bytes than the file size marks the file sparse, counting 512-byte blocks. For
  // example, a 1 MiB file with 8 blocks (4096 bytes) allocated is sparse.
  if (S_ISREG(st.st_mode) && static_cast<long long>(st.st_blocks) * 512 < st.st_size)
    attributes |= FILE_ATTRIBUTE_SPARSE_FILE;

  namespace state = platform::state;
  // A placeholder counts as a reparse point. A file whose hydrated attribute is exactly "0" also
  // reports recall-on-data-access and offline.
  if (state::GetAttr(path, state::kPlaceholder) == std::optional<std::string>("1")) {
    attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    if (!directory && state::GetAttr(path, state::kHydrated) == std::optional<std::string>("0"))
      attributes |= FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS | FILE_ATTRIBUTE_OFFLINE;
  }
  if (auto pin = state::GetAttr(path, state::kPin)) {
    if (*pin == "pinned")
      attributes |= FILE_ATTRIBUTE_PINNED;
    else if (*pin == "unpinned")
      attributes |= FILE_ATTRIBUTE_UNPINNED;
  }
  // With no flags at all the result is FILE_ATTRIBUTE_NORMAL, as Windows reports for a plain
  // writable file.
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

BOOL SetFileAttributesW(LPCWSTR fileName, DWORD fileAttributes) {
  const DWORD bothPins = FILE_ATTRIBUTE_PINNED | FILE_ATTRIBUTE_UNPINNED;
  // Pinned and unpinned together contradict each other and are refused before anything changes.
  if (fileName == nullptr || (fileAttributes & bothPins) == bothPins) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string path = platform::ToLinuxPath(fileName);
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    SetErrorForPath(errno, path);
    return FALSE;
  }

  // Read-only maps onto the write bits of regular files only; folders and links keep their mode.
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
    const bool readOnly = (fileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    mode_t mode = st.st_mode & 07777;
    // Setting read-only clears all three write bits, while clearing it adds only the owner's write
    // bit; e.g. 0444 becomes 0644, and 0644 stays as it is.
    mode_t wanted = readOnly ? (mode & ~static_cast<mode_t>(0222))
                             : ((mode & S_IWUSR) ? mode : (mode | S_IWUSR));
    if (wanted != mode && ::chmod(path.c_str(), wanted) != 0) {
      SetErrorForPath(errno, path);
      return FALSE;
    }
  }

  namespace state = platform::state;
  const char* wantedPin = (fileAttributes & FILE_ATTRIBUTE_PINNED)     ? "pinned"
                          : (fileAttributes & FILE_ATTRIBUTE_UNPINNED) ? "unpinned"
                                                                       : nullptr;
  auto currentPin = state::GetAttr(path, state::kPin);
  // The attribute is written only when it would change: set to the wanted pin, or removed when
  // neither pin flag is given and a pin is stored.
  if (wantedPin != nullptr ? currentPin != std::optional<std::string>(wantedPin)
                           : currentPin.has_value()) {
    // Changing the pin on a link is denied, while a request that already matches the link's state
    // succeeds.
    if (S_ISLNK(st.st_mode)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    bool ok = wantedPin != nullptr ? state::SetAttr(path, state::kPin, wantedPin)
                                   : state::RemoveAttr(path, state::kPin);
    if (!ok) {
      SetErrorForPath(errno, path);
      return FALSE;
    }
  }
  return TRUE;
}

int _wremove(LPCWSTR path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const std::string linuxPath = platform::ToLinuxPath(path);
  if (linuxPath.empty()) {
    errno = ENOENT;
    return -1;
  }
  // Reports through errno like the C runtime, not through the last error. unlink does not follow
  // links, so a link itself is removed, not its target.
  if (::unlink(linuxPath.c_str()) == 0) return 0;
  // unlink answers EISDIR for a folder; the runtime's remove answers EACCES.
  if (errno == EISDIR) errno = EACCES;
  return -1;
}

namespace platform {

// Resolves links and relative parts. A path that does not convert or does not resolve gives an
// empty string. realpath's buffer is freed with std::free.
std::u16string RealPath(const std::u16string& path) {
  const std::string linuxPath = ToLinuxPath(path);
  if (linuxPath.empty()) return {};
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(linuxPath.c_str(), nullptr), &std::free);
  return resolved ? FromLinuxPath(resolved.get()) : std::u16string();
}

// False when the path does not convert or does not exist, as well as for anything that is not a
// link.
bool IsSymbolicLink(const std::u16string& path) {
  const std::string linuxPath = ToLinuxPath(path);
  struct stat st {};
  return !linuxPath.empty() && ::lstat(linuxPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace platform

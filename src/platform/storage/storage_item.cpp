/*
 * Turns Windows-style paths into checked storage items. The two async getters queue Resolve on the
 * pool. Resolve converts the path to Linux form, normalises it and stats it, following links; it
 * raises the HRESULT for a missing item or the wrong kind before the item object is built. Path
 * and Name convert the stored Linux path back.
 */
#include "platform/storage/storage_item.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/storage/sync_root_registry.h"
#include "platform/win32/errors.h"
#include "platform/win32/strings.h"

namespace winrt::Windows::Storage {

namespace {

enum class Kind { kFile, kFolder };

// The normalised Linux path of an existing item of the wanted kind; raises
// the HRESULT Windows gives otherwise.
std::string Resolve(const std::u16string& path, Kind kind) {
  auto resolved = platform::storage::NormalizeAbsolutePath(platform::ToLinuxPath(path));
  if (!resolved) throw platform::HResultError(E_INVALIDARG, "path is not absolute");
  struct stat st;
  if (stat(resolved->c_str(), &st) != 0) {
    DWORD code = platform::Win32ErrorFromErrno(errno);
    // Access denied is raised as plain E_ACCESSDENIED rather than wrapped through
    // HRESULT_FROM_WIN32.
    if (code == ERROR_ACCESS_DENIED) throw platform::HResultError(E_ACCESSDENIED);
    throw platform::HResultError(HRESULT_FROM_WIN32(code), *resolved);
  }
  bool isFolder = S_ISDIR(st.st_mode);
  if (kind == Kind::kFolder && !isFolder)
    throw platform::HResultError(HRESULT_FROM_WIN32(ERROR_DIRECTORY), *resolved);
  // Anything that is not a directory counts as a file here, so only a directory fails a file
  // request.
  if (kind == Kind::kFile && isFolder) throw platform::HResultError(E_INVALIDARG, *resolved);
  return *resolved;
}

}  // namespace

std::u16string IStorageItem::Path() const { return platform::FromLinuxPath(linuxPath_); }

std::u16string IStorageItem::Name() const {
  // For "/home/u/a.txt" the name is "a.txt"; for "/" it is empty.
  auto slash = linuxPath_.rfind('/');
  return platform::FromLinuxPath(slash == std::string::npos ? linuxPath_
                                                            : linuxPath_.substr(slash + 1));
}

Foundation::IAsyncOperation<StorageFolder> StorageFolder::GetFolderFromPathAsync(
    const std::u16string& path) {
  return platform::async::RunOnThreadPool(
      [path] { return StorageFolder(Resolve(path, Kind::kFolder)); });
}

Foundation::IAsyncOperation<StorageFile> StorageFile::GetFileFromPathAsync(
    const std::u16string& path) {
  return platform::async::RunOnThreadPool(
      [path] { return StorageFile(Resolve(path, Kind::kFile)); });
}

}  // namespace winrt::Windows::Storage

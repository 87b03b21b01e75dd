// StorageFolder and StorageFile: a folder or file of the local file system,
// found by path.
//
// GetFolderFromPathAsync / GetFileFromPathAsync run on the thread pool and
// raise, from get():
//   - E_INVALIDARG for an empty or relative path;
//   - HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when nothing exists there,
//     HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) when a parent is not a folder;
//   - E_ACCESSDENIED when the path cannot be examined;
//   - for the wrong kind, what Windows raises: a file asked for as a folder
//     gives HRESULT_FROM_WIN32(ERROR_DIRECTORY) ("The directory name is
//     invalid"), a folder asked for as a file gives E_INVALIDARG.
// The path may use "\" or "/" as separators; symbolic links are followed to
// decide the kind. Path() returns the absolute Linux form (lexically
// normalised), widened, as the layer hands paths back.
// Thread-safety: the objects are values; const use from several threads is safe.
#pragma once

#include <string>

#include "platform/storage/async.h"

namespace winrt::Windows::Storage {

class IStorageItem {
 public:
  std::u16string Path() const;
  std::u16string Name() const;
  // The Linux path (UTF-8), for the layer's own use.
  const std::string& LinuxPath() const { return linuxPath_; }

 protected:
  IStorageItem() = default;
  explicit IStorageItem(std::string linuxPath) : linuxPath_(std::move(linuxPath)) {}

 private:
  std::string linuxPath_;
};

class StorageFolder : public IStorageItem {
 public:
  StorageFolder() = default;
  static Foundation::IAsyncOperation<StorageFolder> GetFolderFromPathAsync(
      const std::u16string& path);
  // For the layer: the folder object of a path recorded earlier (absolute,
  // normalised), not checked against the file system.
  static StorageFolder FromRecordedPath(std::string linuxPath) {
    return StorageFolder(std::move(linuxPath));
  }

 private:
  explicit StorageFolder(std::string linuxPath) : IStorageItem(std::move(linuxPath)) {}
};

class StorageFile : public IStorageItem {
 public:
  StorageFile() = default;
  static Foundation::IAsyncOperation<StorageFile> GetFileFromPathAsync(const std::u16string& path);

 private:
  explicit StorageFile(std::string linuxPath) : IStorageItem(std::move(linuxPath)) {}
};

}  // namespace winrt::Windows::Storage

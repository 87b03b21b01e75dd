// The objects behind HANDLE values. CreateFileW returns a FileHandle; other
// parts of the layer (cloud files, directory watching) derive their own kinds.
// CloseHandle deletes whatever object a handle names. A handle is used by one
// thread at a time unless its kind says otherwise.
#pragma once

#include <string>

#include "platform/win32/types.h"

namespace platform {

class HandleObject {
 public:
  virtual ~HandleObject() = default;
};

// An open file or folder. fd is a real descriptor: O_RDONLY (or O_RDWR when
// write access was asked) for files, O_RDONLY|O_DIRECTORY for folders, or an
// O_PATH descriptor when no access was asked and no sharing emulation needed
// a real open. path is the Linux path the handle was opened with.
class FileHandle : public HandleObject {
 public:
  ~FileHandle() override;

  int fd = -1;
  std::string path;
  DWORD desiredAccess = 0;
  DWORD shareMode = 0;
  DWORD flags = 0;
  bool directory = false;
};

// The FileHandle behind a handle, or nullptr for any other kind of handle,
// INVALID_HANDLE_VALUE and nullptr.
FileHandle* AsFileHandle(HANDLE handle);

}  // namespace platform

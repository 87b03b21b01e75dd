// The objects behind HANDLE values. CreateFileW returns a FileHandle; other
// parts of the layer (cloud files, directory watching) derive their own kinds.
// CloseHandle deletes whatever object a handle names. A handle is used by one
// thread at a time unless its kind says otherwise.
#pragma once

#include <string>

#include "platform/win32/types.h"

namespace platform {

// Every live HandleObject is listed in a process-wide table (thread-safe), so
// that CloseHandle and the handle-taking functions can refuse a handle that
// was already closed or never existed instead of touching freed memory.
class HandleObject {
 public:
  HandleObject();
  HandleObject(const HandleObject&);
  HandleObject& operator=(const HandleObject&) = default;
  virtual ~HandleObject();
};

// Whether the handle names a live HandleObject.
bool IsLiveHandle(HANDLE handle);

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
// INVALID_HANDLE_VALUE, nullptr and handles that are not live.
FileHandle* AsFileHandle(HANDLE handle);

}  // namespace platform

#include "platform/win32/handle.h"

#include <unistd.h>

namespace platform {

FileHandle::~FileHandle() {
  if (fd >= 0) ::close(fd);
}

FileHandle* AsFileHandle(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  return dynamic_cast<FileHandle*>(static_cast<HandleObject*>(handle));
}

}  // namespace platform

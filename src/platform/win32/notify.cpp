#include "platform/win32/notify.h"

namespace platform {

class DirectoryWatch {};

DirectoryHandle::DirectoryHandle() = default;
DirectoryHandle::~DirectoryHandle() = default;

}  // namespace platform

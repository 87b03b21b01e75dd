// Directory change notifications: ReadDirectoryChangesW with
// GetOverlappedResultEx and CancelIoEx, built on inotify.
#pragma once

#include <memory>
#include <mutex>

#include "platform/win32/errors.h"
#include "platform/win32/handle.h"
#include "platform/win32/types.h"

namespace platform {

class DirectoryWatch;

// A folder opened by CreateFileW. Its change-watching state is created by the
// first ReadDirectoryChangesW and released with the handle.
class DirectoryHandle : public FileHandle {
 public:
  DirectoryHandle();
  ~DirectoryHandle() override;

  std::mutex watchMutex;  // guards creation of watch
  std::unique_ptr<DirectoryWatch> watch;
};

}  // namespace platform

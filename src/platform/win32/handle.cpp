/*
 * Keeps a process-wide set of live HandleObject addresses. Each constructor, the copy constructor
 * included, inserts this under a mutex, and the destructor erases it. IsLiveHandle checks
 * membership, and AsFileHandle downcasts only after that check passes.
 */
#include "platform/win32/handle.h"

#include <unistd.h>

#include <mutex>
#include <unordered_set>

namespace platform {

namespace {

struct HandleTable {
  std::mutex mutex;
  std::unordered_set<const HandleObject*> live;
};

// Never destroyed: handles may be closed from static destructors.
HandleTable& Table() {
  static HandleTable* table = new HandleTable;
  return *table;
}

void Register(const HandleObject* object) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.live.insert(object);
}

}  // namespace

HandleObject::HandleObject() { Register(this); }

// A copy registers its own address, so the source and the copy are both live and are closed
// separately.
HandleObject::HandleObject(const HandleObject&) { Register(this); }

HandleObject::~HandleObject() {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.live.erase(this);
}

bool IsLiveHandle(HANDLE handle) {
  // The two sentinel values are refused before the lock is taken.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.live.count(static_cast<const HandleObject*>(handle)) != 0;
}

FileHandle::~FileHandle() {
  if (fd >= 0) ::close(fd);
}

FileHandle* AsFileHandle(HANDLE handle) {
  if (!IsLiveHandle(handle)) return nullptr;
  // dynamic_cast gives nullptr for live handles of other kinds, such as directory watchers.
  return dynamic_cast<FileHandle*>(static_cast<HandleObject*>(handle));
}

}  // namespace platform

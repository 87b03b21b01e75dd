// The layer's per-item state on disk, shared by the file functions
// (GetFileAttributesW, SetFileAttributesW) and the cloud-files operations.
//
// Every extended attribute of the layer lives in the "user.nimbrel." namespace.
// Writers go through SetAttr, which writes nothing when the stored value is
// already the same: a write wakes every watcher of the folder (IN_ATTRIB).
// All functions are thread-safe; they set no last-error value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct stat;

#include "platform/win32/types.h"

namespace platform::state {

// Names of the extended attributes.
inline constexpr const char* kPlaceholder = "user.nimbrel.placeholder";  // "1"
inline constexpr const char* kIdentity = "user.nimbrel.identity";        // raw identity bytes
inline constexpr const char* kInSync = "user.nimbrel.insync";            // "1" or "0"
inline constexpr const char* kHydrated = "user.nimbrel.hydrated";        // "1" or "0"
inline constexpr const char* kPin = "user.nimbrel.pin";                  // "pinned" / "unpinned"
inline constexpr const char* kCreationTime = "user.nimbrel.ctime";       // FILETIME ticks, decimal
inline constexpr const char* kSyncRecord = "user.nimbrel.synced";        // see WriteSyncRecord

// Reads an attribute of a path (links not followed) or of a descriptor.
// Returns nullopt when the attribute or the item does not exist.
std::optional<std::string> GetAttr(const std::string& path, const char* name);
std::optional<std::string> GetAttr(int fd, const char* name);

// Writes an attribute unless it already holds exactly this value.
// Returns false with errno set on failure.
bool SetAttr(const std::string& path, const char* name, const std::string& value);
bool SetAttr(int fd, const char* name, const std::string& value);

// Removes an attribute; an attribute that is not there is not an error.
bool RemoveAttr(const std::string& path, const char* name);
bool RemoveAttr(int fd, const char* name);

// The sync record: what identified a file's content when it was last marked
// in sync, its size and modification time ("SIZE SECONDS NANOSECONDS").
// A file whose size or modification time differs from its record has
// changed since, also when the change was made while nothing watched it
// (the program was not running). st is the file's status as of the marking.
bool WriteSyncRecord(int fd, const struct stat& st);
struct SyncRecord {
  std::int64_t size = 0;
  std::int64_t seconds = 0;      // modification time
  std::int64_t nanoseconds = 0;
};
// The file's record; nothing when it has none (or an unreadable one).
std::optional<SyncRecord> ReadSyncRecord(int fd);
// Whether the file (st: its status now) still matches its record; false
// when it has none.
bool SyncRecordMatches(int fd, const struct stat& st);

// Items that were deleted or renamed away a moment ago, as a directory-entry
// event reported them. While a delete callback runs, the system may still ask
// for the attributes of the deleted path; GetFileAttributesW answers from this
// table when the path no longer exists. Keys are Linux paths.
void NoteDeletedItem(const std::string& path, DWORD attributes);
void ForgetDeletedItem(const std::string& path);
std::optional<DWORD> DeletedItemAttributes(const std::string& path);

}  // namespace platform::state

// The layer's per-item state on disk, shared by the file functions
// (GetFileAttributesW, SetFileAttributesW) and the cloud-files operations.
//
// Every extended attribute of the layer lives in the "user.nimbrel." namespace.
// Writers write nothing when the stored value is already the same: a write
// wakes every watcher of the folder (IN_ATTRIB).
// All functions are thread-safe; they set no last-error value.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

struct stat;

#include "platform/win32/state_record.h"
#include "platform/win32/types.h"

namespace platform::state {

// The fields of an item's state. All of them live in one record, the
// attribute kStateRecord (state_record.h); GetAttr, SetAttr and RemoveAttr
// read and write one field of it in the text form each field had when every
// field was an attribute of its own under these names. Items written in that
// earlier form are still read (their attributes of these names), and are
// rewritten in the record form, the old attributes removed, at their next
// write. Other names are plain attributes of their own.
inline constexpr const char* kPlaceholder = "user.nimbrel.placeholder";  // "1"
inline constexpr const char* kIdentity = "user.nimbrel.identity";        // raw identity bytes
inline constexpr const char* kInSync = "user.nimbrel.insync";            // "1" or "0"
inline constexpr const char* kHydrated = "user.nimbrel.hydrated";        // "1" or "0"
inline constexpr const char* kPin = "user.nimbrel.pin";                  // "pinned" / "unpinned"
inline constexpr const char* kCreationTime = "user.nimbrel.ctime";       // FILETIME ticks, decimal
inline constexpr const char* kRealMode = "user.nimbrel.mode";            // permission bits, octal
inline constexpr const char* kSyncRecord = "user.nimbrel.synced";        // "SIZE SECONDS NANOSECONDS"

// Reads a field of a path (links not followed) or of a descriptor.
// Returns nullopt when the field or the item does not exist.
std::optional<std::string> GetAttr(const std::string& path, const char* name);
std::optional<std::string> GetAttr(int fd, const char* name);

// Writes a field unless it already holds exactly this value (a write wakes
// every watcher of the folder: IN_ATTRIB). A value the field cannot hold
// (an in-sync flag other than "1"/"0", say) fails with EINVAL.
// Returns false with errno set on failure.
bool SetAttr(const std::string& path, const char* name, const std::string& value);
bool SetAttr(int fd, const char* name, const std::string& value);

// Removes a field; a field that is not there is not an error.
bool RemoveAttr(const std::string& path, const char* name);
bool RemoveAttr(int fd, const char* name);

// The whole state of an item (empty when it has none or the item does not
// exist), whichever form it is stored in.
StateRecord ReadState(int fd);
StateRecord ReadState(const std::string& path);
// Stores the whole state of an item that was just created and holds no
// state yet: one attribute write, nothing read first.
bool WriteFreshState(int fd, const StateRecord& record);
// Changes an item's state in one write (none when nothing changed); writers
// of this process are serialised, so that two fields changed at once by two
// threads both stay changed.
bool UpdateState(int fd, const std::function<void(StateRecord&)>& change);

// The sync record: what identified a file's content when it was last marked
// in sync, its size and modification time. A file whose size or
// modification time differs from its record has changed since, also when
// the change was made while nothing watched it (the program was not
// running). st is the file's status as of the marking.
bool WriteSyncRecord(int fd, const struct stat& st);
SyncRecord SyncRecordOf(const struct stat& st);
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

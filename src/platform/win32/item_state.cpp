/*
 * Stores each item's state as one encoded record attribute, and still reads items whose fields are
 * separate attributes of the earlier form. Load reads the record or, when it is absent, gathers
 * the earlier attributes into a record. Store writes only what differs and removes the earlier
 * attributes once the record is written. Update runs load, change and store under one mutex.
 * GetAttr and SetAttr map the known field names onto the record through each field's text form and
 * pass other names through as plain attributes.
 */
#include "platform/win32/item_state.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <unordered_map>

namespace platform::state {

namespace {

// An item addressed by path (links not followed) or by descriptor.
class Item {
 public:
  explicit Item(const std::string& path) : path_(&path) {}
  explicit Item(int fd) : fd_(fd) {}
  // The path form uses the l-variants, so a symbolic link's own attributes are used, never its
  // target's.
  ssize_t Get(const char* name, void* buf, std::size_t size) const {
    return path_ ? ::lgetxattr(path_->c_str(), name, buf, size) : ::fgetxattr(fd_, name, buf, size);
  }
  bool Set(const char* name, const std::string& value) const {
    return (path_ ? ::lsetxattr(path_->c_str(), name, value.data(), value.size(), 0)
                  : ::fsetxattr(fd_, name, value.data(), value.size(), 0)) == 0;
  }
  bool Remove(const char* name) const {
    if ((path_ ? ::lremovexattr(path_->c_str(), name) : ::fremovexattr(fd_, name)) == 0) return true;
    // A missing attribute counts as removed, so removing an absent field succeeds.
    return errno == ENODATA;
  }
  ssize_t List(char* buf, std::size_t size) const {
    return path_ ? ::llistxattr(path_->c_str(), buf, size) : ::flistxattr(fd_, buf, size);
  }

 private:
  // Only the address of the caller's string is kept, so an Item must not outlive the path it was
  // built from.
  const std::string* path_ = nullptr;
  int fd_ = -1;
};

// Reads a whole attribute; nullopt when it or the item does not exist.
std::optional<std::string> Read(const Item& item, const char* name) {
  // Starts with a 128-byte buffer. On ERANGE it asks for the size with a null buffer and retries
  // with one byte more, because the value can grow between the size query and the read.
  std::string value(128, '\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t n = item.Get(name, value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<std::size_t>(n));
      return value;
    }
    // errno from the failed read is left for the caller: Load tells a missing attribute (ENODATA)
    // from other failures by it.
    if (errno != ERANGE) return std::nullopt;
    ssize_t needed = item.Get(name, nullptr, 0);
    if (needed < 0) return std::nullopt;
    value.assign(static_cast<std::size_t>(needed) + 1, '\0');
  }
  // Four attempts that all hit ERANGE give up with nullopt.
  return std::nullopt;
}

// The attribute names of the earlier form: Load probes each of them, and Store removes all of them
// after migrating.
constexpr const char* kFields[] = {kPlaceholder, kIdentity,  kInSync,   kHydrated,
                                   kPin,         kCreationTime, kRealMode, kSyncRecord};

bool IsField(const char* name) {
  for (const char* field : kFields)
    if (std::strcmp(field, name) == 0) return true;
  return false;
}

bool ParseInt(const std::string& text, int base, long long& value) {
  // Text over 24 characters is refused before parsing. strtoll must consume the whole text without
  // overflow, which sets errno to ERANGE. Example: "644" in base 8 gives 420.
  if (text.empty() || text.size() > 24) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoll(text.c_str(), &end, base);
  return errno == 0 && end != text.c_str() && *end == 0;
}

std::string SyncRecordText(const SyncRecord& record) {
  return std::to_string(static_cast<long long>(record.size)) + ' ' +
         std::to_string(static_cast<long long>(record.seconds)) + ' ' +
         std::to_string(static_cast<long long>(record.nanoseconds));
}

std::optional<SyncRecord> ParseSyncRecord(const std::string& text) {
  long long size = 0, seconds = 0, nanoseconds = 0;
  char rest = 0;
  // The trailing %c catches extra text: "10 5 7" gives three conversions and is accepted, while
  // "10 5 7x" gives four and is refused.
  if (std::sscanf(text.c_str(), "%lld %lld %lld%c", &size, &seconds, &nanoseconds, &rest) != 3 ||
      size < 0 || nanoseconds < 0 || nanoseconds >= 1000000000) {
    return std::nullopt;
  }
  return SyncRecord{size, seconds, nanoseconds};
}

// One field in its text form.
std::optional<std::string> FieldText(const StateRecord& record, const char* name) {
  auto flag = [](const std::optional<bool>& value) -> std::optional<std::string> {
    if (!value) return std::nullopt;
    return std::string(*value ? "1" : "0");
  };
  // placeholder is a plain bool, so false has no text and the field reads as absent rather than
  // "0".
  if (std::strcmp(name, kPlaceholder) == 0)
    return record.placeholder ? std::optional<std::string>("1") : std::nullopt;
  if (std::strcmp(name, kIdentity) == 0) return record.identity;
  if (std::strcmp(name, kInSync) == 0) return flag(record.inSync);
  if (std::strcmp(name, kHydrated) == 0) return flag(record.hydrated);
  if (std::strcmp(name, kPin) == 0) {
    if (record.pin == PinState::Pinned) return std::string("pinned");
    if (record.pin == PinState::Unpinned) return std::string("unpinned");
    return std::nullopt;
  }
  if (std::strcmp(name, kCreationTime) == 0) {
    if (!record.creationTicks) return std::nullopt;
    return std::to_string(static_cast<long long>(*record.creationTicks));
  }
  if (std::strcmp(name, kRealMode) == 0) {
    if (!record.realMode) return std::nullopt;
    char text[8];
    // A 16-bit mode needs at most six octal digits, so 8 bytes fit. Mode 0644 gives "644", with no
    // leading zero.
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(*record.realMode));
    return std::string(text);
  }
  if (std::strcmp(name, kSyncRecord) == 0) {
    if (!record.synced) return std::nullopt;
    return SyncRecordText(*record.synced);
  }
  return std::nullopt;
}

// Sets one field from its text form (nullopt: removes it); false when the
// field cannot hold the value.
bool SetField(StateRecord& record, const char* name, const std::optional<std::string>& text) {
  // Text other than "1" or "0" returns false and leaves the field unchanged. nullopt clears it.
  auto flag = [&](std::optional<bool>& field) {
    if (!text) field.reset();
    else if (*text == "1" || *text == "0") field = *text == "1";
    else return false;
    return true;
  };
  long long number = 0;
  if (std::strcmp(name, kPlaceholder) == 0) {
    // Only "1" ever marked a placeholder.
    record.placeholder = text && *text == "1";
  } else if (std::strcmp(name, kIdentity) == 0) {
    // Identities over 65535 bytes are refused, and the record keeps its previous identity.
    if (text && text->size() > 0xFFFF) return false;
    record.identity = text;
  } else if (std::strcmp(name, kInSync) == 0) {
    return flag(record.inSync);
  } else if (std::strcmp(name, kHydrated) == 0) {
    return flag(record.hydrated);
  } else if (std::strcmp(name, kPin) == 0) {
    if (!text) record.pin = PinState::None;
    else if (*text == "pinned") record.pin = PinState::Pinned;
    else if (*text == "unpinned") record.pin = PinState::Unpinned;
    else return false;
  } else if (std::strcmp(name, kCreationTime) == 0) {
    if (!text) record.creationTicks.reset();
    else if (ParseInt(*text, 10, number)) record.creationTicks = number;
    else return false;
  } else if (std::strcmp(name, kRealMode) == 0) {
    if (!text) record.realMode.reset();
    else if (ParseInt(*text, 8, number) && number >= 0 && number <= 07777)
      record.realMode = static_cast<std::uint16_t>(number);
    else return false;
  } else if (std::strcmp(name, kSyncRecord) == 0) {
    if (!text) {
      record.synced.reset();
    } else if (auto synced = ParseSyncRecord(*text)) {
      record.synced = synced;
    } else {
      return false;
    }
  }
  // A name that matches no field leaves the record unchanged and counts as success.
  return true;
}

// An item's state as stored: the record, or the attributes of the earlier
// form (legacy: at least one of them is there).
struct Stored {
  StateRecord record;
  std::optional<std::string> bytes;  // the record attribute as stored
  bool legacy = false;
};

Stored Load(const Item& item) {
  Stored stored;
  // When the record attribute exists, the earlier-form attributes are not consulted at all.
  stored.bytes = Read(item, kStateRecord);
  if (stored.bytes) {
    // A record that cannot be read holds nothing; the next write replaces it.
    if (auto record = DecodeStateRecord(*stored.bytes)) stored.record = std::move(*record);
    return stored;
  }
  // Only a missing record (ENODATA) falls through to the earlier form. Any other failure, such as
  // a missing item, yields an empty, non-legacy state.
  if (errno != ENODATA) return stored;
  // Earlier form: only an item that has some attribute can hold one.
  char names[512];
  // When the names exceed 512 bytes, List fails and n is negative. Every field is then probed with
  // Read instead of being skipped.
  ssize_t n = item.List(names, sizeof names);
  if (n == 0) return stored;
  for (const char* field : kFields) {
    // Names in the list are NUL-terminated. Searching with the terminator included keeps a longer
    // name that shares this prefix from matching.
    if (n > 0 && memmem(names, static_cast<std::size_t>(n), field, std::strlen(field) + 1) == nullptr)
      continue;
    std::optional<std::string> value = Read(item, field);
    if (!value) continue;
    // legacy is set only when an attribute is actually read, which tells Store that the earlier
    // attributes need removing.
    stored.legacy = true;
    SetField(stored.record, field, value);  // a value that cannot be read is dropped
  }
  return stored;
}

std::mutex g_writeMutex;

bool Store(const Item& item, const Stored& before, const StateRecord& after) {
  // No write is needed when the item is not legacy, the record is unchanged, and either the
  // attribute exists or the state stays empty. Example: an item with no state that stays empty is
  // left untouched, but one that gains a field is written.
  if (!before.legacy && after == before.record && (before.bytes.has_value() || after.Empty()))
    return true;
  if (after.Empty()) {
    // An empty state removes the record attribute instead of storing an empty encoding.
    if (!item.Remove(kStateRecord)) return false;
  } else {
    const std::string bytes = EncodeStateRecord(after);
    // An empty encoding is treated as a failure to encode and reported as EINVAL.
    if (bytes.empty()) {
      errno = EINVAL;
      return false;
    }
    // Bytes identical to the stored ones are not rewritten, because every write wakes the folder's
    // watchers.
    if (bytes != before.bytes && !item.Set(kStateRecord, bytes)) return false;
  }
  // Earlier-form attributes are removed only after the record is written, so a failure before this
  // point leaves the old form readable.
  if (before.legacy) {
    for (const char* field : kFields)
      if (!item.Remove(field)) return false;
  }
  return true;
}

bool Update(const Item& item, const std::function<bool(StateRecord&)>& change) {
  // This lock covers this process only. Writers in other processes can still interleave between
  // Load and Store.
  std::lock_guard<std::mutex> lock(g_writeMutex);
  Stored stored = Load(item);
  StateRecord after = stored.record;
  // When the change rejects a value, nothing is written and errno is EINVAL.
  if (!change(after)) {
    errno = EINVAL;
    return false;
  }
  return Store(item, stored, after);
}

std::optional<std::string> GetField(const Item& item, const char* name) {
  // Names outside kFields are plain attributes, read directly.
  if (!IsField(name)) return Read(item, name);
  return FieldText(Load(item).record, name);
}

bool SetFieldOf(const Item& item, const char* name, const std::optional<std::string>& value) {
  if (!IsField(name)) {
    if (!value) return item.Remove(name);
    // A plain attribute that already holds this value is not rewritten.
    if (auto current = Read(item, name); current && *current == value) return true;
    return item.Set(name, *value);
  }
  return Update(item, [&](StateRecord& record) { return SetField(record, name, value); });
}

std::mutex g_deletedMutex;
// Keyed by Linux path. Noting the same path again replaces its attributes.
std::unordered_map<std::string, DWORD> g_deleted;

}  // namespace

std::optional<std::string> GetAttr(const std::string& path, const char* name) {
  return GetField(Item(path), name);
}

std::optional<std::string> GetAttr(int fd, const char* name) { return GetField(Item(fd), name); }

bool SetAttr(const std::string& path, const char* name, const std::string& value) {
  return SetFieldOf(Item(path), name, value);
}

bool SetAttr(int fd, const char* name, const std::string& value) {
  return SetFieldOf(Item(fd), name, value);
}

bool RemoveAttr(const std::string& path, const char* name) {
  return SetFieldOf(Item(path), name, std::nullopt);
}

bool RemoveAttr(int fd, const char* name) { return SetFieldOf(Item(fd), name, std::nullopt); }

StateRecord ReadState(int fd) { return Load(Item(fd)).record; }

StateRecord ReadState(const std::string& path) { return Load(Item(path)).record; }

// There is no Load and no lock. fsetxattr with flags 0 replaces any existing record and leaves
// earlier-form attributes in place, so the item must hold no state yet.
bool WriteFreshState(int fd, const StateRecord& record) {
  const std::string bytes = EncodeStateRecord(record);
  if (bytes.empty()) {
    errno = EINVAL;
    return false;
  }
  return ::fsetxattr(fd, kStateRecord, bytes.data(), bytes.size(), 0) == 0;
}

bool UpdateState(int fd, const std::function<void(StateRecord&)>& change) {
  return Update(Item(fd), [&](StateRecord& record) {
    change(record);
    return true;
  });
}

SyncRecord SyncRecordOf(const struct stat& st) {
  // Only the size and the modification time (seconds and nanoseconds) enter the record.
  return SyncRecord{static_cast<std::int64_t>(st.st_size),
                    static_cast<std::int64_t>(st.st_mtim.tv_sec),
                    static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

bool WriteSyncRecord(int fd, const struct stat& st) {
  return UpdateState(fd, [&](StateRecord& record) { record.synced = SyncRecordOf(st); });
}

std::optional<SyncRecord> ReadSyncRecord(int fd) { return ReadState(fd).synced; }

bool SyncRecordMatches(int fd, const struct stat& st) {
  // A missing or unreadable record is nullopt, which never equals a SyncRecord, so the result is
  // false.
  return ReadSyncRecord(fd) == SyncRecordOf(st);
}

void NoteDeletedItem(const std::string& path, DWORD attributes) {
  std::lock_guard<std::mutex> lock(g_deletedMutex);
  g_deleted[path] = attributes;
}

void ForgetDeletedItem(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_deletedMutex);
  g_deleted.erase(path);
}

std::optional<DWORD> DeletedItemAttributes(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_deletedMutex);
  auto it = g_deleted.find(path);
  if (it == g_deleted.end()) return std::nullopt;
  return it->second;
}

}  // namespace platform::state

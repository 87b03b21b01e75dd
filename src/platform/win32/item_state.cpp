#include "platform/win32/item_state.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <unordered_map>

namespace platform::state {

namespace {

template <typename Getter>
std::optional<std::string> ReadWith(Getter get) {
  std::string value(64, '\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t n = get(value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<std::size_t>(n));
      return value;
    }
    if (errno != ERANGE) return std::nullopt;
    ssize_t needed = get(nullptr, 0);
    if (needed < 0) return std::nullopt;
    value.assign(static_cast<std::size_t>(needed) + 1, '\0');
  }
  return std::nullopt;
}

std::mutex g_deletedMutex;
std::unordered_map<std::string, DWORD> g_deleted;

}  // namespace

std::optional<std::string> GetAttr(const std::string& path, const char* name) {
  return ReadWith([&](char* buf, std::size_t size) {
    return lgetxattr(path.c_str(), name, buf, size);
  });
}

std::optional<std::string> GetAttr(int fd, const char* name) {
  return ReadWith([&](char* buf, std::size_t size) { return fgetxattr(fd, name, buf, size); });
}

bool SetAttr(const std::string& path, const char* name, const std::string& value) {
  if (auto current = GetAttr(path, name); current && *current == value) return true;
  return lsetxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

bool SetAttr(int fd, const char* name, const std::string& value) {
  if (auto current = GetAttr(fd, name); current && *current == value) return true;
  return fsetxattr(fd, name, value.data(), value.size(), 0) == 0;
}

bool RemoveAttr(const std::string& path, const char* name) {
  if (lremovexattr(path.c_str(), name) == 0) return true;
  return errno == ENODATA;
}

bool RemoveAttr(int fd, const char* name) {
  if (fremovexattr(fd, name) == 0) return true;
  return errno == ENODATA;
}

namespace {

std::string SyncRecordText(const struct stat& st) {
  return std::to_string(static_cast<long long>(st.st_size)) + ' ' +
         std::to_string(static_cast<long long>(st.st_mtim.tv_sec)) + ' ' +
         std::to_string(static_cast<long long>(st.st_mtim.tv_nsec));
}

}  // namespace

bool WriteSyncRecord(int fd, const struct stat& st) {
  return SetAttr(fd, kSyncRecord, SyncRecordText(st));
}

std::optional<SyncRecord> ReadSyncRecord(int fd) {
  const std::optional<std::string> text = GetAttr(fd, kSyncRecord);
  if (!text) return std::nullopt;
  SyncRecord record;
  long long size = 0, seconds = 0, nanoseconds = 0;
  char rest = 0;
  if (std::sscanf(text->c_str(), "%lld %lld %lld%c", &size, &seconds, &nanoseconds, &rest) != 3 ||
      size < 0 || nanoseconds < 0 || nanoseconds >= 1000000000) {
    return std::nullopt;
  }
  record.size = size;
  record.seconds = seconds;
  record.nanoseconds = nanoseconds;
  return record;
}

bool SyncRecordMatches(int fd, const struct stat& st) {
  return GetAttr(fd, kSyncRecord) == SyncRecordText(st);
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

/*
 * Keeps sync-root registrations as one text file per id in a folder under the platform state
 * folder, and answers lookups by exact folder, by containing path and by id. Every lookup goes
 * through LoadAll, which lists the folder and reuses parsed records from a process-wide cache
 * keyed by each file's inode, size and times, so only changed files are read and parsed again.
 * Writers (StoreSyncRoot, RemoveSyncRoot) first take the cross-process RegistryLock, then list the
 * current records, check them, and write through a temporary file renamed over the record, so
 * readers without the lock see either the old or the new file.
 */
#include "platform/storage/sync_root_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/win32/errors.h"
#include "platform/win32/module.h"

namespace platform::storage {

namespace {

// First line of every record; Parse rejects a file whose first line differs by even one character,
// so changing this string makes every existing file unreadable.
constexpr const char* kHeader = "nimbrel-syncroot 1";
constexpr const char* kSuffix = ".syncroot";
constexpr std::size_t kMaxRecordBytes = 1 << 20;
constexpr int kLockAttempts = 500;  // 10 ms apart: 5 s

// Built on each call, so LoadAll keys its cache by this string and keeps records of different
// state folders apart.
std::string RegistryFolder() { return PlatformStateFolder() + "/syncroots"; }

HRESULT HResultFromErrno(int err) { return HRESULT_FROM_WIN32(Win32ErrorFromErrno(err)); }

// mkdir -p; the state folder's parents may not exist yet.
bool MakeFolders(const std::string& path) {
  std::string partial;
  std::size_t pos = 0;
  // Each pass cuts the path at the next '/' beyond the previous cut, so "/a/b" tries mkdir on "/a"
  // and then "/a/b"; the last pass has pos at npos, takes the whole path and ends the loop. EEXIST
  // is expected for parts that already exist.
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  // mkdir also reports EEXIST when a plain file holds the name, so this stat confirms that the
  // whole path really is a folder.
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Xors each byte in before multiplying, over the raw bytes of the UTF-8 id; the result only picks
// a file name, and the id stored inside the file decides identity.
std::uint64_t Fnv1a64(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::string HashName(const std::string& id, int probe) {
  char buf[40];
  // %016llx pads with zeros to exactly 16 lower-case hex digits; probe 0 gives "<hash>.syncroot",
  // probe 2 gives "<hash>-2.syncroot".
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(Fnv1a64(id)));
  std::string name = buf;
  if (probe > 0) {
    name += '-';
    name += std::to_string(probe);
  }
  return name + kSuffix;
}

// Only backslash, line feed and carriage return are escaped, which keeps each value on one line; a
// tab passes through, which property lines tolerate because Parse splits at the first tab and the
// numeric id holds none.
std::string Escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// Reverses Escape and rejects anything Escape cannot produce: a lone trailing backslash or a
// sequence such as "\t" returns nullopt, which makes the whole record corrupt.
std::optional<std::string> Unescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

// The whole text must be one number: "12x" stops early and fails the end check, and for the
// unsigned fields from_chars refuses a leading '-' or a value above 4294967295.
template <typename Int>
bool ParseNumber(std::string_view text, Int& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool ParseBool(std::string_view text, bool& out) {
  if (text == "0") out = false;
  else if (text == "1") out = true;
  else return false;
  return true;
}

std::string ToHex(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Accepts upper-case digits too, though ToHex writes only lower case; an odd length fails before
// out is touched, a bad digit fails with out partly filled.
bool FromHex(std::string_view text, std::vector<std::uint8_t>& out) {
  if (text.size() % 2) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return true;
}

// Writes the header first and then each single-valued key exactly once, so the duplicate check in
// Parse passes; property lines follow in vector order.
std::string Serialize(const SyncRootRecord& r) {
  std::string out = std::string(kHeader) + "\n";
  auto line = [&](const char* key, std::string_view value) {
    out += key;
    out += '=';
    out += value;
    out += '\n';
  };
  line("id", Escape(r.id));
  line("folder", Escape(r.folder));
  line("displayName", Escape(r.displayName));
  line("iconResource", Escape(r.iconResource));
  line("hydrationPolicy", std::to_string(r.hydrationPolicy));
  line("hydrationPolicyModifier", std::to_string(r.hydrationPolicyModifier));
  line("populationPolicy", std::to_string(r.populationPolicy));
  line("inSyncPolicy", std::to_string(r.inSyncPolicy));
  line("version", Escape(r.version));
  line("showSiblingsAsGroup", r.showSiblingsAsGroup ? "1" : "0");
  line("hardlinkPolicy", std::to_string(r.hardlinkPolicy));
  line("recycleBinUri", Escape(r.recycleBinUri));
  line("context", ToHex(r.context));
  line("protectionMode", std::to_string(r.protectionMode));
  line("allowPinning", r.allowPinning ? "1" : "0");
  for (const auto& def : r.propertyDefinitions)
    line("property", std::to_string(def.id) + "\t" + Escape(def.displayName));
  return out;
}

std::optional<SyncRootRecord> Parse(std::string_view text) {
  std::size_t headerEnd = text.find('\n');
  if (headerEnd == std::string_view::npos || text.substr(0, headerEnd) != kHeader)
    return std::nullopt;
  text.remove_prefix(headerEnd + 1);

  SyncRootRecord r;
  // Keys already met; a second occurrence of any key but property makes the file corrupt. Unknown
  // keys are recorded here too, so even they may appear only once, though their values are
  // otherwise ignored.
  std::set<std::string, std::less<>> seen;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A final line without "\n" is still read, since npos consumes the rest of the text.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    // Splits at the first '=', so a value may itself contain '='.
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, eq);
    std::string_view raw = line.substr(eq + 1);
    if (key != "property" && !seen.emplace(key).second) return std::nullopt;

    auto text_field = [&](std::string& out) {
      auto v = Unescape(raw);
      if (!v) return false;
      out = std::move(*v);
      return true;
    };
    bool ok = true;
    if (key == "id") ok = text_field(r.id);
    else if (key == "folder") ok = text_field(r.folder);
    else if (key == "displayName") ok = text_field(r.displayName);
    else if (key == "iconResource") ok = text_field(r.iconResource);
    else if (key == "version") ok = text_field(r.version);
    else if (key == "recycleBinUri") ok = text_field(r.recycleBinUri);
    else if (key == "hydrationPolicy") ok = ParseNumber(raw, r.hydrationPolicy);
    else if (key == "hydrationPolicyModifier") ok = ParseNumber(raw, r.hydrationPolicyModifier);
    else if (key == "populationPolicy") ok = ParseNumber(raw, r.populationPolicy);
    else if (key == "inSyncPolicy") ok = ParseNumber(raw, r.inSyncPolicy);
    else if (key == "hardlinkPolicy") ok = ParseNumber(raw, r.hardlinkPolicy);
    else if (key == "protectionMode") ok = ParseNumber(raw, r.protectionMode);
    else if (key == "showSiblingsAsGroup") ok = ParseBool(raw, r.showSiblingsAsGroup);
    else if (key == "allowPinning") ok = ParseBool(raw, r.allowPinning);
    else if (key == "context") ok = FromHex(raw, r.context);
    else if (key == "property") {
      // For "5\tSize" the id is 5 and the name "Size"; a line without a tab, a non-numeric id or a
      // bad escape fails. The id is signed, so "-3\tx" is accepted.
      std::size_t tab = raw.find('\t');
      PropertyDefinitionRecord def;
      auto name = tab == std::string_view::npos ? std::nullopt : Unescape(raw.substr(tab + 1));
      ok = name && ParseNumber(raw.substr(0, tab), def.id);
      if (ok) {
        def.displayName = std::move(*name);
        r.propertyDefinitions.push_back(std::move(def));
      }
    }
    if (!ok) return std::nullopt;
  }
  // Normalising the stored folder lets a hand-edited "/data//root/" match lookups as "/data/root";
  // a relative folder makes the record corrupt.
  if (r.id.empty() || r.folder.empty()) return std::nullopt;
  auto folder = NormalizeAbsolutePath(r.folder);
  if (!folder) return std::nullopt;
  r.folder = *folder;
  return r;
}

std::optional<std::string> ReadSmallFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail on a symbolic link, so a record name never reads some other
  // file.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<std::string> result;
  // Size is checked from fstat and again while reading, since the file may grow after fstat; an
  // over-limit file, a read error or a non-regular file gives nullopt, while an empty file gives
  // an empty string that Parse rejects.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::size_t>(st.st_size) <= kMaxRecordBytes) {
    std::string data;
    char buf[8192];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        result = std::move(data);
        break;
      }
      data.append(buf, static_cast<std::size_t>(n));
      if (data.size() > kMaxRecordBytes) break;
    }
  }
  close(fd);
  return result;
}

struct StoredRecord {
  std::string fileName;
  SyncRootRecord record;
};

// What identifies one version of a record file. Writers never change a
// record in place: each write renames a new file (a new inode) over the old
// one, so an unchanged identity means unchanged content. The times also catch
// a hand edit made in place.
struct FileVersion {
  ino_t inode;
  off_t size;
  std::int64_t mtimeNs;
  std::int64_t ctimeNs;
  bool operator==(const FileVersion&) const = default;
};

struct CachedRecord {
  FileVersion version;
  std::optional<SyncRootRecord> record;  // nullopt: the file is corrupt
};

// Parsed records by registry folder and file name: a lookup then costs one
// directory read and one stat per record instead of reading every file.
std::mutex g_cacheMutex;
// Only LoadAll touches this, under g_cacheMutex; each call replaces a folder's map with the files
// seen in that call, so entries of deleted files do not linger.
std::map<std::string, std::map<std::string, CachedRecord>> g_cache;

// Every valid record with its file name, ordered by file name.
std::vector<StoredRecord> LoadAll() {
  std::vector<StoredRecord> out;
  std::string folder = RegistryFolder();
  DIR* dir = opendir(folder.c_str());
  if (!dir) return out;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    // Leaves out ".lock", hidden names and temporary "<name>.tmp.<pid>" files, which do not end in
    // the suffix, so a write in progress is never read.
    if (name.size() > std::strlen(kSuffix) && name.ends_with(kSuffix) && name[0] != '.')
      names.emplace_back(name);
  }
  // Sorting makes the order stable; FindSyncRootById and ListSyncRoots keep the first of
  // duplicated ids in this order.
  std::sort(names.begin(), names.end());

  // The mutex is held across file reads and parsing, so concurrent lookups in one process run one
  // at a time.
  std::lock_guard<std::mutex> lock(g_cacheMutex);
  auto& cache = g_cache[folder];
  std::map<std::string, CachedRecord> fresh;
  for (auto& name : names) {
    struct stat st;
    // Without following links, a symbolic link or folder under a record name is left out.
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    // Times are folded to nanoseconds: 3 s and 250 ns become 3000000250.
    FileVersion version{st.st_ino, st.st_size,
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                        static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
    auto cached = cache.find(name);
    if (cached != cache.end() && cached->second.version == version) {
      fresh.emplace(name, std::move(cached->second));
    } else {
      auto text = ReadSmallFile(folder + "/" + name);
      if (!text) continue;  // gone or unreadable now: not cached, tried again next time
      // A corrupt file is cached as nullopt, so it is not parsed again until its identity changes.
      fresh.emplace(name, CachedRecord{version, Parse(*text)});
    }
    const auto& entry = fresh[name];
    if (entry.record) out.push_back({name, *entry.record});
  }
  closedir(dir);
  cache = std::move(fresh);
  return out;
}

// Requires '/' right after the prefix: "/a/bc" is not inside "/a/b", but "/a/b/c" is. A path is
// never inside itself, except that "/" counts as containing every path, "/" included.
bool IsInside(const std::string& path, const std::string& folder) {
  if (folder == "/") return true;
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

// Exclusive lock of the registry folder for one writer at a time, across
// processes. Gives up after a few seconds rather than hang on a stuck peer.
class RegistryLock {
 public:
  // The lock file is created on first use and never removed; the flock belongs to this open file,
  // so closing it in the destructor releases it.
  explicit RegistryLock(const std::string& folder) {
    fd_ = open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      error_ = HResultFromErrno(errno);
      return;
    }
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
      // Only contention or an interrupted call is retried; any other failure ends the attempts at
      // once.
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Running out of attempts maps to ERROR_BUSY; other errors keep their errno mapping.
    error_ = HRESULT_FROM_WIN32(errno == EWOULDBLOCK ? ERROR_BUSY : Win32ErrorFromErrno(errno));
  }
  ~RegistryLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  HRESULT error() const { return error_; }

 private:
  int fd_ = -1;
  HRESULT error_ = S_OK;
};

HRESULT WriteAtomically(const std::string& path, const std::string& data) {
  // The pid keeps temporary names of separate processes apart, and the caller holds RegistryLock,
  // so one writer at a time uses a given name.
  std::string temp = path + ".tmp." + std::to_string(getpid());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return HResultFromErrno(errno);
  std::size_t written = 0;
  // write may store fewer bytes than asked, so the loop resumes from the count written; EINTR is
  // retried.
  while (written < data.size()) {
    ssize_t n = write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      unlink(temp.c_str());
      return HResultFromErrno(err);
    }
    written += static_cast<std::size_t>(n);
  }
  // fsync before rename puts the new content on disk before it replaces the record; any failure
  // removes the temporary file and leaves the old record in place.
  if (fsync(fd) != 0 || close(fd) != 0) {
    int err = errno;
    unlink(temp.c_str());
    return HResultFromErrno(err);
  }
  // rename replaces the record in one step and gives it a new inode, which is what FileVersion
  // relies on to notice the change.
  if (rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(temp.c_str());
    return HResultFromErrno(err);
  }
  return S_OK;
}

}  // namespace

// Example: "/a//./b/../c/" yields parts "a", "b", then ".." drops "b", then "c", giving "/a/c";
// "/.." gives "/".
std::optional<std::string> NormalizeAbsolutePath(std::string_view path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    // ".." at the root is dropped rather than failing, so the result never climbs above "/".
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = next + 1;
  }
  if (parts.empty()) return std::string("/");
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out;
}

std::optional<SyncRootRecord> FindSyncRootByFolder(const std::string& folder) {
  // Record folders are already normalised by Parse, so comparing strings after normalising the
  // argument is enough.
  auto wanted = NormalizeAbsolutePath(folder);
  if (!wanted) return std::nullopt;
  for (auto& stored : LoadAll())
    if (stored.record.folder == *wanted) return std::move(stored.record);
  return std::nullopt;
}

std::optional<SyncRootRecord> FindSyncRootContaining(const std::string& path) {
  auto wanted = NormalizeAbsolutePath(path);
  if (!wanted) return std::nullopt;
  std::optional<SyncRootRecord> best;
  for (auto& stored : LoadAll()) {
    const std::string& folder = stored.record.folder;
    if (folder != *wanted && !IsInside(*wanted, folder)) continue;
    // Every candidate is the path itself or an ancestor, so the longer folder is the deeper one:
    // with roots "/a" and "/a/b", the path "/a/b/c" gets "/a/b".
    if (!best || folder.size() > best->folder.size()) best = std::move(stored.record);
  }
  return best;
}

std::optional<SyncRootRecord> FindSyncRootById(const std::string& id) {
  for (auto& stored : LoadAll())
    if (stored.record.id == id) return std::move(stored.record);
  return std::nullopt;
}

std::vector<SyncRootRecord> ListSyncRoots() {
  // std::string orders by bytes, which is UTF-8 code-unit order; emplace keeps the first record of
  // a duplicated id.
  std::map<std::string, SyncRootRecord> byId;
  for (auto& stored : LoadAll()) byId.emplace(stored.record.id, std::move(stored.record));
  std::vector<SyncRootRecord> out;
  out.reserve(byId.size());
  for (auto& [id, record] : byId) out.push_back(std::move(record));
  return out;
}

HRESULT StoreSyncRoot(const SyncRootRecord& input) {
  if (input.id.empty()) return E_INVALIDARG;
  auto folder = NormalizeAbsolutePath(input.folder);
  if (!folder) return E_INVALIDARG;
  SyncRootRecord record = input;
  record.folder = *folder;

  std::string dir = RegistryFolder();
  if (!MakeFolders(dir)) return HResultFromErrno(errno ? errno : ENOTDIR);
  // The lock is taken before LoadAll, so no other writer can add a conflicting folder between the
  // checks below and the write.
  RegistryLock lock(dir);
  if (FAILED(lock.error())) return lock.error();

  std::string fileName;
  std::set<std::string> takenNames;
  for (const auto& stored : LoadAll()) {
    takenNames.insert(stored.fileName);
    if (stored.record.id == record.id) {
      // An update reuses the file already holding this id, so the rename replaces it instead of
      // leaving two records; the id's own folder is skipped by the conflict checks, so a root can
      // move.
      if (fileName.empty()) fileName = stored.fileName;
      continue;
    }
    const std::string& other = stored.record.folder;
    if (other == record.folder) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    // Nesting is refused both ways: registering "/a/b" fails when "/a" is registered, and the
    // reverse too.
    if (IsInside(record.folder, other) || IsInside(other, record.folder)) return E_INVALIDARG;
  }
  if (fileName.empty()) {
    // A name that holds a corrupt record is free to take over: its record
    // does not exist as far as every reader is concerned.
    for (int probe = 0; fileName.empty(); ++probe) {
      std::string candidate = HashName(record.id, probe);
      if (!takenNames.count(candidate)) fileName = candidate;
    }
  }
  return WriteAtomically(dir + "/" + fileName, Serialize(record));
}

HRESULT RemoveSyncRoot(const std::string& id) {
  if (id.empty()) return E_INVALIDARG;
  std::string dir = RegistryFolder();
  struct stat st;
  // A missing registry folder means nothing was registered, and it is not created just to report
  // that.
  if (stat(dir.c_str(), &st) != 0) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  RegistryLock lock(dir);
  if (FAILED(lock.error())) return lock.error();
  bool found = false;
  for (const auto& stored : LoadAll()) {
    if (stored.record.id != id) continue;
    // A file already gone counts as removed.
    if (unlink((dir + "/" + stored.fileName).c_str()) != 0 && errno != ENOENT)
      return HResultFromErrno(errno);
    found = true;  // every copy goes, should a hand-edited folder hold two
  }
  return found ? S_OK : HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

}  // namespace platform::storage

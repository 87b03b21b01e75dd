#include "provider/populate.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>
#include <cstdio>
#include <filesystem>
#include <new>
#include <system_error>

#include "log/log.h"
#include "naming/metadata.h"
#include "platform/cldapi/cldapi.h"
#include "platform/win32/files.h"
#include "platform/win32/strings.h"
#include "remote/ftp_session.h"
#include "remote/path_mapping.h"
#include "remote/server_listing.h"
#include "syncstate/in_sync.h"

namespace {

namespace fs = std::filesystem;

// The folder-icon file the platform writes into a folder (the Linux form
// of "desktop.ini"): a local one is the folder's own, never the server's.
constexpr char16_t kFolderIconFile[] = u".directory";

// Whether the local item exists (links followed: a link counts by what it
// points at). Absence (no such item, or a parent that is missing or no
// folder, or a name too long to exist) is false; any other failure of the
// status query (a link that loops, say) is an error named "exists".
bool LocalItemExists(const std::u16string& path) {
  const fs::path linuxPath(platform::ToLinuxPath(path));
  std::error_code ec;
  const fs::file_status status = fs::status(linuxPath, ec);
  if (ec) {
    if (ec.value() == ENOENT || ec.value() == ENOTDIR || ec.value() == ENAMETOOLONG) return false;
    throw fs::filesystem_error("exists", linuxPath, ec);
  }
  return fs::exists(status);
}

// The items of the local folders being populated, read one folder at a
// time with one directory read, in place of a status query per entry. A
// link counts by what it points at, so its name is asked about as before;
// so is every name of a folder that cannot be read.
class LocalFolderItems {
 public:
  bool Exists(const std::u16string& path) {
    const std::string linuxPath = platform::ToLinuxPath(path);
    const std::size_t slash = linuxPath.rfind('/');
    if (slash == std::string::npos) return LocalItemExists(path);
    const std::string folder = slash == 0 ? "/" : linuxPath.substr(0, slash);
    if (!read_ || folder != folder_) Read(folder);
    if (!readable_) return LocalItemExists(path);
    const std::string name = linuxPath.substr(slash + 1);
    if (links_.count(name) != 0) return LocalItemExists(path);
    return items_.count(name) != 0;
  }

 private:
  void Read(const std::string& folder) {
    folder_ = folder;
    read_ = true;
    items_.clear();
    links_.clear();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    readable_ = !ec;
    for (; readable_ && it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) {
        readable_ = false;
        break;
      }
      std::error_code typeError;
      const bool link = it->is_symlink(typeError);
      if (typeError) {
        readable_ = false;
        break;
      }
      (link ? links_ : items_).insert(it->path().filename().string());
    }
    if (ec) readable_ = false;
  }

  std::string folder_;
  bool read_ = false;
  bool readable_ = false;
  std::unordered_set<std::string> items_;
  std::unordered_set<std::string> links_;
};

LARGE_INTEGER Ticks(const FILETIME& time) {
  LARGE_INTEGER value;
  value.QuadPart = static_cast<LONGLONG>((static_cast<ULONGLONG>(time.dwHighDateTime) << 32) |
                                         time.dwLowDateTime);
  return value;
}

// The placeholder form of a server entry. `names` must outlive it.
CF_PLACEHOLDER_CREATE_INFO CreateInfo(const LocalNames& names, const WIN32_FIND_DATAW& entry) {
  const bool directory = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  CF_PLACEHOLDER_CREATE_INFO info{};
  info.RelativeFileName = names.name.c_str();
  info.FsMetadata.BasicInfo.CreationTime = Ticks(entry.ftCreationTime);
  info.FsMetadata.BasicInfo.LastAccessTime = Ticks(entry.ftLastAccessTime);
  info.FsMetadata.BasicInfo.LastWriteTime = Ticks(entry.ftLastWriteTime);
  info.FsMetadata.BasicInfo.ChangeTime = Ticks(entry.ftLastWriteTime);
  info.FsMetadata.BasicInfo.FileAttributes = entry.dwFileAttributes;
  info.FsMetadata.FileSize.QuadPart =
      directory ? 0
                : static_cast<LONGLONG>((static_cast<ULONGLONG>(entry.nFileSizeHigh) << 32) +
                                        entry.nFileSizeLow);
  info.FileIdentity = names.fileIdentity.c_str();
  info.FileIdentityLength = static_cast<DWORD>((names.fileIdentity.size() + 1) * sizeof(WCHAR));
  info.Flags = directory ? CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION |
                               CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC
                         : CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
  return info;
}

// Brings the local items of one listed folder into line with its entries
// (all in one folder, in key order): the missing ones become placeholders,
// created in one call; the existing ones are adopted. A failure (a missing
// parent, a name the file system refuses) leaves the item out; the pass
// goes on with the next entry.
void PopulateFolder(const ServerListing& entries, const std::u16string& localFolder,
                    const Tarnwell_Connection& connection) {
  std::vector<LocalNames> missing;
  std::vector<const WIN32_FIND_DATAW*> missingEntries;
  std::vector<const std::u16string*> missingPaths;

  LocalFolderItems local;
  for (const auto& [serverPath, entry] : entries) {
    LocalNames names = ToLocalPath(serverPath, localFolder);
    if (local.Exists(names.localPath)) {
      if (names.name == kFolderIconFile) continue;
      AdoptServerEntry(names.localPath, names.fileIdentity, entry, connection);
    } else {
      missing.push_back(std::move(names));
      missingEntries.push_back(&entry);
      missingPaths.push_back(&serverPath);
    }
  }
  if (missing.empty()) return;
  std::vector<CF_PLACEHOLDER_CREATE_INFO> infos;
  infos.reserve(missing.size());
  for (std::size_t i = 0; i < missing.size(); ++i) infos.push_back(CreateInfo(missing[i], *missingEntries[i]));
  CfCreatePlaceholders(missing.front().parentDirectory.c_str(), infos.data(),
                       static_cast<DWORD>(infos.size()), CF_CREATE_FLAG_NONE, nullptr);
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (SUCCEEDED(infos[i].Result)) {
      ApplyMetadataToPath(missing[i].localPath, connection);
      continue;
    }
    // Refused for every file alike: the partition cannot start at all.
    if (infos[i].Result == HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)) {
      throw PlaceholdersRefused(connection.config.localPath);
    }
    // Every item left out says so, with the error.
    char code[16];
    std::snprintf(code, sizeof code, "%08X", static_cast<unsigned>(infos[i].Result));
    WriteLog(connection, u"Элемент " + *missingPaths[i] + u" на сервере пропущен: не удалось создать его заполнитель, ошибка 0x" +
                             platform::Utf8ToWide(code) + u".");
    std::printf("Left out the server entry %s: its placeholder could not be created, hr %s\n",
                platform::WideToUtf8(*missingPaths[i]).c_str(), code);
  }
}

// Listed folders on their way from the walk to the population: the walk's
// threads put them in, the populating thread takes them out in the same
// order (a folder's parent before the folder). A walk that runs ahead of the
// population waits once kMaxWaiting folders wait: the population takes as
// long either way, and the listed entries would otherwise pile up in memory.
class FolderQueue {
 public:
  static constexpr std::size_t kMaxWaiting = 256;

  void Put(ServerListing&& entries) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] { return dropping_ || folders_.size() < kMaxWaiting; });
    if (dropping_) return;
    folders_.push_back(std::move(entries));
    ready_.notify_one();
  }
  void End() {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    ready_.notify_one();
  }
  // From now on, what is put in is dropped (the population gave up).
  void Drop() {
    std::lock_guard<std::mutex> lock(mutex_);
    dropping_ = true;
    folders_.clear();
    room_.notify_all();
  }
  // The next folder; nothing when the walk ended and every folder was taken.
  std::optional<ServerListing> Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return ended_ || !folders_.empty(); });
    if (folders_.empty()) return std::nullopt;
    ServerListing entries = std::move(folders_.front());
    folders_.pop_front();
    room_.notify_one();
    return entries;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<ServerListing> folders_;
  bool ended_ = false;
  bool dropping_ = false;
};

}  // namespace

void ReportListingNotes(const ServerListingResult& walk, const Tarnwell_Connection& connection) {
  for (const ServerListingResult::Note& note : walk.notes) {
    WriteLog(connection, NoteLogLine(note));
    const std::string line = NoteDiagnosticLine(note);
    std::fputs(line.c_str(), stdout);
  }
  std::fflush(stdout);
}

std::u16string PlaceholdersRefusedText(const std::u16string& folder) {
  return u"Синхронизация не запущена: служба nimbrel-filterd не может создать заполнители в папке " +
         folder + u" (файловая система не поддерживает нужные события или атрибуты файлов)";
}

void PopulatePlaceholders(std::u16string serverRoot, std::u16string localRoot,
                          const Tarnwell_Connection& connection) {
  try {
    const std::u16string serverDirectory = NormalizeServerDir(serverRoot);
    const std::u16string localFolder = CollapseSeparators(NormalizeServerDir(localRoot), u'\\');
    // The tree is listed on a thread of its own (its sessions belong to
    // it) while this one creates the placeholders of every folder listed.
    FolderQueue folders;
    bool reachable = false;
    ServerListingResult walk;
    std::thread lister([&] {
      try {
        FtpSession session(connection.config);
        if (session) {
          reachable = true;
          ServerListing unused;
          walk = ListServerTree(PartitionListingConnections(session.connection(), connection.config),
                                unused, serverDirectory, connection.config.encoding, localFolder,
                                session.loginFolder(),
                                [&](ServerListing&& entries) { folders.Put(std::move(entries)); });
        }
      } catch (const std::bad_alloc&) {
        walk.complete = false;
        walk.error = ERROR_NOT_ENOUGH_MEMORY;
      }
      folders.End();
    });
    // A listing that is incomplete still gives what it has: population
    // only adds and marks, it never takes a missing entry as deleted.
    try {
      while (std::optional<ServerListing> entries = folders.Take())
        PopulateFolder(*entries, localFolder, connection);
    } catch (...) {
      folders.Drop();
      lister.join();
      throw;
    }
    lister.join();
    if (!reachable) return;
    ReportListingNotes(walk, connection);
    // Running out of memory fails the start with the line below.
    if (walk.error == ERROR_NOT_ENOUGH_MEMORY) throw std::bad_alloc();
  } catch (...) {
    std::printf("Could not create cloud file placeholders in the sync root with %08x\n",
                static_cast<unsigned>(platform::HResultFromCurrentException()));
    throw;
  }
}

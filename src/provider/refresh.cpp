/*
 * Reconciles a partition's local files with its server when an Update runs. A local "fs" partition
 * needs no server: every file is marked in sync. Otherwise the server tree is listed once with
 * ListServer. An unreachable server or an incomplete listing ends the pass with a balloon and a
 * log line and changes nothing. Each local file that the listing lacks, or that it holds as
 * unreadable, goes to RefreshServerFile: a placeholder with local data is flagged not in sync, and
 * one without data is removed. IsRemoteFileReadable answers the same question for one file, on a
 * pooled session instead of a listing.
 */
#include "provider/refresh.h"

#include <filesystem>
#include <system_error>

#include "log/log.h"
#include "notifications/notifications.h"
#include "platform/cldapi/cldapi.h"
#include "platform/win32/files.h"
#include "platform/win32/strings.h"
#include "platform/wininet/wininet.h"
#include "remote/ftp_session.h"
#include "provider/populate.h"
#include "remote/path_mapping.h"
#include "remote/server_listing.h"
#include "remote/session_pool.h"
#include "syncstate/in_sync.h"

namespace fs = std::filesystem;

namespace {

// A file the refresh passes over: the folder-icon files.
bool IsFolderSettingsFile(const std::u16string& path) {
  // Without a "/", npos + 1 wraps to 0 and the whole path is the name; "/a/b/desktop.ini" gives
  // "desktop.ini".
  const std::u16string name = path.substr(path.find_last_of(u'/') + 1);
  return name == u"desktop.ini" || name == u".directory";
}

void RefreshServerFile(const std::u16string& path) {
  HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  // A file that cannot be opened, such as one already gone, is left as it is.
  if (handle == INVALID_HANDLE_VALUE) return;
  const std::optional<CF_PLACEHOLDER_STANDARD_INFO> info = PlaceholderStandardInfo(handle);
  // No info means the item is no placeholder, so it falls through to the close unchanged.
  if (info && info->OnDiskDataSize.QuadPart != 0) {
    // Local content the server no longer has: kept, and offered for upload.
    CfSetInSyncState(handle, CF_IN_SYNC_STATE_NOT_IN_SYNC, CF_SET_IN_SYNC_FLAG_NONE, nullptr);
  } else if (info) {
    // Nothing local and nothing on the server: the placeholder goes.
    CfCloseHandle(handle);
    std::error_code ignored;
    fs::remove(platform::ToLinuxPath(path), ignored);
    return;
  }
  CfCloseHandle(handle);
}

}  // namespace

// Folders never count as readable; dwReserved1 carries the listing's FIND_DATA_NOT_READABLE mark.
bool IsReadableEntry(const WIN32_FIND_DATAW& entry) {
  return (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
         (entry.dwReserved1 & FIND_DATA_NOT_READABLE) == 0;
}

bool IsRemoteFileReadable(const Tarnwell_Connection& connection, std::u16string localPath) {
  const PartitionConfig& config = connection.config;
  PooledSession session = TakeSession(config);
  if (!session) return false;
  const std::u16string wirePath =
      ToWireForm(RootedServerPath(ToServerPath(std::move(localPath), config.localPath)),
                 config.encoding);
  WIN32_FIND_DATAW entry{};
  HINTERNET found = FtpFindFirstFileW(session->connection(), session->Path(wirePath).c_str(), &entry,
                                      INTERNET_FLAG_RESYNCHRONIZE, 0);
  // GetLastError must be read before any other call. The session is kept only when the find either
  // found the entry or reported plain absence.
  session.KeepIfInStep(found != nullptr || GetLastError() == ERROR_FILE_NOT_FOUND);
  if (found == nullptr) return false;
  // The find handle is closed before the SIZE command is sent on the same connection.
  InternetCloseHandle(found);
  // A link is a file when the server can size it (as the listing resolves
  // links).
  if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // SIZE succeeding is what makes a link a file; a link to a folder fails it.
    return FtpCommandW(session->connection(), FALSE, FTP_TRANSFER_TYPE_BINARY,
                       (u"SIZE " + session->Path(wirePath)).c_str(), 0, nullptr) != FALSE;
  }
  return IsReadableEntry(entry);
}

std::u16string RefreshUnreachableMessage(const Tarnwell_Connection& connection) {
  return u"Обновление не выполнено: не удалось установить соединение с сервером " +
         connection.config.url + u". Файлы в папке " + connection.config.localPath +
         u" оставлены без изменений.";
}

std::u16string RefreshIncompleteMessage(const Tarnwell_Connection& connection) {
  return u"Обновление не выполнено: список файлов сервера " + connection.config.url +
         u" получен не полностью. Файлы в папке " + connection.config.localPath +
         u" оставлены без изменений.";
}

void ForEachLocalFile(const std::u16string& folder,
                      const std::function<void(const std::u16string& path)>& visit) {
  // The constructor and ++it throw filesystem_error when a folder cannot be opened.
  for (fs::recursive_directory_iterator it(platform::ToLinuxPath(folder)), end; it != end; ++it) {
    if (platform::IsLinuxOnlyName(it->path().filename().string())) {
      // Nothing below a folder with such a name is visited.
      it.disable_recursion_pending();
      continue;
    }
    std::error_code error;
    const fs::file_status status = fs::status(it->path(), error);
    // Absence is tolerated because visit may remove items and files may vanish during the walk.
    if (error && error != std::errc::no_such_file_or_directory) {
      throw fs::filesystem_error("status", it->path(), error);
    }
    // fs::status follows links, so a link to a folder is skipped like a folder, and a broken link
    // is skipped as absent.
    if (error || status.type() == fs::file_type::directory) continue;
    visit(platform::FromLinuxPath(it->path().string()));
  }
}

namespace {

// The server's tree, listed once; nullopt when the server cannot be reached.
std::optional<ServerListing> ListServer(const Tarnwell_Connection& connection,
                                        ServerListingResult& walk) {
  const PartitionConfig& config = connection.config;
  FtpSession session(config);
  // A session that fails to connect is the unreachable case, told apart from an empty listing.
  if (!session) return std::nullopt;
  ServerListing listing;
  const std::u16string localFolder = CollapseSeparators(NormalizeServerDir(config.localPath), u'\\');
  walk = ListServerTree(PartitionListingConnections(session.connection(), config), listing, u"/",
                        config.encoding, localFolder, session.loginFolder());
  return listing;
}

// Both the partition's log and the user hear why nothing changed.
void ReportUnchanged(const Tarnwell_Connection& connection, const std::u16string& message) {
  ShowBalloon(message);
  WriteLog(connection, message);
}

}  // namespace

void RefreshPlaceholders(Tarnwell_Connection& connection) {
  // Only an "fs" transport applied to folders skips the server; every other partition is
  // reconciled against the listing.
  const bool localPartition =
      connection.config.transport == kTransportFs && connection.config.applied == kAppliedFolders;
  if (localPartition) {
    ForEachLocalFile(connection.config.localPath, [&](const std::u16string& path) {
      // The file's own path serves as its identity.
      if (!IsFolderSettingsFile(path)) MarkInSync(path, path, connection);
    });
    return;
  }
  // Readability comes from one listing of the server, never from opening
  // its files: without the whole listing nothing can be told about them,
  // and deleting or flagging them would lose the folder's state for nothing.
  ServerListingResult walk;
  const std::optional<ServerListing> listing = ListServer(connection, walk);
  if (!listing) {
    ReportUnchanged(connection, RefreshUnreachableMessage(connection));
    return;
  }
  if (!walk.complete) {
    // Notes are reported only here, where they explain why nothing changed.
    ReportListingNotes(walk, connection);
    ReportUnchanged(connection, RefreshIncompleteMessage(connection));
    return;
  }
  ForEachLocalFile(connection.config.localPath, [&](const std::u16string& path) {
    if (IsFolderSettingsFile(path)) return;
    // The listing is keyed by server path. A file with no entry, or with one that is a folder or
    // unreadable, goes to RefreshServerFile.
    const auto entry = listing->find(ToServerPath(path, connection.config.localPath));
    if (entry != listing->end() && IsReadableEntry(entry->second)) return;
    RefreshServerFile(path);
  });
}

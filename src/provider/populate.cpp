#include "provider/populate.h"

#include <cerrno>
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

LARGE_INTEGER Ticks(const FILETIME& time) {
  LARGE_INTEGER value;
  value.QuadPart = static_cast<LONGLONG>((static_cast<ULONGLONG>(time.dwHighDateTime) << 32) |
                                         time.dwLowDateTime);
  return value;
}

void CreatePlaceholder(const LocalNames& names, const WIN32_FIND_DATAW& entry) {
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
  // A failure (a missing parent, a name the file system refuses) leaves the
  // item out; the pass goes on with the next entry.
  CfCreatePlaceholders(names.parentDirectory.c_str(), &info, 1, CF_CREATE_FLAG_NONE, nullptr);
}

// What the walk could not take: one line each in the log and the
// diagnostics.
void ReportListingNotes(const ServerListingResult& walk, const Tarnwell_Connection& connection) {
  for (const ServerListingResult::Note& note : walk.notes) {
    WriteLog(connection, NoteLogLine(note));
    const std::string line = NoteDiagnosticLine(note);
    std::fputs(line.c_str(), stdout);
  }
  std::fflush(stdout);
}

}  // namespace

void PopulatePlaceholders(std::u16string serverRoot, std::u16string localRoot,
                          const Tarnwell_Connection& connection) {
  try {
    const std::u16string serverDirectory = NormalizeServerDir(serverRoot);
    const std::u16string localFolder = CollapseSeparators(NormalizeServerDir(localRoot), u'\\');
    FtpSession session(connection.config);
    if (!session) return;

    ServerListing listing;
    const ServerListingResult walk =
        ListServerTree(session.connection(), listing, serverDirectory, connection.config.encoding,
                       localFolder, session.loginFolder());
    session.Close();
    ReportListingNotes(walk, connection);
    // Running out of memory fails the start with the line below. A listing
    // that is merely incomplete still gives what it has: population only
    // adds and marks, it never takes a missing entry as deleted.
    if (walk.error == ERROR_NOT_ENOUGH_MEMORY) throw std::bad_alloc();
    for (const auto& [serverPath, entry] : listing) {
      const LocalNames names = ToLocalPath(serverPath, localFolder);
      if (LocalItemExists(names.localPath)) {
        if (names.name == kFolderIconFile) continue;
        AdoptServerEntry(names.localPath, names.fileIdentity, entry, connection);
      } else {
        CreatePlaceholder(names, entry);
        ApplyMetadataToPath(names.localPath, connection);
      }
    }
  } catch (...) {
    std::printf("Could not create cloud file placeholders in the sync root with %08x\n",
                static_cast<unsigned>(platform::HResultFromCurrentException()));
    throw;
  }
}

#include "tracking/start_connection.h"

#include <system_error>
#include <thread>

#include "naming/metadata.h"
#include "platform/cldapi/cldapi.h"
#include "platform/win32/errors.h"
#include "platform/win32/files.h"
#include "platform/win32/process.h"
#include "platform/win32/security.h"
#include "platform/win32/strings.h"
#include "provider/populate.h"
#include "provider/refresh.h"
#include "remote/path_mapping.h"
#include "tracking/process_changes.h"
#include "tracking/watch_loop.h"

namespace {

// Enables the backup privilege in the process token (on this platform the
// capability to read past file permissions). Throws when the token cannot be
// opened, the name is unknown or the privilege is not held.
void EnableBackupPrivilege() {
  HANDLE tokenHandle = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &tokenHandle)) {
    throw platform::HResultError(HRESULT_FROM_WIN32(GetLastError()), "OpenProcessToken");
  }
  const OwnedHandle token(tokenHandle);
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  if (!LookupPrivilegeValueW(nullptr, SE_BACKUP_NAME, &privileges.Privileges[0].Luid)) {
    throw platform::HResultError(HRESULT_FROM_WIN32(GetLastError()), "LookupPrivilegeValueW");
  }
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  AdjustTokenPrivileges(token.get(), FALSE, &privileges, sizeof privileges, nullptr, nullptr);
  if (const DWORD error = GetLastError(); error != ERROR_SUCCESS) {
    throw platform::HResultError(HRESULT_FROM_WIN32(error), "AdjustTokenPrivileges");
  }
}

// Turns one local file into an in-sync placeholder whose identity is its
// path relative to the partition folder, and gives it its item properties.
// A file that cannot be opened, or is a placeholder already, is left alone.
void ConvertFile(const std::u16string& path, const Tarnwell_Connection& connection) {
  EnableBackupPrivilege();
  const OwnedHandle file(CreateFileW(path.c_str(), 0, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return;
  const std::u16string identity =
      CollapseSeparators(RelativeLocalPath(path, connection.config.localPath), u'\\');
  const DWORD identityLength = static_cast<DWORD>((identity.size() + 1) * sizeof(char16_t));
  if (SUCCEEDED(CfConvertToPlaceholder(file.get(), identity.c_str(), identityLength,
                                       CF_CONVERT_FLAG_MARK_IN_SYNC, nullptr, nullptr))) {
    ApplyItemProperties(path, connection.config.naming);
  }
}

}  // namespace

void StartConnection(Tarnwell_Connection& connection) {
  // One watcher per connection: a start while the previous watcher still
  // runs (a Start after an Update that failed half-way) ends it first.
  if (connection.watcherThread.joinable()) connection.stopWatching();
  if (connection.watcherThread.joinable()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                            "the previous watcher of the connection did not end");
  }
  connection.watcher = DirectoryWatcher{};
  connection.stopRequested = false;
  const PartitionConfig& config = connection.config;
  if (IsServerFolderPartition(config)) {
    PopulatePlaceholders(u"/", config.localPath, connection);
  } else if (IsLocalFolderPartition(config)) {
    ForEachLocalFile(config.localPath,
                     [&](const std::u16string& path) { ConvertFile(path, connection); });
  } else {
    return;
  }
  connection.watcherThread = std::thread(WatchLoop, &connection);
}

#include "tracking/start_connection.h"

#include <cstdio>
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

// Turns one local file into an in-sync placeholder whose identity is its
// path relative to the partition folder, and gives it its item properties.
// The program runs as the user with no privilege: a file the user cannot
// read is passed over with a diagnostic line. A placeholder already is left
// alone.
void ConvertFile(const std::u16string& path, const Tarnwell_Connection& connection) {
  const OwnedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) {
    std::printf("Passed over %s: it cannot be read, error %lu\n", platform::WideToUtf8(path).c_str(),
                static_cast<unsigned long>(GetLastError()));
    return;
  }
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

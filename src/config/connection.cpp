#include "config/connection.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/win32/files.h"
#include "platform/win32/strings.h"

namespace fs = std::filesystem;

std::map<std::int32_t, Tarnwell_Connection> ConnectionTable;
std::int32_t nextConnectionId = 0;
AppSettings ProcessSettings;
std::function<void()> InstallStopAllHandler;

namespace {

std::u16string decimal(std::int32_t value) { return platform::Utf8ToWide(std::to_string(value)); }

bool isOnPathTo(const std::u16string& folder, const std::u16string& target) {
  return target.size() > folder.size() && target.compare(0, folder.size(), folder) == 0 &&
         target[folder.size()] == u'/';
}

}  // namespace

void OwnedHandle::close() {
  if (valid()) CloseHandle(handle_);
  handle_ = nullptr;
}

void OwnedHandle::reset(HANDLE handle) {
  if (handle == handle_) return;
  close();
  handle_ = handle;
}

Tarnwell_Connection::~Tarnwell_Connection() {
  if (!watcherThread.joinable()) return;
  stopRequested = true;
  if (watcherThread.get_id() == std::this_thread::get_id()) {
    watcherThread.detach();
    return;
  }
  try {
    watcherThread.join();
  } catch (...) {
    watcherThread.detach();
  }
}

bool Tarnwell_Connection::initialise(std::int32_t newId, const PartitionConfig& newConfig) {
  if (newId < 0) return false;
  connected = false;
  id = newId;
  config = newConfig;
  providerId = u"TarnwellProviderId" + decimal(newId);
  providerAccount = u"TarnwellProviderAccount" + decimal(newId);
  return true;
}

void Tarnwell_Connection::stopWatching() {
  stopRequested = true;
  try {
    if (!watcherThread.joinable()) return;
    if (watcherThread.get_id() == std::this_thread::get_id()) return;
    watcherThread.join();
  } catch (...) {
    // A failed wait is swallowed; the flag stays set.
  }
}

std::int32_t createConnection(const PartitionConfig& config) {
  if (nextConnectionId < 0) return -1;
  const std::int32_t id = nextConnectionId;
  Tarnwell_Connection& connection = ConnectionTable.try_emplace(id).first->second;
  if (!connection.initialise(id, config)) return -1;
  // The counter wraps to negative after the largest id, which then stops
  // further creation, rather than overflowing.
  nextConnectionId = static_cast<std::int32_t>(static_cast<std::uint32_t>(id) + 1u);
  return id;
}

void createConnections(const AppSettings& settings) {
  ProcessSettings.autorun = settings.autorun;
  ProcessSettings.log = settings.log;
  ProcessSettings.trayIcon = settings.trayIcon;
  ProcessSettings.noDownloadPrograms = settings.noDownloadPrograms;
  ProcessSettings.partitions = settings.partitions;
  if (InstallStopAllHandler) InstallStopAllHandler();
  for (const auto& [name, config] : ProcessSettings.partitions) createConnection(config);
}

bool OwnsPath(const Tarnwell_Connection& connection, const std::u16string& path) {
  const fs::path folder(platform::ToLinuxPath(connection.config.localPath));
  // Only folders on the way to the path are entered: every other subtree
  // cannot hold an entry equal to it, so the walk stays as long as the path
  // is deep rather than as large as the whole tree.
  for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
    // A name with a "\" has no wide path of its own: never the path asked for.
    if (platform::IsLinuxOnlyName(it->path().filename().string())) {
      it.disable_recursion_pending();
      continue;
    }
    const std::u16string entry = platform::FromLinuxPath(it->path().string());
    if (entry == path) return true;
    if (!isOnPathTo(entry, path)) it.disable_recursion_pending();
  }
  return false;
}

void ResetConnectionTableForTests() {
  for (auto& [id, connection] : ConnectionTable) connection.stopWatching();
  ConnectionTable.clear();
  nextConnectionId = 0;
  ProcessSettings = AppSettings{};
  InstallStopAllHandler = nullptr;
}

/*
 * Runs the sync commands over the connections in ConnectionTable, gated by two flags:
 * configLoaded_, set by load, and syncActive_, set by Start and cleared by Stop or a failed Start.
 * Every change to the button states goes through setButtons, which reports them to the owner.
 * Start walks each connection through its log, watcher reset, registration, indexing, connection,
 * icon and start. Stop and tray exit share StopSync's balloons and status. Program exit stops the
 * connections silently. Both exits then hand the end to the owner through onClose.
 */
#include "app/sync_commands.h"

#include <cstdio>
#include <exception>

#include "log/log.h"
#include "notifications/notifications.h"
#include "platform/shell/folder_settings.h"
#include "platform/win32/strings.h"
#include "provider/callbacks.h"
#include "provider/refresh.h"
#include "provider/registration.h"
#include "tracking/start_connection.h"

SyncCommands::SyncCommands(std::function<void(const SyncButtons&)> onButtons,
                           std::function<void()> onClose)
    : onButtons_(std::move(onButtons)), onClose_(std::move(onClose)) {}

bool SyncCommands::load(const std::u16string& path) {
  std::vector<LeftOutPartition> leftOut;
  configLoaded_ = loadConfiguration(path, settings_, &leftOut);
  // Its standard-error line is written; its log keeps the reason too.
  for (const LeftOutPartition& partition : leftOut) WriteLeftOutPartitionLog(partition.number, partition.line);
  // The hook and the connections exist only after a good read; left-out partitions are logged
  // either way.
  if (configLoaded_) {
    InstallStopAllConnectionsHook();
    createConnections(settings_);
  }
  return configLoaded_;
}

void SyncCommands::setButtons(bool start, bool stop, bool update) {
  buttons_ = SyncButtons{start, stop, update};
  // Both callbacks default to empty, and calling an empty std::function throws, so each call is
  // checked first.
  if (onButtons_) onButtons_(buttons_);
}

void SyncCommands::ApplyFolderIcon(Tarnwell_Connection& connection) {
  std::u16string icon = resolveIconPath(connection.config.partitionIcon);
  // An unresolved icon leaves the folder's settings untouched.
  if (icon.empty()) return;
  SHFOLDERCUSTOMSETTINGS settings{};
  settings.dwSize = sizeof(SHFOLDERCUSTOMSETTINGS);
  settings.dwMask = FCSM_ICONFILE;
  settings.pszIconFile = icon.data();
  settings.cchIconFile = 0;
  settings.iIconIndex = 0;
  SHGetSetFolderCustomSettings(&settings, connection.config.localPath.c_str(), FCS_FORCEWRITE);
}

void SyncCommands::OnStart() {
  // A second Start while running returns here, so connections are never registered twice.
  if (!configLoaded_ || syncActive_) return;
  ShowBalloon(u"Устанавливается соединение");
  // Set before the loop; both catch branches clear it again, so any failure leaves Start enabled
  // and Stop and Update disabled.
  syncActive_ = true;
  try {
    for (auto& [id, connection] : ConnectionTable) {
      OpenLog(connection);
      WriteLog(connection, u"Соединение установлено.");
      // A connection that a failed Start left running keeps its one
      // watcher: it is stopped before the connection starts again.
      connection.stopWatching();
      RegisterSyncRoot(connection);
      AddFolderToSearchIndexer(connection.config.localPath);
      ConnectSyncRoot(connection.config.localPath, connection);
      ApplyFolderIcon(connection);
      connection.connected = true;
      StartConnection(connection);
    }
  } catch (const PlaceholdersRefused& refused) {
    // Said in the balloon, the status and the partition's log, in place
    // of a start that looks fine and shows no file.
    const std::u16string text = PlaceholdersRefusedText(refused.folder);
    std::printf("Start refused: %s\n", platform::WideToUtf8(text).c_str());
    ShowBalloon(text);
    for (auto& [id, connection] : ConnectionTable) {
      if (connection.config.localPath == refused.folder) WriteLog(connection, text);
    }
    // Only the refusing folder's log gets the text; the other connections' logs are not written.
    ShowInactiveStatus(u"Неактивно: " + text, settings_.partitions.size(), 1);
    syncActive_ = false;
    setButtons(true, false, false);
    std::fflush(stdout);
    return;
  } catch (...) {
    syncActive_ = false;
    setButtons(true, false, false);
    std::fflush(stdout);
    return;
  }
  ShowActiveStatus(u"Активно");
  setButtons(false, true, true);
  std::fflush(stdout);
}

void SyncCommands::StopSync() {
  ShowBalloon(u"Завершение синхронизации");
  // Changes neither flag nor the buttons: OnStop does that itself, and OnTrayExit ends the program
  // instead.
  StopAllConnections(0);
  ShowInactiveStatus(u"Неактивно", settings_.partitions.size(), 0);
  ShowBalloon(u"Синхронизация остановлена");
}

void SyncCommands::OnStop() {
  if (!configLoaded_ || !syncActive_) return;
  StopSync();
  syncActive_ = false;
  setButtons(true, false, false);
}

void SyncCommands::OnUpdate() {
  ShowBalloon(u"Обновление");
  for (auto& [id, connection] : ConnectionTable) {
    // Each watcher is stopped first so that StartConnection begins from none, even when the
    // refresh fails.
    connection.stopWatching();
    // Nothing in the command catches a failed refresh or restart; it is
    // reported, and the other connections are still updated.
    try {
      RefreshPlaceholders(connection);
      StartConnection(connection);
    } catch (...) {
      std::printf("Could not update the connection %d, hr %08x\n", static_cast<int>(id),
                  static_cast<unsigned>(platform::HResultFromCurrentException()));
    }
  }
  std::fflush(stdout);
}

void SyncCommands::OnExitProgram() {
  // Unlike OnTrayExit, no balloon or status is shown, and the flags stay as they are because the
  // owner ends.
  StopAllConnections(0);
  if (onClose_) onClose_();
}

void SyncCommands::OnTrayExit() {
  StopSync();
  if (onClose_) onClose_();
}

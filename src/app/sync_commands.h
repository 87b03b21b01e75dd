// The four sync commands (Start, Stop, Update, Exit) and their flags: the one
// place where the command sequence lives. The main window and
// `nimbrel-inspect start` both drive the system through this class.
//
// Thread-safety: every method runs on the thread that owns the commands (the
// user-interface thread in the program, the command loop in nimbrel-inspect),
// one at a time. Notifications go out through the status target (status.h),
// which may be called from any thread.
#pragma once

#include <functional>
#include <string>

#include "config/config.h"
#include "config/connection.h"

// Enabled state of the buttons "Старт" (1005), "Стоп" (1006), "Обновить" (1012).
struct SyncButtons {
  bool start = true;
  bool stop = false;
  bool update = false;
};

class SyncCommands {
 public:
  // onButtons is called (on the owning thread) whenever the button states
  // change; onClose when an Exit command wants the owner to end.
  SyncCommands(std::function<void(const SyncButtons&)> onButtons = {},
               std::function<void()> onClose = {});

  // Reads the configuration file at path, creates the connections and
  // installs the stop-all routine; sets configLoaded to the result.
  bool load(const std::u16string& path);

  void OnStart();
  void OnStop();
  void OnUpdate();
  void OnExitProgram();
  void OnTrayExit();
  void StopSync();
  static void ApplyFolderIcon(Tarnwell_Connection& connection);

  const AppSettings& settings() const { return settings_; }
  const SyncButtons& buttons() const { return buttons_; }
  bool configLoaded() const { return configLoaded_; }
  bool syncActive() const { return syncActive_; }

 private:
  void setButtons(bool start, bool stop, bool update);

  std::function<void(const SyncButtons&)> onButtons_;
  std::function<void()> onClose_;
  AppSettings settings_;
  SyncButtons buttons_;
  bool configLoaded_ = false;
  bool syncActive_ = false;
};

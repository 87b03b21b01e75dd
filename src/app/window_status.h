// The status target of the program: hands every balloon, counters label and
// status text to the main window on the user-interface thread.
//
// Thread-safety: the NotificationSink methods may be called from any thread and
// never wait for the user-interface thread. A call on the user-interface
// thread updates the window at once; a call from another thread is queued to
// the window's thread (a queued call) and runs there later. Each text carries
// a sequence number taken when the call was made, so a queued text that is
// older than one already shown is dropped: the newest call wins whatever the
// order of delivery. attach and detach run on the user-interface thread;
// detach, done before the window is destroyed, makes later calls no-ops and
// pending queued calls are discarded with the window (Qt drops events of a
// deleted receiver). The target itself lives until the process ends, so a
// worker that read mainDialog just before the window went never touches
// freed memory.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "notifications/notifications.h"

class CTarnwellDlg;

class WindowStatusTarget : public NotificationSink {
 public:
  // The one target of the process (never destroyed).
  static WindowStatusTarget& Instance();

  // Records the window and makes this target mainDialog.
  void attach(CTarnwellDlg* window);
  // The settings that status texts list; set once after the configuration
  // is read, before any worker thread runs.
  void setSettings(const AppSettings& settings);
  // Clears mainDialog (when it is this target) and forgets the window.
  void detach();

  bool showBalloon(const std::u16string& title, const std::u16string& text) override;
  void setCountersText(const std::u16string& text) override;
  void setStatusText(const std::u16string& text) override;
  const AppSettings& settings() const override { return settings_; }

 private:
  WindowStatusTarget() = default;

  std::mutex mutex_;
  CTarnwellDlg* window_ = nullptr;  // guarded by mutex_
  std::uint64_t sequence_ = 0;      // guarded by mutex_
  AppSettings settings_;
};

// The main window: the status text, the counters, the command buttons, the
// tray icon with its menu, and the balloons. Dialog 102 of the original
// design, laid out in its dialog units; every control's id is its
// objectName ("1001", "1005", ...; the tray menu is "130" with the actions
// "32771" and "32772"; the about action is "16"), so tests and scripts find
// them.
//
// Thread-safety: a QWidget; everything runs on the user-interface thread.
// Other threads reach it only through WindowStatusTarget (window_status.h),
// which queues their updates to this thread.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <cstdint>
#include <functional>
#include <memory>

#include "app/sync_commands.h"

class QAction;
class QCloseEvent;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;

class CTarnwellDlg : public QDialog {
 public:
  explicit CTarnwellDlg(QWidget* parent = nullptr);
  ~CTarnwellDlg() override;

  // The initialisation before the window is first shown: title, icons, tray
  // record and menu, records itself as the status target, reads the
  // configuration beside the executable, creates the connections, shows the
  // inactive status and adds the tray icon. Returns whether the
  // configuration was loaded.
  bool OnInitDialog();

  // The commands of the buttons and the tray menu. Errors that leave a
  // command are reported (balloon and diagnostic line), never fatal.
  void OnStart();
  void OnStop();
  void OnUpdate();
  void OnExitProgram();
  void OnTrayExit();

  void ToggleWindow();
  void SetHidden(bool hide);
  bool hidden() const { return hidden_; }
  void ShowTrayMenu(const QPoint& screenPoint);
  void OnTrayActivated(QSystemTrayIcon::ActivationReason reason);
  // The about box, modal.
  void ShowAboutBox();

  // The user-interface side of the status target. displayCounters and
  // displayStatus ignore a text older (by sequence) than the one shown.
  bool displayBalloon(const QString& title, const QString& text);
  void displayCounters(const QString& text, std::uint64_t sequence);
  void displayStatus(const QString& text, std::uint64_t sequence);

  SyncCommands& commands() { return *commands_; }
  QMenu* trayMenu() const { return trayMenu_; }
  QSystemTrayIcon* trayIcon() const { return tray_; }
  bool trayIconAdded() const { return trayIconAdded_; }
  // Every balloon shown so far, as "title: text" (the tray, a desktop
  // notification or the diagnostic output, whichever showed it).
  const QStringList& balloonHistory() const { return balloons_; }
  // The status text as composed (lines end with CR LF).
  const QString& statusText() const { return statusText_; }

  // Replaces the about box (tests: the box is modal).
  void setAboutBoxRunner(std::function<void()> runner) { aboutRunner_ = std::move(runner); }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

 private:
  void applyButtons(const SyncButtons& buttons);
  void runCommand(const char* name, const std::u16string& failureText, const std::function<void()>& command);
  void endDialog();

  std::unique_ptr<SyncCommands> commands_;
  QLabel* counters_ = nullptr;
  QPlainTextEdit* status_ = nullptr;
  QPushButton* start_ = nullptr;
  QPushButton* stop_ = nullptr;
  QPushButton* update_ = nullptr;
  QPushButton* hide_ = nullptr;
  QPushButton* exit_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* trayMenu_ = nullptr;
  QAction* toggleAction_ = nullptr;
  QAction* trayExitAction_ = nullptr;
  QAction* aboutAction_ = nullptr;
  QString title_;
  QString statusText_;
  QStringList balloons_;
  std::uint64_t countersSequence_ = 0;
  std::uint64_t statusSequence_ = 0;
  bool hidden_ = false;
  bool trayIconAdded_ = false;
  bool ending_ = false;
  std::function<void()> aboutRunner_;
};

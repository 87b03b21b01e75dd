#include "app/tarnwell_dlg.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDate>
#include <QLabel>
#include <QMenu>
#include <QPalette>
#include <QPlainTextEdit>
#include <QTextOption>
#include <QPushButton>
#include <cstdio>
#include <exception>

#include "app/about_dlg.h"
#include "dialogs/app_icon.h"
#include "dialogs/dialog_units.h"
#include "app/privileges.h"
#include "app/window_status.h"
#include "config/config.h"
#include "notifications/desktop_notice.h"
#include "notifications/notifications.h"
#include "platform/win32/files.h"
#include "platform/win32/strings.h"

namespace {

QString ToQString(const std::u16string& text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// The state line shown after load. A program that keeps its files in the
// user's folders names the configuration file there, and on its first start,
// when no file is there yet, writes the example one (a sample partition that
// is left out until filled in).
std::u16string LoadState(const std::u16string& configuration) {
  const std::u16string inactive = u"Неактивно";
  if (configuration.empty() || !usesUserFolders()) return inactive;
  if (GetFileAttributesW(configuration.c_str()) == INVALID_FILE_ATTRIBUTES &&
      writeExampleConfiguration(configuration)) {
    std::printf("Wrote an example configuration with a sample partition to fill in: %s\n",
                platform::WideToUtf8(configuration).c_str());
    std::fflush(stdout);
    return inactive + u". Создан пример файла настроек: " + configuration;
  }
  return inactive + u". Файл настроек: " + configuration;
}

// The shell's tip holds 63 characters and the terminating zero.
constexpr int kTipLimit = 63;
// How long a balloon stays (ms); the original record's value 20 is below
// the shell's minimum, which then applies.
constexpr int kBalloonMilliseconds = 10000;

QPushButton* MakeButton(QWidget* parent, const DialogUnits& du, const char* id, const QString& text, int x, int y,
                        int w, int h) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QLatin1String(id));
  button->setGeometry(du.rect(x, y, w, h));
  button->setAutoDefault(false);
  return button;
}

// The text colour of an extended-drawing button; the disabled look stays the
// style's own.
void SetTextColour(QPushButton* button, const QColor& colour) {
  QPalette palette = button->palette();
  palette.setColor(QPalette::Active, QPalette::ButtonText, colour);
  palette.setColor(QPalette::Inactive, QPalette::ButtonText, colour);
  button->setPalette(palette);
}

}  // namespace

CTarnwellDlg::CTarnwellDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("102"));
  setFont(DialogFont());
  const DialogUnits du(font());
  setFixedSize(du.size(419, 218));
  // Caption and system menu only: no minimise or maximise box, no help.
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);

  counters_ = new QLabel(this);
  counters_->setObjectName(QStringLiteral("-1"));
  counters_->setGeometry(du.rect(10, 9, 86, 8));

  status_ = new QPlainTextEdit(this);
  status_->setObjectName(QStringLiteral("1001"));
  status_->setGeometry(du.rect(7, 22, 405, 167));
  // A display, not an input: read-only, and kept out of the tab order.
  status_->setReadOnly(true);
  status_->setFocusPolicy(Qt::NoFocus);
  // A long local folder path wraps inside the panel rather than run out of it.
  status_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  status_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  // The edit control's tab stops: every 32 dialog units.
  status_->setTabStopDistance(du.x(32));

  start_ = MakeButton(this, du, "1005", QStringLiteral("Старт"), 7, 197, 60, 14);
  stop_ = MakeButton(this, du, "1006", QStringLiteral("Стоп"), 72, 197, 60, 14);
  update_ = MakeButton(this, du, "1012", QStringLiteral("Обновить"), 138, 197, 54, 14);
  hide_ = MakeButton(this, du, "1003", QStringLiteral("Свернуть окно"), 265, 197, 62, 14);
  exit_ = MakeButton(this, du, "1004", QStringLiteral("Выход из программы"), 332, 197, 80, 14);
  stop_->setEnabled(false);
  update_->setEnabled(false);

  connect(start_, &QPushButton::clicked, this, [this] { OnStart(); });
  connect(stop_, &QPushButton::clicked, this, [this] { OnStop(); });
  connect(update_, &QPushButton::clicked, this, [this] { OnUpdate(); });
  connect(hide_, &QPushButton::clicked, this, [this] { ToggleWindow(); });
  connect(exit_, &QPushButton::clicked, this, [this] { OnExitProgram(); });

  // Menu 130: "Свернуть"/"Развернуть" and "Выход".
  trayMenu_ = new QMenu(this);
  trayMenu_->setObjectName(QStringLiteral("130"));
  trayMenu_->setTitle(QStringLiteral("Orvane-Tarnwell v0.1 build 2101261"));
  toggleAction_ = trayMenu_->addAction(QStringLiteral("Свернуть"));
  toggleAction_->setObjectName(QStringLiteral("32771"));
  trayExitAction_ = trayMenu_->addAction(QStringLiteral("Выход"));
  trayExitAction_->setObjectName(QStringLiteral("32772"));
  connect(toggleAction_, &QAction::triggered, this, [this] { ToggleWindow(); });
  connect(trayExitAction_, &QAction::triggered, this, [this] { OnTrayExit(); });

  tray_ = new QSystemTrayIcon(this);
  tray_->setObjectName(QStringLiteral("tray"));
  connect(tray_, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) { OnTrayActivated(reason); });

  commands_ = std::make_unique<SyncCommands>([this](const SyncButtons& buttons) { applyButtons(buttons); },
                                             [this] { endDialog(); });
}

CTarnwellDlg::~CTarnwellDlg() {
  WindowStatusTarget::Instance().detach();
  if (trayIconAdded_) tray_->hide();
}

bool CTarnwellDlg::OnInitDialog() {
  SetTextColour(start_, QColor(0, 150, 0));
  SetTextColour(stop_, QColor(150, 0, 0));

  title_ = ToQString(kProductTitle) + u' ' + ToQString(kProductVersion) + u' ' +
           QDate::currentDate().toString(QStringLiteral("yyMMdd"));
  setWindowTitle(title_);

  // The window manager owns the title bar's menu, so the about item lives in
  // the window's own context menu.
  aboutAction_ = new QAction(QStringLiteral("&Сведения о Tarnwell..."), this);
  aboutAction_->setObjectName(QStringLiteral("16"));
  connect(aboutAction_, &QAction::triggered, this, [this] { ShowAboutBox(); });
  auto* separator = new QAction(this);
  separator->setSeparator(true);
  addAction(separator);
  addAction(aboutAction_);
  setContextMenuPolicy(Qt::ActionsContextMenu);

  const QIcon icon = AppIcon();
  setWindowIcon(icon);
  tray_->setIcon(icon);
  tray_->setToolTip(title_.left(kTipLimit));
  tray_->setContextMenu(trayMenu_);

  WindowStatusTarget& target = WindowStatusTarget::Instance();
  target.attach(this);
  const std::u16string configuration = configurationPath();
  const std::u16string state = LoadState(configuration);
  const bool loaded = commands_->load(configuration);
  target.setSettings(commands_->settings());
  ShowInactiveStatus(state, commands_->settings().partitions.size(), loaded ? 0 : 1);

  tray_->show();
  trayIconAdded_ = true;
  return loaded;
}

void CTarnwellDlg::applyButtons(const SyncButtons& buttons) {
  start_->setEnabled(buttons.start);
  stop_->setEnabled(buttons.stop);
  update_->setEnabled(buttons.update);
}

void CTarnwellDlg::runCommand(const char* name, const std::u16string& failureText,
                              const std::function<void()>& command) {
  std::string reason;
  try {
    command();
    return;
  } catch (const std::exception& error) {
    reason = error.what();
  } catch (...) {
    reason = "unknown error";
  }
  std::printf("%s failed: %s\n", name, reason.c_str());
  std::fflush(stdout);
  ShowBalloon(failureText + platform::Utf8ToWide(reason));
}

void CTarnwellDlg::OnStart() {
  runCommand("Start", u"Ошибка запуска: ", [this] {
    if (commands_->configLoaded() && !commands_->syncActive() &&
        ReportFilterServiceUnreachable(commands_->settings().partitions.size())) {
      return;
    }
    commands_->OnStart();
  });
}

void CTarnwellDlg::OnStop() {
  runCommand("Stop", u"Ошибка остановки: ", [this] { commands_->OnStop(); });
}

void CTarnwellDlg::OnUpdate() {
  runCommand("Update", u"Ошибка обновления: ", [this] { commands_->OnUpdate(); });
}

void CTarnwellDlg::OnExitProgram() {
  runCommand("Exit", u"Ошибка выхода: ", [this] { commands_->OnExitProgram(); });
  // The program ends even when stopping failed.
  endDialog();
}

void CTarnwellDlg::OnTrayExit() {
  runCommand("Exit", u"Ошибка выхода: ", [this] { commands_->OnTrayExit(); });
  endDialog();
}

void CTarnwellDlg::endDialog() {
  if (ending_) return;
  ending_ = true;
  QDialog::done(QDialog::Rejected);
}

void CTarnwellDlg::ToggleWindow() { SetHidden(!hidden_); }

void CTarnwellDlg::SetHidden(bool hide) {
  hidden_ = hide;
  if (hide) {
    // Without a tray there would be nothing left to show the window again
    // from, so it is minimised instead of hidden.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
      QDialog::setVisible(false);
    } else {
      showMinimized();
    }
  } else {
    showNormal();
    raise();
    activateWindow();
  }
  toggleAction_->setText(hide ? QStringLiteral("Развернуть") : QStringLiteral("Свернуть"));
}

void CTarnwellDlg::ShowTrayMenu(const QPoint& screenPoint) {
  activateWindow();
  trayMenu_->popup(screenPoint);
}

void CTarnwellDlg::OnTrayActivated(QSystemTrayIcon::ActivationReason reason) {
  switch (reason) {
    case QSystemTrayIcon::DoubleClick:
      SetHidden(!hidden_);
      break;
    case QSystemTrayIcon::Context:
      // The tray opens its context menu itself where it can; where it does
      // not, the menu opens at the cursor.
      if (tray_->contextMenu() == nullptr) ShowTrayMenu(QCursor::pos());
      break;
    default:
      break;
  }
}

void CTarnwellDlg::ShowAboutBox() {
  if (aboutRunner_) {
    aboutRunner_();
    return;
  }
  CAboutDlg about(this);
  about.exec();
}

bool CTarnwellDlg::displayBalloon(const QString& title, const QString& text) {
  balloons_.append(title + QStringLiteral(": ") + text);
  if (trayIconAdded_ && QSystemTrayIcon::isSystemTrayAvailable() && QSystemTrayIcon::supportsMessages()) {
    tray_->showMessage(title, text, QSystemTrayIcon::NoIcon, kBalloonMilliseconds);
    return true;
  }
  if (SendDesktopNotification(title, text, kBalloonMilliseconds)) return true;
  // No tray and no notification service: the diagnostic output keeps it.
  std::printf("Balloon: %s\n", text.toUtf8().constData());
  std::fflush(stdout);
  return false;
}

void CTarnwellDlg::displayCounters(const QString& text, std::uint64_t sequence) {
  if (sequence < countersSequence_) return;
  countersSequence_ = sequence;
  counters_->setText(text);
}

void CTarnwellDlg::displayStatus(const QString& text, std::uint64_t sequence) {
  if (sequence < statusSequence_) return;
  statusSequence_ = sequence;
  statusText_ = text;
  QString shown = text;
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  status_->setPlainText(shown);
}

void CTarnwellDlg::closeEvent(QCloseEvent* event) {
  // Closing only hides; the Exit commands end the program.
  event->ignore();
  if (!ending_) ToggleWindow();
}

void CTarnwellDlg::reject() {
  // Escape hides like the close button instead of ending the dialog.
  if (!ending_) ToggleWindow();
}

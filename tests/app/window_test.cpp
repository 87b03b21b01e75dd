// The main window offscreen: its controls and texts after a load and a
// failed load, Start and Stop with two real FTP partitions, a Start whose
// second connection fails, the tray menu's toggle, the about box, and
// status updates from worker threads (queued, newest wins, nothing after
// the window is gone).
#include <QAction>
#include <QDate>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/about_dlg.h"
#include "dialogs/dialog_units.h"
#include "app/tarnwell_dlg.h"
#include "app/window_status.h"
#include "config/connection.h"
#include "ftp_fixture.h"
#include "notifications/notifications.h"
#include "platform/win32/module.h"
#include "run_process.h"
#include "session_bus.h"
#include "window_support.h"

namespace {

namespace fs = std::filesystem;
using nimbrel::test::Drain;
using nimbrel::test::FsPartition;
using nimbrel::test::FtpPartition;
using nimbrel::test::FtpServer;
using nimbrel::test::ProgramFolder;
using nimbrel::test::TempDir;

QString Q(const std::string& utf8) { return QString::fromUtf8(utf8.c_str()); }

QString Text(CTarnwellDlg& window, const char* id) {
  if (auto* button = window.findChild<QPushButton*>(QLatin1String(id))) return button->text();
  if (auto* label = window.findChild<QLabel*>(QLatin1String(id))) return label->text();
  return window.findChild<QPlainTextEdit*>(QLatin1String(id))->toPlainText();
}

bool Enabled(CTarnwellDlg& window, const char* id) {
  return window.findChild<QWidget*>(QLatin1String(id))->isEnabled();
}

// "Старт", "Стоп", "Обновить" enabled states.
std::string Buttons(CTarnwellDlg& window) {
  std::string states;
  for (const char* id : {"1005", "1006", "1012"}) states += Enabled(window, id) ? '1' : '0';
  return states;
}

// Hidden, or minimised where no tray exists to show it again from (as
// offscreen).
bool Shown(CTarnwellDlg& window) { return window.isVisible() && !window.isMinimized(); }

QString TrayToggleText(CTarnwellDlg& window) {
  return window.trayMenu()->findChild<QAction*>(QStringLiteral("32771"))->text();
}

const std::string kInactive2 =
    "Orvane-Nimbrel v0.1 2104291\r\n"
    "Состояние:\r\n"
    "   Неактивно\r\n"
    "   Задано подключений: 2\r\n"
    "   Активных подключений: 0\r\n"
    "   Количество ошибок подключений: 0\r\n";

class WindowTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (window_) {
      window_->OnExitProgram();
      window_.reset();
    }
  }
  CTarnwellDlg& Open() {
    window_ = std::make_unique<CTarnwellDlg>();
    window_->OnInitDialog();
    window_->show();
    Drain();
    return *window_;
  }
  // The window on two "ftp" partitions, alpha_ and beta_, of one real
  // server that serves one.txt and dir/two.txt.
  CTarnwellDlg& OpenTwoFtpPartitions() {
    served_.emplace("window-served");
    served_->WriteFile("one.txt", "first");
    served_->WriteFile("dir/two.txt", "second");
    server_.emplace(nimbrel::test::FtpServerOptions{.root = served_->path()});
    alpha_ = program_.path() + "/alpha";
    beta_ = program_.path() + "/beta";
    program_.WriteConfiguration(FtpPartition("alpha", alpha_, server_->port()) + "," +
                                FtpPartition("beta", beta_, server_->port()));
    return Open();
  }
  static bool Root() { return ::geteuid() == 0; }

  ProgramFolder program_;
  std::optional<TempDir> served_;
  std::optional<FtpServer> server_;
  std::string alpha_, beta_;
  std::unique_ptr<CTarnwellDlg> window_;
};

TEST_F(WindowTest, ControlsTextsAndLayoutAfterLoad) {
  program_.WriteConfiguration(FsPartition("a", program_.path() + "/a") + "," +
                              FsPartition("b", program_.path() + "/b"));
  CTarnwellDlg& window = Open();

  EXPECT_EQ(window.windowTitle(),
            QStringLiteral("Orvane-Nimbrel v0.1 ") + QDate::currentDate().toString(QStringLiteral("yyMMdd")));
  EXPECT_EQ(window.trayIcon()->toolTip(), window.windowTitle());
  EXPECT_TRUE(window.trayIconAdded());
  EXPECT_EQ(window.statusText(), Q(kInactive2));
  EXPECT_EQ(Text(window, "1001"), Q(kInactive2).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  EXPECT_EQ(Text(window, "-1"), QStringLiteral("[ 0, 0 ]"));
  EXPECT_EQ(Buttons(window), "100");
  EXPECT_EQ(TrayToggleText(window), QStringLiteral("Свернуть"));
  EXPECT_EQ(window.trayMenu()->findChild<QAction*>(QStringLiteral("32772"))->text(), QStringLiteral("Выход"));

  // Dialog 102 in dialog units of its own font.
  const DialogUnits du(window.font());
  EXPECT_EQ(window.size(), du.size(419, 218));
  struct Control {
    const char* id;
    const char* text;
    int x, y, w, h;
  };
  const Control controls[] = {
      {"-1", "[ 0, 0 ]", 10, 9, 86, 8},
      {"1001", nullptr, 7, 22, 405, 167},
      {"1005", "Старт", 7, 197, 60, 14},
      {"1006", "Стоп", 72, 197, 60, 14},
      {"1012", "Обновить", 138, 197, 54, 14},
      {"1003", "Свернуть окно", 265, 197, 62, 14},
      {"1004", "Выход из программы", 332, 197, 80, 14},
  };
  for (const Control& c : controls) {
    SCOPED_TRACE(c.id);
    QWidget* widget = window.findChild<QWidget*>(QLatin1String(c.id));
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->geometry(), du.rect(c.x, c.y, c.w, c.h));
    if (c.text) {
      EXPECT_EQ(Text(window, c.id), QString::fromUtf8(c.text));
    }
  }
  // The coloured texts of "Старт" and "Стоп".
  auto colour = [&](const char* id) {
    return window.findChild<QPushButton*>(QLatin1String(id))->palette().color(QPalette::Active, QPalette::ButtonText);
  };
  EXPECT_EQ(colour("1005"), QColor(0, 150, 0));
  EXPECT_EQ(colour("1006"), QColor(150, 0, 0));
}

TEST_F(WindowTest, FailedLoadLeavesAnInertWindow) {
  // No configuration file at all.
  CTarnwellDlg& window = Open();
  EXPECT_FALSE(window.commands().configLoaded());
  const QString inactive = QStringLiteral(
      "Orvane-Nimbrel v0.1 2104291\r\nСостояние:\r\n   Неактивно\r\n   Задано подключений: 0\r\n"
      "   Активных подключений: 0\r\n   Количество ошибок подключений: 1\r\n");
  EXPECT_EQ(window.statusText(), inactive);

  window.findChild<QPushButton*>(QStringLiteral("1005"))->click();
  Drain();
  EXPECT_TRUE(window.balloonHistory().isEmpty());
  EXPECT_EQ(Buttons(window), "100");
  EXPECT_EQ(window.statusText(), inactive);
}

// A program installed in /usr/bin keeps its configuration in the user's
// folder: the first start writes the example there (a sample partition left
// out until filled in, only the owner may read it) and the status text names the file; later starts name
// it too.
TEST_F(WindowTest, InstalledProgramWritesTheExampleConfigurationOnFirstStart) {
  ASSERT_FALSE(fs::exists("/usr/bin/nimbrel_cfg.json"));
  const std::string configHome = program_.path() + "/user config";
  ::setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
  platform::SetExecutablePathOverride(u"/usr/bin/nimbrel");
  const std::string file = configHome + "/nimbrel/nimbrel_cfg.json";
  const auto status = [](const std::string& state) {
    return Q("Orvane-Nimbrel v0.1 2104291\r\nСостояние:\r\n   " + state +
             "\r\n   Задано подключений: 0\r\n   Активных подключений: 0\r\n"
             "   Количество ошибок подключений: 0\r\n");
  };

  CTarnwellDlg& first = Open();
  EXPECT_TRUE(first.commands().configLoaded());
  EXPECT_EQ(first.statusText(), status("Неактивно. Создан пример файла настроек: " + file));
  struct stat info{};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_TRUE(fs::is_directory(configHome + "/nimbrel/Naming"));
  EXPECT_TRUE(fs::is_directory(configHome + "/nimbrel/ICO"));
  EXPECT_FALSE(fs::exists(program_.path() + "/nimbrel_cfg.json"));
  window_->OnExitProgram();
  window_.reset();

  // The file the user filled in is kept as it is.
  { std::ofstream(file) << "{\"PARAMETERS\": {}, \"PARTITIONS\": [" << FsPartition("a", program_.path() + "/a") << "]}"; }
  CTarnwellDlg& second = Open();
  EXPECT_EQ(second.commands().settings().partitions.size(), 1u);
  EXPECT_TRUE(second.statusText().contains(Q("Неактивно. Файл настроек: " + file + "\r\n")));
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(WindowTest, StartAndStopWithTwoPartitions) {
  if (!Root()) GTEST_SKIP() << "needs root (fanotify pre-content events need CAP_SYS_ADMIN)";
  CTarnwellDlg& window = OpenTwoFtpPartitions();
  const std::string& alpha = alpha_;
  const std::string& beta = beta_;

  window.findChild<QPushButton*>(QStringLiteral("1005"))->click();
  Drain();
  const std::string active =
      "Orvane-Nimbrel v0.1 2104291\r\n"
      "Состояние:\r\n"
      "   Активно\r\n"
      "   Задано подключений: 2\r\n"
      "   Cписок подключений:\r\n"  // a Latin C
      "     1. alpha:\r\n"
      "\t   Локальная папка: " + alpha + "\r\n"
      "     2. beta:\r\n"
      "\t   Локальная папка: " + beta + "\r\n"
      "   Активные подключения: 2 (1,2)\r\n"
      "   Количество ошибок подключений: 0\r\n";
  EXPECT_EQ(window.statusText(), Q(active));
  EXPECT_EQ(Buttons(window), "011");
  EXPECT_EQ(window.balloonHistory(), QStringList{QStringLiteral("Orvane: Nimbrel v0.1: Устанавливается соединение")});
  for (const std::string& folder : {alpha, beta}) {
    EXPECT_TRUE(fs::exists(folder + "/one.txt")) << folder;
    EXPECT_TRUE(fs::is_directory(folder + "/dir")) << folder;
  }

  window.findChild<QPushButton*>(QStringLiteral("1006"))->click();
  Drain();
  EXPECT_EQ(window.statusText(), Q(kInactive2));
  EXPECT_EQ(Text(window, "-1"), QStringLiteral("[ 0, 0 ]"));
  EXPECT_EQ(Buttons(window), "100");
  EXPECT_EQ(window.balloonHistory(),
            (QStringList{QStringLiteral("Orvane: Nimbrel v0.1: Устанавливается соединение"),
                         QStringLiteral("Orvane: Nimbrel v0.1: Завершение синхронизации"),
                         QStringLiteral("Orvane: Nimbrel v0.1: Синхронизация остановлена")}));
}

TEST_F(WindowTest, FailedSecondConnectionResetsTheButtonsOnly) {
  if (!Root()) GTEST_SKIP() << "needs root (fanotify pre-content events need CAP_SYS_ADMIN)";
  CTarnwellDlg& window = OpenTwoFtpPartitions();
  const std::string& alpha = alpha_;
  const std::string& beta = beta_;
  // In beta the server's folder "dir" meets a link that points at itself:
  // the status of "dir/two.txt" cannot be read, which ends beta's
  // population with an error.
  fs::create_symlink("dir", beta + "/dir");

  window.findChild<QPushButton*>(QStringLiteral("1005"))->click();
  Drain();
  EXPECT_EQ(Buttons(window), "100");
  EXPECT_FALSE(window.commands().syncActive());
  EXPECT_EQ(window.statusText(), Q(kInactive2));
  EXPECT_TRUE(fs::exists(alpha + "/one.txt"));
  EXPECT_TRUE(ConnectionTable.at(0).connected);

  // A second Start after the failure is no crash and may succeed once the
  // cause is gone.
  fs::remove(beta + "/dir");
  window.findChild<QPushButton*>(QStringLiteral("1005"))->click();
  Drain();
  EXPECT_EQ(Buttons(window), "011");
  EXPECT_TRUE(fs::exists(beta + "/dir/two.txt"));
}

TEST_F(WindowTest, ClosingHidesAndTheTrayMenuFollows) {
  CTarnwellDlg& window = Open();
  ASSERT_TRUE(Shown(window));

  window.close();  // the title bar's close button
  Drain();
  EXPECT_FALSE(Shown(window));
  EXPECT_TRUE(window.hidden());
  EXPECT_EQ(TrayToggleText(window), QStringLiteral("Развернуть"));

  window.OnTrayActivated(QSystemTrayIcon::DoubleClick);
  EXPECT_TRUE(Shown(window));
  EXPECT_EQ(TrayToggleText(window), QStringLiteral("Свернуть"));

  // The menu item and the button "Свернуть окно" toggle too; Escape hides
  // and never ends the window.
  window.trayMenu()->findChild<QAction*>(QStringLiteral("32771"))->trigger();
  EXPECT_FALSE(Shown(window));
  window.trayMenu()->findChild<QAction*>(QStringLiteral("32771"))->trigger();
  EXPECT_TRUE(Shown(window));
  window.findChild<QPushButton*>(QStringLiteral("1003"))->click();
  EXPECT_FALSE(Shown(window));
  window.SetHidden(false);
  QTest::keyClick(&window, Qt::Key_Escape);
  EXPECT_TRUE(window.hidden());
  EXPECT_EQ(window.result(), 0);
  window.OnTrayActivated(QSystemTrayIcon::Trigger);  // a single click does nothing
  EXPECT_TRUE(window.hidden());
}

TEST_F(WindowTest, AboutBoxFromTheWindowMenu) {
  CTarnwellDlg& window = Open();
  int shown = 0;
  window.setAboutBoxRunner([&] { ++shown; });
  QAction* about = nullptr;
  for (QAction* action : window.actions())
    if (action->objectName() == QStringLiteral("16")) about = action;
  ASSERT_NE(about, nullptr);
  EXPECT_EQ(about->text(), QStringLiteral("&Сведения о Tarnwell..."));
  about->trigger();
  EXPECT_EQ(shown, 1);

  CAboutDlg box;
  EXPECT_EQ(box.windowTitle(), QStringLiteral("О Nimbrel"));
  EXPECT_EQ(box.findChild<QLabel*>(QStringLiteral("text"))->text(),
            QStringLiteral("Orvane-Nimbrel, версия") + QChar(0x00A0) + QStringLiteral("0.1"));
  EXPECT_EQ(box.findChild<QPushButton*>(QStringLiteral("1"))->text(), QStringLiteral("ОК"));
  EXPECT_EQ(box.size(), DialogUnits(box.font()).size(170, 62));
}

TEST_F(WindowTest, WorkerUpdatesAreQueuedAndNewestWins) {
  CTarnwellDlg& window = Open();
  const QString before = window.statusText();

  std::thread([] {
    uploadCount = 3;
    downloadCount = 4;
    ShowActiveStatus(u"Активно");
    ShowBalloon(std::u16string(300, u'ж'));
  }).join();
  // Nothing reached the window from the worker yet: it is queued.
  EXPECT_EQ(window.statusText(), before);
  Drain();
  EXPECT_EQ(Text(window, "-1"), QStringLiteral("[ 3, 4 ]"));
  EXPECT_TRUE(window.statusText().contains(QStringLiteral("   Активно\r\n")));
  ASSERT_EQ(window.balloonHistory().size(), 1);
  EXPECT_EQ(window.balloonHistory()[0], QStringLiteral("Orvane: Nimbrel v0.1: ") + QString(255, QChar(u'ж')));

  // A worker's text composed before the user-interface thread's newer one
  // loses, whatever the order of delivery.
  std::thread([] { ShowActiveStatus(u"Старое"); }).join();
  ShowInactiveStatus(u"Неактивно", 0, 0);
  Drain();
  EXPECT_TRUE(window.statusText().contains(QStringLiteral("   Неактивно\r\n")));
  uploadCount = 0;
  downloadCount = 0;

  // Once the window is gone, workers reach nothing and nothing breaks.
  std::thread([] { ShowActiveStatus(u"Активно"); }).join();
  window_.reset();
  EXPECT_EQ(mainDialog.load(), nullptr);
  bool shown = true;
  std::thread([&] { shown = ShowBalloon(u"после"); }).join();
  EXPECT_FALSE(shown);
  Drain();
}

// Offscreen there is no tray, so balloons go to desktop notifications. On a
// session bus where no notification service runs, the call is answered with
// an error and nothing shows: the balloon takes the diagnostic line, as
// without a bus. Once a service runs, it shows the balloon and nothing else
// does.
TEST_F(WindowTest, BalloonsCountAsShownOnlyWhenTheNotificationServiceAnswers) {
  ASSERT_TRUE(fs::exists("/usr/bin/dbus-daemon")) << "dbus-daemon (package dbus-daemon) is needed";
  nimbrel::test::SessionBus bus(/*exported=*/true);
  ASSERT_EQ(bus.address().rfind("unix:", 0), 0u) << bus.address();
  Open();
  testing::internal::CaptureStdout();
  const bool unanswered = ShowBalloon(u"никто не ответил");
  bool answered = false;
  std::vector<nimbrel::test::NotificationService::Shown> shown;
  {
    nimbrel::test::NotificationService service(bus);
    ASSERT_TRUE(service.serving());
    answered = ShowBalloon(u"служба ответила");
    shown = service.Take();
  }
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_FALSE(unanswered);
  EXPECT_TRUE(answered);
  EXPECT_EQ(out, "Balloon: никто не ответил\n");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "служба ответила");
}

}  // namespace

// The file information dialog and the window's command UI, offscreen.
#include "shellchannel/info_dlg.h"

#include <sys/wait.h>

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "test_util.h"
#include "dialogs/dialog_units.h"
#include "config/connection.h"
#include "ftp_connection.h"
#include "ftp_fixture.h"
#include "offscreen_app.h"
#include "platform/win32/strings.h"
#include "shellchannel/file_info.h"
#include "shellchannel/shell_command_ui.h"

namespace {

using nimbrel::test::FtpServer;
using nimbrel::test::TempDir;

std::u16string W(const std::string& text) { return platform::Utf8ToWide(text); }

// Turns the pane's CRLF pairs into line feeds, the form in which the tests expect the read-only
// edits to hand the text back.
QString Shown(const std::u16string& text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()))
      .replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// Runs `inspect` on the next modal dialog once it is shown, then closes it
// with the button of the given object name.
void OnNextModal(std::function<void(QWidget&)> inspect, QString button) {
  // A modal dialog blocks its caller in its own event loop, so the check cannot run after the
  // call. This timer, started beforehand, fires inside that loop every 10 ms until a modal widget
  // appears, then stops and frees itself.
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, inspect, button] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr) return;
    timer->stop();
    timer->deleteLater();
    inspect(*modal);
    auto* close = modal->findChild<QPushButton*>(button);
    // Without a matching button, the modal is closed directly.
    if (close != nullptr) close->click();
    else modal->close();
  });
  timer->start();
}

class InfoDlgTest : public testing::Test {
 protected:
  void SetUp() override {
    // The offscreen application must exist before any widget is made. The table is reset so that
    // connections from earlier tests add no blocks.
    nimbrel::test::OffscreenApp();
    ResetConnectionTableForTests();
  }
  void TearDown() override { ResetConnectionTableForTests(); }

  void Connect(const std::u16string& name, const std::string& local, std::uint16_t port) {
    AddFtpConnection(name, local, port);
  }

  TempDir local_{"infodlg-local"};
  TempDir server_{"infodlg-server"};
};

TEST_F(InfoDlgTest, TemplateControlsTitleAndButtons) {
  CInfoDlg dialog(W(local_.WriteFile("a.txt", "x")));
  EXPECT_EQ(dialog.objectName(), "134");
  EXPECT_EQ(dialog.windowTitle(), "Orvane-Nimbrel v0.1 2104291 - Информация о файле");
  EXPECT_FALSE(dialog.windowIcon().isNull());
  // The expected geometry is the dialog-unit layout converted with the dialog font, so the check
  // holds whatever the font metrics are.
  const DialogUnits du(DialogFont());
  EXPECT_EQ(dialog.size(), du.size(379, 262));
  struct Control {
    const char* id;
    QRect rect;
  };
  // Controls are found by their numeric object names: the panes 1009 and 1010, OK as 1 and Cancel
  // as 2.
  for (const Control& c : {Control{"1009", du.rect(7, 7, 181, 226)},
                           Control{"1010", du.rect(191, 7, 181, 226)},
                           Control{"1", du.rect(269, 241, 50, 14)},
                           Control{"2", du.rect(322, 241, 50, 14)}}) {
    QWidget* control = dialog.findChild<QWidget*>(c.id);
    ASSERT_NE(control, nullptr) << c.id;
    EXPECT_EQ(control->geometry(), c.rect) << c.id;
  }
  auto* ok = dialog.findChild<QPushButton*>("1");
  auto* cancel = dialog.findChild<QPushButton*>("2");
  EXPECT_EQ(ok->text(), "ОК");
  EXPECT_TRUE(ok->isDefault());
  EXPECT_EQ(cancel->text(), "Отмена");
  EXPECT_TRUE(dialog.findChild<QPlainTextEdit*>("1009")->isReadOnly());
  EXPECT_TRUE(dialog.findChild<QPlainTextEdit*>("1010")->isReadOnly());
}

TEST_F(InfoDlgTest, PanesForEachKindOfPath) {
  TempDir innerServer("infodlg-inner");
  server_.WriteFile("on-server.txt", "s");
  server_.WriteFile("inner/both.txt", "s");
  innerServer.WriteFile("both.txt", "s");
  FtpServer outer({.root = server_.path()});
  FtpServer inner({.root = innerServer.path()});
  Connect(u"outer", local_.path(), outer.port());
  Connect(u"inner", local_.Path("inner"), inner.port());
  TempDir elsewhere("infodlg-elsewhere");
  TempDir unreachable("infodlg-unreachable");
  Connect(u"down", unreachable.path(), nimbrel::test::UnusedPort());
  struct Case {
    const char* name;
    std::string path;
    const char16_t* serverStart;  // the server pane begins so ("" = empty pane)
    int blocks;
  };
  // A file outside every connection's folder gives an empty server pane, and a folder gives only
  // the absent marker. A file under both nested folders gives one block per owner.
  const Case cases[] = {
      {"local only", elsewhere.WriteFile("mine.txt", "x"), u"", 0},
      {"server file", local_.WriteFile("on-server.txt", "x"), u"Подключение:\r\n", 1},
      {"unreachable server", unreachable.WriteFile("f.txt", "x"), u"Подключение:\r\n", 1},
      {"folder", local_.MakeDir("sub"), u"\r\nОтсутствует", 0},
      {"two owners", local_.WriteFile("inner/both.txt", "x"), u"Подключение:\r\n", 2},
  };
  for (const Case& c : cases) {
    CInfoDlg dialog(W(c.path));
    EXPECT_EQ(dialog.localText(), ComposeLocalPane(W(c.path))) << c.name;
    EXPECT_EQ(dialog.serverText(), ComposeServerPane(W(c.path))) << c.name;
    EXPECT_EQ(dialog.serverText().rfind(c.serverStart, 0), 0u) << c.name;
    std::size_t blocks = 0;
    // Counts each occurrence of the block header, stepping one past each match so the same match
    // is not found again.
    for (std::size_t at = 0; (at = dialog.serverText().find(u"Подключение:", at)) !=
                             std::u16string::npos;
         ++at) {
      ++blocks;
    }
    EXPECT_EQ(blocks, static_cast<std::size_t>(c.blocks)) << c.name;
    // The widgets show the same text the dialog keeps, with CRLF turned into line feeds.
    EXPECT_EQ(dialog.findChild<QPlainTextEdit*>("1009")->toPlainText(), Shown(dialog.localText()))
        << c.name;
    EXPECT_EQ(dialog.findChild<QPlainTextEdit*>("1010")->toPlainText(),
              Shown(dialog.serverText()))
        << c.name;
  }
  // The unreachable server's block ends in "Отсутствует".
  CInfoDlg down(W(unreachable.Path("f.txt")));
  // An unreachable server still gets a header and its name, then Отсутствует in place of the file
  // section.
  EXPECT_EQ(down.serverText(),
            u"Подключение:\r\n\r\nURL: 127.0.0.1\r\nИмя: down\r\n\r\nОтсутствует");
}

TEST_F(InfoDlgTest, ShowInfoIsModalAndOwnedByTheWindow) {
  QWidget window;
  QtShellCommandUi ui(&window);
  const std::string file = local_.WriteFile("a.txt", "x");
  bool seen = false;
  // The dialog is closed with button 2, Cancel, after its owner and local pane are checked.
  OnNextModal(
      [&](QWidget& modal) {
        seen = true;
        EXPECT_EQ(modal.objectName(), "134");
        EXPECT_EQ(modal.parentWidget(), &window);
        EXPECT_NE(modal.findChild<QPlainTextEdit*>("1009")->toPlainText().indexOf("Имя: a.txt"),
                  -1);
      },
      "2");
  // showInfo returns only after the modal is closed, so seen is already set by then.
  ui.showInfo(W(file));
  EXPECT_TRUE(seen);
}

TEST_F(InfoDlgTest, MetadataNoticeHasItsTextCaptionAndOneButton) {
  QWidget window;
  QtShellCommandUi ui(&window);
  bool seen = false;
  OnNextModal(
      [&](QWidget& modal) {
        seen = true;
        auto* box = qobject_cast<QMessageBox*>(&modal);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), "Вывод метаданных не реализован");
        EXPECT_EQ(box->windowTitle(), "Nimbrel - Метаданные");
        EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
        EXPECT_EQ(box->parentWidget(), &window);
        // The box is closed from inside the check by its single Ok button.
        box->button(QMessageBox::Ok)->click();
      },
      "");
  ui.showMetadataNotice();
  EXPECT_TRUE(seen);
}

// The channel's commands reach the window's dialogs through the queued
// dispatcher; the sender waits until the dialog is closed.
TEST_F(InfoDlgTest, ACommandFromTheExtensionOpensTheDialogOnTheUiThread) {
  // A private runtime folder gives the channel and the spawned program their own socket path.
  TempDir runtime("infodlg-runtime");
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  QWidget window;
  QtShellCommandUi ui(&window);
  // QueuedOn(&window) carries each command to the window's thread, where the handler opens the
  // dialog. The reply is 1 whatever the code.
  CommandChannel channel(
      QueuedOn(&window),
      [&ui](std::uint64_t code, const std::u16string& path) -> std::uint32_t {
        if (code == ShowInfo) ui.showInfo(path);
        if (code == ShowMetadata) ui.showMetadataNotice();
        return 1;
      },
      platform::CommandSocketPath(), [](const std::string&) {});
  ASSERT_TRUE(channel.Start());
  const std::string file = local_.WriteFile("a.txt", "x");
  for (const char* command : {"info", "metadata"}) {
    bool shown = false;
    // The dialog is closed with button 1, OK, once it appears.
    OnNextModal([&](QWidget&) { shown = true; }, "1");
    nimbrel::test::Child sender({NIMBREL_CONTEXT_MENU_PATH, command, file});
    int status = -1;
    std::atomic<bool> done{false};
    // Waiting for the child blocks, so it runs on its own thread while this thread runs the event
    // loop that must execute the queued command and its dialog. The sender exits only after the
    // dialog is closed.
    std::thread waiter([&] {
      status = sender.Wait();
      done = true;
    });
    // The event loop runs the queued command and its dialog meanwhile.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (done) loop.quit();
    });
    poll.start(10);
    // After 60 seconds the loop gives up. A child that is still running is then killed so that
    // join cannot hang.
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    if (!done) sender.Kill();
    waiter.join();
    EXPECT_TRUE(shown) << command;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " " << status;
  }
  channel.Stop();
  ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace

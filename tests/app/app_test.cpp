// The application object: the single instance, the extension program run
// around the window (argument lists, no shell, paths with blanks), and
// Start's plain report of missing capabilities.
#include <QPushButton>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/tarnwell_app.h"
#include "app/tarnwell_dlg.h"
#include "config/connection.h"
#include "platform/win32/files.h"
#include "platform/win32/module.h"
#include "platform/win32/process.h"
#include "platform/win32/run_program.h"
#include "platform/win32/strings.h"
#include "test_util.h"
#include "window_support.h"

namespace {

namespace fs = std::filesystem;
using nimbrel::test::Drain;
using nimbrel::test::FsPartition;
using nimbrel::test::ProgramFolder;

std::string U8(const std::u16string& text) { return platform::WideToUtf8(text); }

using nimbrel::test::ReadFile;

struct Recorded {
  std::vector<std::string> events;
};

void Hook(CTarnwellApp& app, Recorded& recorded) {
  app.messageBox = [&](const std::u16string& text, const std::u16string& caption) {
    recorded.events.push_back("box " + U8(text) + " | " + U8(caption));
  };
  app.runProgram = [&](const std::u16string& program, const std::vector<std::u16string>& arguments) {
    std::string line = "run " + U8(program);
    for (const auto& argument : arguments) line += " [" + U8(argument) + "]";
    recorded.events.push_back(line);
  };
  app.runWindow = [&](CTarnwellDlg& window) {
    recorded.events.push_back(std::string("window ") + (window.trayIconAdded() ? "ready" : "bare"));
  };
}

TEST(AppTest, SecondInstanceIsRefusedWithTheMessage) {
  ProgramFolder program;
  HANDLE first = CreateMutexW(nullptr, FALSE, u"Nimbrel");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(GetLastError(), ERROR_ALREADY_EXISTS) << "another Nimbrel runs as this user";

  CTarnwellApp app;
  Recorded recorded;
  Hook(app, recorded);
  EXPECT_FALSE(app.InitInstance());
  // Only the message: no registration, no window.
  EXPECT_EQ(recorded.events, std::vector<std::string>{
                                 "box Программа уже запущена. | Orvane-Nimbrel v0.1 2104291 - Сообщение"});
  CloseHandle(first);
}

TEST(AppTest, ExtensionIsRegisteredAroundTheWindowEvenFromAFolderWithBlanks) {
  ProgramFolder program;
  const std::string folder = program.dir().MakeDir("my programs");
  platform::SetExecutablePathOverride(platform::Utf8ToWide(folder + "/nimbrel"));

  CTarnwellApp app;
  Recorded recorded;
  Hook(app, recorded);
  EXPECT_FALSE(app.InitInstance());
  const std::string extension = folder + "/nimbrel-context-menu";
  EXPECT_EQ(recorded.events, (std::vector<std::string>{"run " + extension + " [register]", "window ready",
                                                       "run " + extension + " [unregister]"}));
  // The name is free again once the program has ended.
  HANDLE again = CreateMutexW(nullptr, FALSE, u"Nimbrel");
  EXPECT_NE(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(again);
}

TEST(AppTest, ProgramsRunWithoutAShell) {
  nimbrel::test::TempDir dir("nimbrel-run");
  const std::string script = dir.WriteFile("a folder/print args", "#!/bin/sh\nfor a in \"$@\"; do echo \"<$a>\"; done > \"$0.out\"\nexit 7\n");
  fs::permissions(script, fs::perms::owner_all);
  const int status = platform::RunProgramAndWait(
      platform::Utf8ToWide(script), {u"register", u"two words", u"'quoted' \"too\"; rm -rf /", u"$HOME"});
  EXPECT_EQ(status, 7);
  EXPECT_EQ(ReadFile(script + ".out"), "<register>\n<two words>\n<'quoted' \"too\"; rm -rf />\n<$HOME>\n");
  EXPECT_EQ(platform::RunProgramAndWait(platform::Utf8ToWide(dir.path() + "/missing"), {}), -1);
}

// In a child process (the socket setting is the process's): without the
// filter service, Start says so and how to start it in a balloon, in each
// connection's log and in the status text, and starts nothing.
TEST(AppTest, StartWithoutTheFilterServiceReportsIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ProgramFolder program;
        program.WriteConfiguration(FsPartition("a", program.path() + "/a"));
        ::setenv("NIMBREL_FILTER_SOCKET", (program.path() + "/no-service.sock").c_str(), 1);
        CTarnwellDlg window;
        window.OnInitDialog();
        window.findChild<QPushButton*>(QStringLiteral("1005"))->click();
        Drain();
        const QString balloon = window.balloonHistory().value(0);
        if (!balloon.contains(QStringLiteral("служба nimbrel-filterd недоступна")) ||
            !balloon.contains(QStringLiteral("sudo systemctl start nimbrel-filterd"))) {
          std::exit(11);
        }
        if (!window.statusText().contains(QStringLiteral("   Синхронизация не запущена: служба nimbrel-filterd недоступна\r\n")) ||
            !window.statusText().contains(QStringLiteral("     sudo systemctl start nimbrel-filterd\r\n")) ||
            !window.statusText().contains(QStringLiteral("Количество ошибок подключений: 1\r\n"))) {
          std::exit(12);
        }
        if (!window.findChild<QPushButton*>(QStringLiteral("1005"))->isEnabled() ||
            window.commands().syncActive() || ConnectionTable.at(0).connected) {
          std::exit(13);
        }
        const std::string log = ReadFile(U8(ConnectionTable.at(0).logFilePath));
        if (log.find("служба nimbrel-filterd недоступна") == std::string::npos) std::exit(14);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

// The application object: the single instance, the extension program run
// around the window (argument lists, no shell, paths with blanks), and
// Start's plain report of missing capabilities.
#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QPushButton>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/tarnwell_app.h"
#include "app/tarnwell_dlg.h"
#include "extension/extension.h"
#include "config/connection.h"
#include "platform/win32/files.h"
#include "platform/win32/module.h"
#include "platform/win32/process.h"
#include "platform/win32/run_program.h"
#include "platform/win32/strings.h"
#include "run_process.h"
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

// The single-instance name was once an abstract socket
// "\0nimbrel-mutex-session-<uid>-<FNV-1a of the runtime folder>-Nimbrel",
// which any local user could bind. Another user who binds it, and who tries
// the lock file's place, does not keep the program from starting.
TEST(AppTest, AnotherUserCannotHoldTheSingleInstanceName) {
  ProgramFolder program;
  const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : fs::canonical(runtime).string()) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char digest[17];
  std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(hash));
  const std::string oldName =
      "nimbrel-mutex-session-" + std::to_string(::geteuid()) + "-" + digest + "-Nimbrel";
  nimbrel::test::Forked other([&](int in, int out) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, oldName.data(), oldName.size());
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool bound = ::bind(socket, reinterpret_cast<sockaddr*>(&address),
                              static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + oldName.size())) == 0;
    const bool file = ::open((runtime + "/nimbrel-mutex-Nimbrel").c_str(), O_RDONLY | O_CREAT, 0600) >= 0;
    nimbrel::test::WriteLine(out, std::string(bound ? "bound" : "not bound") + (file ? " file" : " no file"));
    nimbrel::test::ReadLineFrom(in);
    return 0;
  });
  ASSERT_EQ(other.ReadLine(), "bound no file");

  CTarnwellApp app;
  Recorded recorded;
  Hook(app, recorded);
  EXPECT_FALSE(app.InitInstance());
  ASSERT_EQ(recorded.events.size(), 3u);
  EXPECT_EQ(recorded.events[1], "window ready");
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

// Partitions left out at load (a server that cannot be reached, a wrong
// password, a local path that is a file): the status keeps its text, and
// each gets one English line with the reason on standard error and in its
// own log. The password shows in neither.
TEST(AppTest, PartitionsLeftOutAtLoadSayWhyOnStandardErrorAndInTheirLogs) {
  ProgramFolder program;
  nimbrel::test::TempDir served("nimbrel-app-ftp");
  nimbrel::test::FtpServer server({.root = served.path()});
  const std::string secret = "Wr0ng-Pa55";
  const std::string file = program.dir().WriteFile("a-file", "x");
  const int deadPort = nimbrel::test::UnusedPort();
  program.WriteConfiguration(
      nimbrel::test::FtpPartition("unreachable", program.path() + "/u", deadPort) + ", " +
      R"({"NAME": "wrong", "PROTOCOL": {"TRANSPORT": "ftp", "APPLIED": "folders"}, "LOCAL_PATH": ")" +
      program.path() + R"(/w", "CONNECTION": {"URL": "127.0.0.1", "LOGIN": "user", "PASSWORD": ")" + secret +
      R"(", "PORT": )" + std::to_string(server.port()) + "}}, " + FsPartition("file", file));
  CTarnwellDlg window;
  testing::internal::CaptureStderr();
  window.OnInitDialog();
  const std::string err = testing::internal::GetCapturedStderr();

  const std::string lines[] = {
      "Partition 1 \"unreachable\" is left out: the FTP server 127.0.0.1:" + std::to_string(deadPort) +
          " cannot be reached.",
      "Partition 2 \"wrong\" is left out: the FTP server 127.0.0.1:" + std::to_string(server.port()) +
          " refused the login of user \"user\".",
      "Partition 3 \"file\" is left out: LOCAL_PATH \"" + file + "\" is not a folder."};
  std::map<std::string, std::string> logs;  // the file name's end to the text
  for (const auto& entry : fs::directory_iterator(program.path() + "/Log")) {
    const std::string name = entry.path().filename().string();
    logs[name.substr(name.find('_') + 1)] = ReadFile(entry.path().string());
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_NE(err.find(lines[i] + "\n"), std::string::npos) << err;
    const std::string log = logs["partition-" + std::to_string(i + 1) + ".log.txt"];
    EXPECT_NE(log.find("] " + lines[i] + "\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(secret), std::string::npos);
  }
  EXPECT_EQ(logs.size(), 3u);
  EXPECT_EQ(err.find(secret), std::string::npos);
  EXPECT_TRUE(window.statusText().contains(QStringLiteral("   Неактивно\r\n   Задано подключений: 0\r\n")))
      << window.statusText().toStdString();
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

// A logout sends SIGTERM (a closed terminal SIGHUP): the real program ends
// as "Выход из программы" does, with status 0, and the file managers'
// actions it registered at its start are gone with it.
TEST(AppTest, SigtermAndSighupEndTheProgramAsExitDoesActionsIncluded) {
  for (int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    nimbrel::test::TempDir data("app-signal-data");
    nimbrel::test::TempDir runtime("app-signal-runtime");
    fs::permissions(runtime.path(), fs::perms::owner_all);
    nimbrel::test::Child program(
        {NIMBREL_PROGRAM_PATH},
        {.environment = {"XDG_DATA_HOME=" + data.path(), "XDG_RUNTIME_DIR=" + runtime.path(),
                         "QT_QPA_PLATFORM=offscreen", "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY=",
                         "LSAN_OPTIONS=suppressions=" NIMBREL_LSAN_SUPPRESSIONS}});
    // Up once its command socket listens (after the window and the actions).
    bool up = false;
    for (int i = 0; i < 600 && !up; ++i) {
      up = fs::exists(runtime.path() + "/nimbrel-command");
      if (!up) ::usleep(100 * 1000);
    }
    ASSERT_TRUE(up);
    for (const fs::path& file : extension::ActionFiles())
      EXPECT_TRUE(fs::exists(fs::path(data.path()) / file)) << file;
    program.Kill(signal);
    const nimbrel::test::ChildResult result = nimbrel::test::Finish(program);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    for (const fs::path& file : extension::ActionFiles())
      EXPECT_FALSE(fs::exists(fs::path(data.path()) / file)) << file;
    EXPECT_FALSE(fs::exists(runtime.path() + "/nimbrel-command"));
  }
}

}  // namespace

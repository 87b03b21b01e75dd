// nimbrel-inspect start CONFIG
//
// Runs the program's Start command without a window. CONFIG stands for the
// configuration beside the executable: its folder plays the executable's
// folder ("Naming", "ICO" and "Log" are found beside it). Run from /usr/bin
// on the user's own configuration (~/.config/nimbrel/nimbrel_cfg.json), the
// installed program's folders hold: the logs go to ~/.local/state/nimbrel/Log.
// Standard output, in UTF-8, one item per line:
//
//   <diagnostic lines of the system, as they are written>
//   balloon<TAB>TEXT      one per balloon
//   status<TAB>TEXT       one per redraw of the status text
//   counters<TAB>TEXT     one per redraw of the counters label ("[ 0, 1 ]")
//   info<TAB>PATH         the file information dialog would open for PATH
//   notice<TAB>TEXT       the metadata notice would show
//   started               Start has finished for every partition
//   reply<TAB>N           the reply of a send or sendfolder command (0: no
//                         such path, 1: otherwise)
//
// TEXT is escaped as in `config` ("\\", "\r", "\n", "\t", "\xNN"). Then
// commands are read from standard input, one per line: update, stop,
// start, exit, and the file-manager commands send PATH (upload the file if
// it is not in sync) and sendfolder PATH (every file below the folder that is
// not in sync); after each, the line "done COMMAND". End of input, SIGINT or
// SIGTERM runs the stop-all routine and ends with status 0. Exit status 1
// with a one-line error when CONFIG is missing; a configuration that cannot
// be loaded leaves Start inert, as in the program.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "app/sync_commands.h"
#include "command.h"
#include "escape.h"
#include "program_folder.h"
#include "notifications/notifications.h"
#include "platform/win32/module.h"
#include "platform/win32/process.h"
#include "platform/win32/strings.h"
#include "provider/callbacks.h"
#include "shellchannel/shell_command.h"

namespace {

// Output lines come from the command loop, the platform's callback threads
// and the signal thread; one lock keeps each line whole.
std::mutex gOutputMutex;

void PrintLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(gOutputMutex);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class ConsoleStatusTarget : public NotificationSink {
 public:
  explicit ConsoleStatusTarget(const SyncCommands& commands) : commands_(commands) {}
  bool showBalloon(const std::u16string&, const std::u16string& text) override {
    PrintLine("balloon\t" + EscapeLine(text));
    return true;
  }
  void setCountersText(const std::u16string& text) override {
    PrintLine("counters\t" + EscapeLine(text));
  }
  void setStatusText(const std::u16string& text) override {
    PrintLine("status\t" + EscapeLine(text));
  }
  const AppSettings& settings() const override { return commands_.settings(); }

 private:
  const SyncCommands& commands_;
};

class ConsoleShellCommandUi : public ShellCommandUi {
 public:
  void showInfo(const std::u16string& path) override { PrintLine("info\t" + EscapeLine(path)); }
  void showMetadataNotice() override {
    PrintLine("notice\t" + EscapeLine(u"Вывод метаданных не реализован"));
  }
};

// A signal ends the subcommand after the stop-all routine, whatever the
// command loop is doing. Added after the program's own handler, so it runs
// first, and never returns.
BOOL StopAndExit(DWORD signal) {
  StopAllConnections(signal);
  std::lock_guard<std::mutex> lock(gOutputMutex);
  std::fflush(stdout);
  std::_Exit(0);
}

using CommandHandler = std::function<void(const std::string& argument)>;

int Run(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fprintf(stderr, "nimbrel-inspect start: missing CONFIG argument\n");
    return 1;
  }
  std::error_code ec;
  std::filesystem::path file = std::filesystem::absolute(args[0], ec);
  if (ec) file = args[0];
  if (!std::filesystem::exists(file, ec)) {
    std::fprintf(stderr, "nimbrel-inspect start: %s does not exist\n", file.c_str());
    return 1;
  }
  UseFolderOfConfiguration(file);

  bool closing = false;
  SyncCommands commands({}, [&closing] { closing = true; });
  ConsoleStatusTarget target(commands);
  ConsoleShellCommandUi ui;
  mainDialog = &target;

  if (!commands.load(platform::FromLinuxPath(file.string()))) {
    std::fprintf(stderr, "nimbrel-inspect start: the configuration was not loaded\n");
  }
  SetConsoleCtrlHandler(StopAndExit, TRUE);
  ShowInactiveStatus(u"Неактивно", commands.settings().partitions.size(), 0);

  // The extension's upload commands, through the same handler as the
  // command channel; the reply goes out before "done".
  auto sendCommand = [&](ShellCommand code, const std::string& path) {
    PrintLine("reply\t" + std::to_string(OnShellCommand(code, platform::Utf8ToWide(path), ui)));
  };
  auto start = [&](const std::string&) {
    commands.OnStart();
    PrintLine("started");
  };
  std::map<std::string, CommandHandler> table = {
      {"start", start},
      {"stop", [&](const std::string&) { commands.OnStop(); }},
      {"update", [&](const std::string&) { commands.OnUpdate(); }},
      {"exit", [&](const std::string&) { commands.OnExitProgram(); }},
      {"send", [&](const std::string& path) { sendCommand(SendFile, path); }},
      {"sendfolder", [&](const std::string& path) { sendCommand(SendFolder, path); }},
  };

  start({});
  std::string line;
  while (!closing && std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const std::size_t blank = line.find(' ');
    const std::string name = line.substr(0, blank);
    const std::string argument = blank == std::string::npos ? "" : line.substr(blank + 1);
    auto it = table.find(name);
    if (it == table.end()) {
      std::fprintf(stderr, "nimbrel-inspect start: unknown command '%s'\n", name.c_str());
    } else {
      it->second(argument);
    }
    PrintLine("done " + name);
  }
  if (!closing) StopAllConnections(0);
  std::fflush(stdout);
  mainDialog = nullptr;
  return 0;
}

const CommandRegistrar reg("start", "CONFIG", &Run);

}  // namespace

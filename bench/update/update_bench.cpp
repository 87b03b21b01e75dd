// Update against population over one tree, through the real provider over
// loopback FTP: a tree of 1 + folders + folders x files entries (11,001 by
// default: 100 folders of 109 files below one folder) is populated by a
// first start, then Update runs on it (the refresh, which takes readability
// from one listing of the server, and the start that follows it). Each step
// is timed, and the FTP commands it sent are counted from the test server's
// command log (by verb). Update must open no file on the server: a RETR in
// its commands fails the benchmark.
//
// Usage: update_bench [folders] [files per folder]. Needs root
// (pre-content events).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "config/connection.h"
#include "ftp_fixture.h"
#include "loopback_partition.h"
#include "platform/win32/module.h"
#include "platform/win32/strings.h"
#include "provider/callbacks.h"
#include "provider/refresh.h"
#include "provider/registration.h"
#include "tracking/start_connection.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The verbs of the command log since the last call, counted; the log is
// emptied.
std::map<std::string, std::size_t> TakeCommands(const std::string& log) {
  std::map<std::string, std::size_t> verbs;
  {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) ++verbs[line];
  }
  std::ofstream(log, std::ios::trunc).close();
  return verbs;
}

std::size_t Total(const std::map<std::string, std::size_t>& verbs) {
  std::size_t total = 0;
  for (const auto& [verb, count] : verbs) total += count;
  return total;
}

std::string Listed(const std::map<std::string, std::size_t>& verbs) {
  std::string text;
  for (const auto& [verb, count] : verbs) {
    text += (text.empty() ? "" : " ") + verb + " " + std::to_string(count);
  }
  return text;
}

std::size_t LocalEntries(const std::string& root) {
  std::size_t entries = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    (void)entry;
    ++entries;
  }
  return entries;
}

}  // namespace

int main(int argc, char** argv) {
  const int folders = argc > 1 ? std::atoi(argv[1]) : 100;
  const int files = argc > 2 ? std::atoi(argv[2]) : 109;
  if (::geteuid() != 0) {
    std::printf("update bench skipped: needs root\n");
    return 0;
  }
  nimbrel::test::TempDir temp("nimbrel-update-bench");
  platform::SetPlatformStateFolder(temp.Path("state"));
  platform::SetExecutablePathOverride(platform::Utf8ToWide(temp.Path("app/nimbrel")));
  SetRegistrationPauseForTests(0);
  for (int d = 0; d < folders; ++d) {
    for (int f = 0; f < files; ++f) {
      temp.WriteFile("server/tree/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt",
                     "file " + std::to_string(d) + "/" + std::to_string(f));
    }
  }
  const std::size_t entries = 1 + static_cast<std::size_t>(folders) * (1 + files);
  const std::string log = temp.Path("commands.log");
  nimbrel::test::FtpServer server({.root = temp.Path("server"), .commandLog = log});
  PartitionConfig config = nimbrel::test::LoopbackPartition(server.port(), temp.MakeDir("local"));
  config.name = u"bench";
  config.number = 1;
  config.applied = kAppliedFolders;
  Tarnwell_Connection& connection = ConnectionTable.at(createConnection(config));
  RegisterSyncRoot(connection);
  ConnectSyncRoot(connection.config.localPath, connection);
  connection.connected = true;

  TakeCommands(log);
  auto start = Clock::now();
  StartConnection(connection);
  const double population = Seconds(start);
  const auto populationCommands = TakeCommands(log);
  const std::size_t local = LocalEntries(temp.Path("local"));

  connection.stopWatching();
  start = Clock::now();
  RefreshPlaceholders(connection);
  const double refresh = Seconds(start);
  const auto refreshCommands = TakeCommands(log);
  start = Clock::now();
  StartConnection(connection);
  const double restart = Seconds(start);
  const auto restartCommands = TakeCommands(log);
  const std::size_t after = LocalEntries(temp.Path("local"));

  std::printf("tree of %zu entries (%d folders of %d files), %zu local after population, %zu after Update\n",
              entries, folders, files, local, after);
  std::printf("%-34s %8s %9s  %s\n", "step", "seconds", "commands", "by verb");
  std::printf("%-34s %8.2f %9zu  %s\n", "population (first start)", population,
              Total(populationCommands), Listed(populationCommands).c_str());
  std::printf("%-34s %8.2f %9zu  %s\n", "Update: refresh", refresh, Total(refreshCommands),
              Listed(refreshCommands).c_str());
  std::printf("%-34s %8.2f %9zu  %s\n", "Update: start after it", restart, Total(restartCommands),
              Listed(restartCommands).c_str());
  std::printf("%-34s %8.2f %9zu\n", "Update in all", refresh + restart,
              Total(refreshCommands) + Total(restartCommands));
  const bool noRetr = refreshCommands.count("RETR") == 0 && restartCommands.count("RETR") == 0;
  const bool whole = local == entries && after == entries;
  std::printf("goal (Update opens no file; every entry stays): %s\n", noRetr && whole ? "met" : "NOT met");

  StopAllConnections(0);
  ResetConnectionTableForTests();
  return noRetr && whole ? 0 : 1;
}

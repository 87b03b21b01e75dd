// Pin and Update through the real provider over loopback FTP.
//
// 1. A placeholder of a 100 MiB file is pinned (its pinned attribute set, as
//    the file manager does); the time until the watcher has had it hydrated
//    is set against curl fetching the same file from the same server, and
//    against the on-demand download a reader of the placeholder starts.
// 2. The refresh of Update over 2,000 placeholders (20 folders of 100) is
//    set against listing the same tree; a probe with a session per file
//    (the readability probe on its own) is timed for comparison.
//
// Usage: tracking_bench [MiB] [files]. Needs root (pre-content events).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/connection.h"
#include "platform/cldapi/cldapi.h"
#include "ftp_fixture.h"
#include "platform/win32/files.h"
#include "platform/win32/module.h"
#include "platform/win32/strings.h"
#include "provider/callbacks.h"
#include "provider/refresh.h"
#include "provider/registration.h"
#include "remote/ftp_session.h"
#include "remote/server_listing.h"
#include "tracking/start_connection.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void WaitFor(const std::u16string& path, bool hydrated) {
  const auto deadline = Clock::now() + std::chrono::minutes(5);
  for (;;) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        !(attributes & FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS) == hydrated) {
      return;
    }
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "the file was not %s in time\n", hydrated ? "hydrated" : "freed");
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void SetPin(const std::u16string& path, DWORD bit) {
  DWORD attributes = GetFileAttributesW(path.c_str()) & ~(FILE_ATTRIBUTE_PINNED | FILE_ATTRIBUTE_UNPINNED);
  SetFileAttributesW(path.c_str(), attributes | bit);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const int files = argc > 2 ? std::atoi(argv[2]) : 2000;
  if (::geteuid() != 0) {
    std::printf("tracking bench skipped: needs root\n");
    return 0;
  }
  nimbrel::test::TempDir temp("nimbrel-tracking-bench");
  platform::SetPlatformStateFolder(temp.Path("state"));
  platform::SetExecutablePathOverride(platform::Utf8ToWide(temp.Path("app/nimbrel")));
  SetRegistrationPauseForTests(0);
  {
    std::ofstream big(temp.MakeDir("server") + "/big.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (std::size_t i = 0; i < mib; ++i) big.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  for (int i = 0; i < files; ++i) {
    temp.WriteFile("server/tree/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt",
                   "file " + std::to_string(i));
  }
  nimbrel::test::FtpServer server({.root = temp.Path("server")});

  PartitionConfig config;
  config.name = u"bench";
  config.number = 1;
  config.transport = kTransportFtp;
  config.applied = kAppliedFolders;
  config.localPath = platform::Utf8ToWide(temp.MakeDir("local"));
  config.url = u"127.0.0.1";
  config.login = u"user";
  config.password = u"pass";
  config.port = server.port();
  Tarnwell_Connection& connection = ConnectionTable.at(createConnection(config));
  RegisterSyncRoot(connection);
  ConnectSyncRoot(connection.config.localPath, connection);
  connection.connected = true;
  StartConnection(connection);
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // 1. Pin to hydrated, against curl.
  const std::u16string big = connection.config.localPath + u"/big.bin";
  const std::string url = "ftp://user:pass@127.0.0.1:" + std::to_string(server.port()) + "/big.bin";
  const std::string bigPath = platform::WideToUtf8(big);
  std::vector<double> pin, read, curl;
  for (int run = 0; run < 3; ++run) {
    auto start = Clock::now();
    SetPin(big, FILE_ATTRIBUTE_PINNED);
    WaitFor(big, true);
    pin.push_back(Seconds(start));
    SetPin(big, FILE_ATTRIBUTE_UNPINNED);
    WaitFor(big, false);
    // The same download started by a reader instead of the watcher.
    start = Clock::now();
    if (std::system(("cat '" + bigPath + "' >/dev/null").c_str()) != 0) {
      std::fprintf(stderr, "reading the placeholder failed\n");
      return 1;
    }
    read.push_back(Seconds(start));
    SetPin(big, FILE_ATTRIBUTE_UNPINNED);
    HANDLE handle = CreateFileW(big.c_str(), 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    LARGE_INTEGER zero{}, all{};
    all.QuadPart = 0x7FFFFFFFFFFFFFFFLL;
    CfDehydratePlaceholder(handle, zero, all, CF_DEHYDRATE_FLAG_NONE, nullptr);
    CfCloseHandle(handle);
    WaitFor(big, false);
    start = Clock::now();
    if (std::system(("curl -s -o /dev/null '" + url + "'").c_str()) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    curl.push_back(Seconds(start));
  }
  std::printf("pin to hydrated, %zu MiB: %.2f s (median of 3); the same download started by a "
              "reader: %.2f s; curl of the same file: %.2f s\n",
              mib, Median(pin), Median(read), Median(curl));

  // 2. The refresh of Update over the tree, against its listing.
  std::vector<double> update, refresh, listing;
  for (int run = 0; run < 3; ++run) {
    auto start = Clock::now();
    connection.stopWatching();
    const auto refreshStart = Clock::now();
    RefreshPlaceholders(connection);
    refresh.push_back(Seconds(refreshStart));
    StartConnection(connection);
    update.push_back(Seconds(start));
    start = Clock::now();
    FtpSession session(connection.config);
    ServerListing tree;
    ListServerTree(session.connection(), tree, u"/tree/", connection.config.encoding);
    listing.push_back(Seconds(start));
    if (tree.size() != static_cast<std::size_t>(files + files / 100)) {
      std::fprintf(stderr, "listing found %zu entries\n", tree.size());
      return 1;
    }
  }
  std::size_t local = 0;
  for (const auto& entry : fs::recursive_directory_iterator(temp.Path("local/tree"))) {
    local += entry.is_regular_file();
  }
  if (local != static_cast<std::size_t>(files)) {
    std::fprintf(stderr, "the refresh left %zu of %d files\n", local, files);
    return 1;
  }
  auto start = Clock::now();
  for (const auto& entry : fs::recursive_directory_iterator(temp.Path("local/tree"))) {
    if (entry.is_regular_file()) {
      IsRemoteFileReadable(connection, platform::Utf8ToWide(entry.path().string()));
    }
  }
  const double perFile = Seconds(start);
  std::printf("update over %d files: refresh %.2f s, whole update (stop, refresh, start) %.2f s "
              "(medians of 3); listing them: %.2f s; asking for each by its listing entry (MLST or LIST): %.2f s\n",
              files, Median(refresh), Median(update), Median(listing), perFile);

  StopAllConnections(0);
  ResetConnectionTableForTests();
  return 0;
}

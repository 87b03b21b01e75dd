// Benchmark: reading a whole server tree with ListServerTree over loopback.
//
// Builds trees of folders x files in a temporary folder, serves them with the
// test FTP server (MLSD and LIST) and with a real vsftpd (LIST; when run as
// root with vsftpd installed) and reports the time per tree and per entry.
// The walk costs one listing exchange per folder and a map insertion per
// entry, so the time per entry must stay flat as the tree grows (no
// quadratic step). Goal: 10,000 files in 200 folders (100 projects of two levels) listed
// in under 5 s.
//
// Then a server far away: 220 folders (20 x 10, and their 20 parents) with
// 25 ms before every reply, listed as a partition lists them, on 1, 4 and 8
// connections at once (CONNECTION.LISTING_CONNECTIONS). Goal: 4 connections
// within 2.8 s (rclone lsf -R of the same tree, 8 listings at once).
#include <chrono>
#include <cstdio>
#include <string>

#include "ftp_fixture.h"
#include "vsftpd_fixture.h"
#include "platform/wininet/wininet.h"
#include "remote/ftp_session.h"
#include "remote/server_listing.h"

namespace {

double ListSeconds(std::uint16_t port, std::size_t& entries, const std::u16string& user = u"user",
                   const std::u16string& password = u"pass", const std::u16string& top = u"/") {
  HINTERNET internet = InternetOpenW(nullptr, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  HINTERNET connection = InternetConnectW(internet, u"127.0.0.1", port, user.c_str(), password.c_str(),
                                          INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 0);
  if (connection == nullptr) {
    std::fprintf(stderr, "bench: no connection (error %u)\n", GetLastError());
    if (internet != nullptr) InternetCloseHandle(internet);
    return -1;
  }
  ServerListing listing;
  auto start = std::chrono::steady_clock::now();
  ListServerTree(connection, listing, top, 65001);
  auto end = std::chrono::steady_clock::now();
  InternetCloseHandle(connection);
  InternetCloseHandle(internet);
  entries = listing.size();
  return std::chrono::duration<double>(end - start).count();
}

// Lists the tree as a partition does, on up to `connections` at once.
double PartitionListSeconds(std::uint16_t port, std::int32_t connections, std::size_t& entries) {
  PartitionConfig config;
  config.url = u"127.0.0.1";
  config.port = port;
  config.login = u"user";
  config.password = u"pass";
  config.localPath = u"/var/tmp/bench-listing-" + std::u16string(1, static_cast<char16_t>(u'0' + connections % 10));
  config.maxConnections = 16;
  config.listingConnections = connections;
  auto start = std::chrono::steady_clock::now();
  FtpSession session(config);
  if (!session) return -1;
  ServerListing listing;
  ListServerTree(PartitionListingConnections(session.connection(), config), listing, u"/", 65001, {},
                 session.loginFolder());
  entries = listing.size();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool FarServer() {
  nimbrel::test::TempDir root("bench-listing-far");
  for (int a = 0; a < 20; ++a)
    for (int b = 0; b < 10; ++b) {
      char name[64];
      std::snprintf(name, sizeof name, "p%02d/s%02d/file.txt", a, b);
      root.WriteFile(name, "x");
    }
  nimbrel::test::FtpServer server({.root = root.path(), .replyDelayMs = 25});
  bool met = true;
  for (std::int32_t connections : {1, 4, 8}) {
    std::size_t entries = 0;
    const double seconds = PartitionListSeconds(server.port(), connections, entries);
    std::printf("220 folders, 25 ms per reply, %d connection(s): %.2f s, %zu entries\n", connections,
                seconds, entries);
    if (entries != 20 + 200 + 200 || seconds < 0) met = false;
    if (connections == 4 && seconds > 2.8) met = false;
  }
  std::printf("goal (220 folders with 25 ms per reply within 2.8 s on 4 connections): %s\n",
              met ? "met" : "NOT met");
  return met;
}

}  // namespace

int main() {
  bool goalMet = true;
  std::printf("%-6s %8s %8s %9s %10s %12s\n", "mode", "projects", "files", "entries", "seconds",
              "us/entry");
  for (int folders : {25, 100}) {
    const int filesPerFolder = 100;
    nimbrel::test::TempDir root("bench-listing");
    for (int d = 0; d < folders; ++d) {
      char dir[64];
      std::snprintf(dir, sizeof dir, "PRJ%03d/AR", d);
      for (int f = 0; f < filesPerFolder; ++f) {
        char name[160];
        std::snprintf(name, sizeof name, "%s/PRJ%03d-AR-PLN_%03d-01.pdf", dir, d, f);
        root.WriteFile(name, "x");
      }
    }
    for (bool mlsd : {true, false}) {
      nimbrel::test::FtpServer server({.root = root.path(), .mlsd = mlsd});
      std::size_t entries = 0;
      const double seconds = ListSeconds(server.port(), entries);
      const std::size_t expected = static_cast<std::size_t>(folders) * (filesPerFolder + 2);
      std::printf("%-6s %8d %8d %9zu %10.3f %12.1f\n", mlsd ? "MLSD" : "LIST", folders,
                  folders * filesPerFolder, entries, seconds,
                  entries ? seconds * 1e6 / static_cast<double>(entries) : 0.0);
      if (seconds < 0 || entries != expected) goalMet = false;
      if (folders == 100 && seconds >= 5.0) goalMet = false;
    }
    if (nimbrel::test::VsftpdServer::Unavailable().empty()) {
      // No chroot: the tree is listed from the login folder's own name.
      nimbrel::test::VsftpdServer server({.home = root.path()});
      std::size_t entries = 0;
      const double seconds = ListSeconds(server.port(), entries, server.user(), server.password(),
                                         std::u16string(server.home().begin(), server.home().end()));
      const std::size_t expected = static_cast<std::size_t>(folders) * (filesPerFolder + 2);
      std::printf("%-6s %8d %8d %9zu %10.3f %12.1f\n", "vsftpd", folders, folders * filesPerFolder,
                  entries, seconds, entries ? seconds * 1e6 / static_cast<double>(entries) : 0.0);
      if (seconds < 0 || entries != expected) goalMet = false;
      if (folders == 100 && seconds >= 5.0) goalMet = false;
    }
  }
  std::printf("goal (10,000 files in 200 folders under 5 s, every entry listed): %s\n",
              goalMet ? "met" : "NOT met");
  if (!FarServer()) goalMet = false;
  return goalMet ? 0 : 1;
}

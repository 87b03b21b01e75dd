// Download and listing throughput of the WinINet layer over loopback FTP.
//
// 1. A 256 MiB file served by the test server is downloaded through
//    FtpOpenFileW + InternetReadFile in 4096-byte reads, and fetched by curl
//    from the same server; both are timed (connect, login and transfer) and
//    compared (goal: at least 0.9 of curl's speed).
// 2. A tree of 2,000 folders with 10 files each is listed folder by folder
//    with FtpFindFirstFileW / InternetFindNextFileW on one connection; the
//    server's command log gives the exchanges per folder.
//
// Usage: ftp_download_bench [MiB] [folders]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "download_timing.h"
#include "ftp_fixture.h"
#include "platform/win32/strings.h"
#include "platform/wininet/wininet.h"

namespace {

using bench::Clock;
using bench::Seconds;

struct Connection {
  HINTERNET internet = nullptr;
  HINTERNET connect = nullptr;
  explicit Connection(std::uint16_t port) {
    internet = InternetOpenW(nullptr, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    connect = InternetConnectW(internet, u"127.0.0.1", port, u"user", u"pass",
                               INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 0);
    if (connect == nullptr) {
      std::fprintf(stderr, "connect failed: %u\n", GetLastError());
      std::exit(1);
    }
  }
  ~Connection() {
    InternetCloseHandle(connect);
    InternetCloseHandle(internet);
  }
};

// One search per folder, closed before its subfolders are listed.
void Walk(HINTERNET connect, const std::u16string& dir, std::size_t* folders,
          std::size_t* entries) {
  WIN32_FIND_DATAW data;
  std::u16string pattern = dir + u"*";
  ++*folders;
  HINTERNET find = FtpFindFirstFileW(connect, pattern.c_str(), &data, INTERNET_FLAG_RESYNCHRONIZE, 0);
  if (find == nullptr) return;
  std::vector<std::u16string> subdirs;
  do {
    ++*entries;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) subdirs.push_back(dir + data.cFileName + u"/");
  } while (InternetFindNextFileW(find, &data));
  InternetCloseHandle(find);
  for (const auto& sub : subdirs) Walk(connect, sub, folders, entries);
}

std::map<std::string, int> CountCommands(const std::string& path) {
  std::map<std::string, int> counts;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) ++counts[line];
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int folderCount = argc > 2 ? std::atoi(argv[2]) : 2000;

  // --- download
  {
    nimbrel::test::TempDir dir("ftp-bench");
    const std::uint64_t size = mib << 20;
    bench::WriteBigFile(dir.Path("big.bin"), size);
    nimbrel::test::FtpServer server({.root = dir.path()});
    // Warm the page cache and both paths once, then alternate.
    bench::LayerDownload(server.port(), size);
    bench::CurlDownload(server.port());
    std::vector<double> layer, curl;
    for (int round = 0; round < 3; ++round) {
      layer.push_back(bench::LayerDownload(server.port(), size));
      curl.push_back(bench::CurlDownload(server.port()));
    }
    std::sort(layer.begin(), layer.end());
    std::sort(curl.begin(), curl.end());
    double layerRate = static_cast<double>(mib) / layer[1];  // median of three
    double curlRate = static_cast<double>(mib) / curl[1];
    std::printf("download %llu MiB, 4096-byte InternetReadFile: %.1f MiB/s (%.2f s)\n",
                (unsigned long long)mib, layerRate, layer[1]);
    std::printf("download %llu MiB, curl:                       %.1f MiB/s (%.2f s)\n",
                (unsigned long long)mib, curlRate, curl[1]);
    std::printf("ratio layer/curl: %.2f (goal >= 0.90) %s\n", layerRate / curlRate,
                layerRate / curlRate >= 0.9 ? "OK" : "BELOW GOAL");
  }

  // --- listing
  {
    nimbrel::test::TempDir dir("ftp-bench");
    for (int f = 0; f < folderCount; ++f) {
      char name[32];
      std::snprintf(name, sizeof name, "d%04d", f);
      dir.MakeDir(name);
      for (int i = 0; i < 10; ++i) {
        std::ofstream(dir.Path(std::string(name) + "/file" + std::to_string(i) + ".txt")) << i;
      }
    }
    std::string log = dir.path() + ".commands";
    for (bool mlsd : {true, false}) {
      std::remove(log.c_str());
      nimbrel::test::FtpServer server({.root = dir.path(), .mlsd = mlsd, .commandLog = log});
      Connection c(server.port());
      std::size_t folders = 0, entries = 0;
      auto start = Clock::now();
      Walk(c.connect, u"/", &folders, &entries);
      double s = Seconds(start);
      std::printf("listing (%s) %zu folders, %zu entries: %.2f s (%.2f ms per folder)\n",
                  mlsd ? "MLSD" : "LIST", folders, entries, s,
                  1000.0 * s / static_cast<double>(folders));
      // Let the server write its log before it stops.
      InternetCloseHandle(c.connect);
      c.connect = nullptr;
      usleep(200000);
      auto counts = CountCommands(log);
      int listings = counts["MLSD"] + counts["LIST"];
      int passive = counts["EPSV"] + counts["PASV"];
      std::printf("  exchanges per folder: %.2f listing commands, %.2f data connections "
                  "(MLSD %d, LIST %d, EPSV %d, PASV %d, MLST %d)\n",
                  static_cast<double>(listings) / static_cast<double>(folders),
                  static_cast<double>(passive) / static_cast<double>(folders), counts["MLSD"],
                  counts["LIST"], counts["EPSV"], counts["PASV"], counts["MLST"]);
    }
    std::remove(log.c_str());
  }
  return 0;
}

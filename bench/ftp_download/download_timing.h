// The timed whole-file download of the FTP benchmarks: through the WinINet
// layer in 4096-byte reads (plain or, with TLS options, explicit TLS), and
// by curl from the same server, plus the file they fetch.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/wininet/wininet.h"

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] inline void Fail(const char* what, unsigned error) {
  std::fprintf(stderr, "%s failed: %u\n", what, error);
  std::exit(1);
}

// Seconds for one whole download of /big.bin through the layer (connect,
// login and transfer); checks the byte count. `tls`: explicit TLS with
// these options.
inline double LayerDownload(std::uint16_t port, std::uint64_t expected,
                            const FTP_TLS_OPTIONS* tls = nullptr) {
  const auto start = Clock::now();
  HINTERNET internet = InternetOpenW(nullptr, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  if (tls != nullptr && !FtpSetTlsOptionsW(internet, tls)) Fail("FtpSetTlsOptionsW", GetLastError());
  HINTERNET connect = InternetConnectW(internet, u"127.0.0.1", port, u"user", u"pass",
                                       INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 0);
  if (connect == nullptr) Fail("InternetConnectW", GetLastError());
  HINTERNET file = FtpOpenFileW(connect, u"/big.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
  if (file == nullptr) Fail("FtpOpenFileW", GetLastError());
  char buffer[4096];
  std::uint64_t total = 0;
  for (;;) {
    DWORD n = 0;
    if (!InternetReadFile(file, buffer, sizeof buffer, &n)) Fail("InternetReadFile", GetLastError());
    if (n == 0) break;
    total += n;
  }
  InternetCloseHandle(file);
  InternetCloseHandle(connect);
  InternetCloseHandle(internet);
  const double s = Seconds(start);
  if (total != expected) Fail("the download (short)", static_cast<unsigned>(total));
  return s;
}

// Seconds for curl to fetch /big.bin into /dev/null, with `options` before
// the address (e.g. --ssl-reqd).
inline double CurlDownload(std::uint16_t port, std::vector<std::string> options = {}) {
  std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("ftp://user:pass@127.0.0.1:" + std::to_string(port) + "/big.bin");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) Fail("running curl", 0);
  int status = 0;
  waitpid(pid, &status, 0);
  const double s = Seconds(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("curl", WEXITSTATUS(status));
  return s;
}

inline void WriteBigFile(const std::string& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

}  // namespace bench

// Download throughput of the WinINet layer over explicit TLS (AUTH TLS,
// PROT P, the data connection resuming the control connection's session)
// against curl --ssl-reqd on the same test server in the same run.
//
// A file of the given size (default 256 MiB) served by the test server with
// TLS (pyftpdlib over pyOpenSSL, a test CA made at its start) is
// downloaded through FtpOpenFileW + InternetReadFile in 4096-byte reads,
// and fetched by curl trusting the same CA; the two alternate, three rounds
// after a warm-up, and the medians (connect, handshake, login and transfer)
// are printed side by side with their ratio (goal: at least 0.9 of curl's
// speed). The server encrypts in Python on one core, so both clients are
// usually bound by it; the ratio is what counts.
//
// Usage: ftps_bench [MiB]
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ftp_fixture.h"
#include "platform/win32/strings.h"
#include "platform/wininet/wininet.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void Fail(const char* what, unsigned error) {
  std::fprintf(stderr, "%s failed: %u\n", what, error);
  std::exit(1);
}

// Seconds for one whole download through the layer; checks the byte count.
double LayerDownload(std::uint16_t port, const std::string& caFile, std::uint64_t expected) {
  const auto start = Clock::now();
  HINTERNET internet = InternetOpenW(nullptr, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  const std::u16string ca = platform::Utf8ToWide(caFile);
  const FTP_TLS_OPTIONS options{TRUE, ca.c_str(), nullptr};
  if (!FtpSetTlsOptionsW(internet, &options)) Fail("FtpSetTlsOptionsW", GetLastError());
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

double CurlDownload(std::uint16_t port, const std::string& caFile) {
  const std::string url = "ftp://user:pass@127.0.0.1:" + std::to_string(port) + "/big.bin";
  std::vector<std::string> args = {"curl", "-s", "--ssl-reqd", "--cacert", caFile,
                                   "-o", "/dev/null", url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
    Fail("running curl", 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double s = Seconds(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("curl", WEXITSTATUS(status));
  return s;
}

void WriteBigFile(const std::string& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  nimbrel::test::TempDir dir("ftps-bench");
  nimbrel::test::TempDir tls("ftps-bench-ca");
  const std::uint64_t size = mib << 20;
  WriteBigFile(dir.Path("big.bin"), size);
  nimbrel::test::FtpServerOptions options;
  options.root = dir.path();
  options.tlsDir = tls.path();
  options.tls = true;
  options.requireSessionReuse = true;
  nimbrel::test::FtpServer server(options);
  const std::string ca = tls.Path("ca.pem");
  // Warm the page cache and both paths once, then alternate.
  LayerDownload(server.port(), ca, size);
  CurlDownload(server.port(), ca);
  std::vector<double> layer, curl;
  for (int round = 0; round < 3; ++round) {
    layer.push_back(LayerDownload(server.port(), ca, size));
    curl.push_back(CurlDownload(server.port(), ca));
  }
  std::sort(layer.begin(), layer.end());
  std::sort(curl.begin(), curl.end());
  const double layerRate = static_cast<double>(mib) / layer[1];  // median of three
  const double curlRate = static_cast<double>(mib) / curl[1];
  std::printf("FTPS download %llu MiB, 4096-byte InternetReadFile: %.1f MiB/s (%.2f s)\n",
              (unsigned long long)mib, layerRate, layer[1]);
  std::printf("FTPS download %llu MiB, curl --ssl-reqd:            %.1f MiB/s (%.2f s)\n",
              (unsigned long long)mib, curlRate, curl[1]);
  std::printf("ratio layer/curl: %.2f (goal >= 0.90) %s\n", layerRate / curlRate,
              layerRate / curlRate >= 0.9 ? "OK" : "BELOW GOAL");
  return 0;
}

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
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "../ftp_download/download_timing.h"
#include "ftp_fixture.h"
#include "platform/win32/strings.h"

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  nimbrel::test::TempDir dir("ftps-bench");
  nimbrel::test::TempDir tls("ftps-bench-ca");
  const std::uint64_t size = mib << 20;
  bench::WriteBigFile(dir.Path("big.bin"), size);
  nimbrel::test::FtpServerOptions options;
  options.root = dir.path();
  options.tlsDir = tls.path();
  options.tls = true;
  options.requireSessionReuse = true;
  nimbrel::test::FtpServer server(options);
  const std::string ca = tls.Path("ca.pem");
  const std::u16string caWide = platform::Utf8ToWide(ca);
  const FTP_TLS_OPTIONS tlsOptions{TRUE, caWide.c_str(), nullptr};
  auto layerDownload = [&] { return bench::LayerDownload(server.port(), size, &tlsOptions); };
  auto curlDownload = [&] { return bench::CurlDownload(server.port(), {"--ssl-reqd", "--cacert", ca}); };
  // Warm the page cache and both paths once, then alternate.
  layerDownload();
  curlDownload();
  std::vector<double> layer, curl;
  for (int round = 0; round < 3; ++round) {
    layer.push_back(layerDownload());
    curl.push_back(curlDownload());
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

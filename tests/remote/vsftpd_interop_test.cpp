// A partition's sessions against a real vsftpd (no chroot, no MLSD, dot files
// hidden from a plain LIST, a per-address connection limit): the login
// folder is the root, links are resolved, dot files are listed, and reads
// beyond the limit wait instead of failing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ftp_fixture.h"
#include "test_util.h"
#include "loopback_partition.h"
#include "platform/win32/strings.h"
#include "remote/ftp_session.h"
#include "run_process.h"
#include "remote/server_listing.h"
#include "vsftpd_fixture.h"

namespace {

using nimbrel::test::LoopbackPartition;
using nimbrel::test::TempDir;
using nimbrel::test::VsftpdServer;

// Reads the whole server file at path. It returns "<refused N>" with the last error if the open
// fails. The loop ends on a failed read or on a zero-byte read.
std::string ReadWhole(HINTERNET connection, const std::u16string& path) {
  HINTERNET file = FtpOpenFileW(connection, path.c_str(), GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
  if (file == nullptr) return "<refused " + std::to_string(GetLastError()) + ">";
  std::string data;
  char buffer[4096];
  DWORD got = 0;
  while (InternetReadFile(file, buffer, sizeof buffer, &got) && got > 0) data.append(buffer, got);
  // A read loop that stopped with an error marks the data "<broken>". A cut-off transfer then
  // never compares equal to the full content in the tests below.
  if (GetLastError() != ERROR_SUCCESS) data += "<broken>";
  InternetCloseHandle(file);
  return data;
}

// SetUp skips every test of this fixture when VsftpdServer::Unavailable() gives a non-empty
// reason, and the reason is shown with the skip.
class VsftpdInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = VsftpdServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
};

// vsftpd has no chroot, no MLSD, and hides dot files from a plain LIST. The expected listing still
// holds .hidden and .dotdir/.inner.
TEST_F(VsftpdInterop, LoginFolderLinksAndDotFiles) {
  TempDir home("vsftpd-home");
  home.WriteFile("small.txt", "12345678901234567890");
  home.WriteFile("sub/x.txt", "x");
  home.WriteFile(".hidden", "h");
  home.WriteFile(".dotdir/.inner", "i");
  home.MakeDir("a/b");
  ASSERT_EQ(::symlink("small.txt", home.Path("link.txt").c_str()), 0);
  ASSERT_EQ(::symlink("sub", home.Path("linkdir").c_str()), 0);
  // From a/b, ".." leads back to a, which is a loop. The expected list has "/a/b/up d" with
  // nothing below it.
  ASSERT_EQ(::symlink("..", home.Path("a/b/up").c_str()), 0);
  ASSERT_EQ(::symlink(".", home.Path("self").c_str()), 0);
  // The dangling link is not listed; result.danglingLinks counts it as 1.
  ASSERT_EQ(::symlink("nothing", home.Path("dangling").c_str()), 0);
  VsftpdServer server({.home = home.path()});
  TempDir local("vsftpd-local");
  FtpSession session(LoopbackPartition(server.port(), local.path(), server.user(), server.password()));
  ASSERT_TRUE(session) << GetLastError();
  // The session's login folder is vsftpd's home, so session.Path puts each partition path below
  // it.
  EXPECT_EQ(platform::WideToUtf8(session.loginFolder()), server.home());

  ServerListing listing;
  const ServerListingResult result =
      ListServerTree(session.connection(), listing, u"/", 65001, {}, session.loginFolder());
  // Each key becomes "name d" or "name f size", the same form as expected, in the order the
  // listing yields its keys.
  std::vector<std::string> got;
  for (const auto& [key, entry] : listing) {
    const bool directory = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    got.push_back(platform::WideToUtf8(key) +
                  (directory ? " d" : " f " + std::to_string(entry.nFileSizeLow)));
  }
  const std::vector<std::string> expected = {
      "/.dotdir d", "/.dotdir/.inner f 1", "/.hidden f 1", "/a d", "/a/b d", "/a/b/up d",
      "/link.txt f 20", "/linkdir d", "/linkdir/x.txt f 1", "/self d", "/small.txt f 20",
      "/sub d", "/sub/x.txt f 1"};
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(result.complete);
  EXPECT_EQ(result.danglingLinks, 1u);
  // Reads through the links get the targets' content: 20 bytes for link.txt and "x" for
  // linkdir/x.txt.
  EXPECT_EQ(ReadWhole(session.connection(), session.Path(u"/link.txt")), "12345678901234567890");
  EXPECT_EQ(ReadWhole(session.connection(), session.Path(u"/linkdir/x.txt")), "x");
}

// A name with a line feed beside a decoy named as its first line: vsftpd's
// LIST cannot delimit it, so it is left out with a note, and the decoy
// stays itself.
TEST_F(VsftpdInterop, ANameWithALineFeedIsLeftOutNeverConfused) {
  TempDir home("vsftpd-lf");
  home.WriteFile("fm-cli/line\nbreak.txt", std::string(52, 'b'));
  home.WriteFile("fm-cli/line", std::string(34, 'd'));
  VsftpdServer server({.home = home.path()});
  TempDir local("vsftpd-lf-local");
  FtpSession session(LoopbackPartition(server.port(), local.path(), server.user(), server.password()));
  ASSERT_TRUE(session) << GetLastError();
  ServerListing listing;
  const ServerListingResult result =
      ListServerTree(session.connection(), listing, u"/", 65001, {}, session.loginFolder());
  std::vector<std::string> got;
  for (const auto& [key, entry] : listing) {
    // Only the size is appended here, so the folder shows as "/fm-cli 0".
    got.push_back(platform::WideToUtf8(key) + " " + std::to_string(entry.nFileSizeLow));
  }
  // The name with the line feed is absent, and the decoy keeps its own 34-byte size.
  EXPECT_EQ(got, (std::vector<std::string>{"/fm-cli 0", "/fm-cli/line 34"}));
  EXPECT_EQ(result.leftOut, 1u);
  ASSERT_EQ(result.notes.size(), 1u);
  EXPECT_EQ(NoteDiagnosticLine(result.notes[0]).rfind("Left out the server entry /fm-cli/line", 0), 0u)
      << NoteDiagnosticLine(result.notes[0]);
  // Reading the decoy gives its own 34 'd' bytes and never the 52 'b' bytes of the other file.
  EXPECT_EQ(ReadWhole(session.connection(), session.Path(u"/fm-cli/line")), std::string(34, 'd'));
}

TEST_F(VsftpdInterop, ReadsBeyondTheConnectionLimitWait) {
  TempDir home("vsftpd-limit");
  std::string content;
  // Each file is 20000 × 16 = 320000 bytes, so each read takes a data connection for a while.
  for (int i = 0; i < 20000; ++i) content += "0123456789abcdef";
  for (int i = 0; i < 8; ++i) home.WriteFile("f" + std::to_string(i) + ".bin", content);
  // vsftpd takes two connections per address, but eight readers start at once. Sessions beyond the
  // limit must wait rather than fail.
  VsftpdServer server({.home = home.path(), .maxPerIp = 2});
  TempDir local("vsftpd-limit-local");
  const PartitionConfig config = LoopbackPartition(server.port(), local.path(), server.user(), server.password());  // 4 connections at once
  std::atomic<int> good{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value, so reader i reads f<i>.bin.
    readers.emplace_back([&, i] {
      FtpSession session(config);
      if (!session) return;
      // good counts only complete, matching reads, because a refused or broken read carries a
      // marker. 8 means no reader failed.
      if (ReadWhole(session.connection(),
                    session.Path(u"/f" + platform::Utf8ToWide(std::to_string(i)) + u".bin")) ==
          content) {
        ++good;
      }
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(good.load(), 8);
}

// A partition with CONNECTION.TLS 1 against vsftpd demanding TLS for the
// login and the data, and session reuse on every data connection (vsftpd's
// require_ssl_reuse): listing, download and upload, all through FtpSession.
TEST_F(VsftpdInterop, FilesOverTlsWithSessionReuse) {
  TempDir certificates("vsftpd-tls");
  // The fixture's Python script writes the server and CA certificates into the temporary folder. A
  // non-zero status stops the test and shows its error output.
  const nimbrel::test::ProcessResult made = nimbrel::test::RunProcess(
      "/usr/bin/python3",
      {nimbrel::test::FtpServerScript(), "--make-certificates", "--tls-dir", certificates.path()});
  ASSERT_EQ(made.status, 0) << made.err;
  TempDir home("vsftpd-tls-home");
  home.WriteFile("a.txt", "over tls");
  home.WriteFile("sub/b.txt", "b");
  // Transfers at 1.5 MB/s, as over a real network: the client's socket
  // buffer fills long before a file of several MiB is sent.
  VsftpdServer server(
      {.home = home.path(), .tlsCertificate = certificates.Path("server.pem"), .maxRate = 1500 * 1000});
  TempDir local("vsftpd-tls-local");
  PartitionConfig config =
      LoopbackPartition(server.port(), local.path(), server.user(), server.password());
  {
    // Plain FTP is refused: vsftpd wants TLS before the login.
    FtpSession plain(config);
    // Without TLS, vsftpd refuses the login, so the session is false.
    EXPECT_FALSE(plain);
  }
  // tls = 1 turns on TLS, and caFile names the ca.pem the script made, against which the server's
  // certificate is checked.
  config.tls = 1;
  config.caFile = platform::Utf8ToWide(certificates.Path("ca.pem"));
  FtpSession session(config);
  ASSERT_TRUE(session) << GetLastError();
  ServerListing listing;
  const ServerListingResult result =
      ListServerTree(session.connection(), listing, u"/", 65001, {}, session.loginFolder());
  EXPECT_TRUE(result.complete);
  // Three entries: /a.txt, /sub and /sub/b.txt.
  EXPECT_EQ(listing.size(), 3u);
  EXPECT_EQ(ReadWhole(session.connection(), session.Path(u"/a.txt")), "over tls");
  const std::string upload = local.WriteFile("up.txt", "uploaded over tls");
  EXPECT_TRUE(FtpPutFileW(session.connection(), platform::Utf8ToWide(upload).c_str(),
                          session.Path(u"/up.txt").c_str(), FTP_TRANSFER_TYPE_BINARY, 0))
      << GetLastError();
  EXPECT_EQ(ReadWhole(session.connection(), session.Path(u"/up.txt")), "uploaded over tls");

  // 3 × 1024 × 1024 = 3145728 bytes take about two seconds at the server's rate. The bytes come
  // from (i × 7919) >> 5, so for i = 1 the byte is 247; the pattern does not repeat in short runs,
  // so a misplaced block would not compare equal.
  std::string big(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  const std::string bigFile = local.WriteFile("big-up.bin", big);
  EXPECT_TRUE(FtpPutFileW(session.connection(), platform::Utf8ToWide(bigFile).c_str(),
                          session.Path(u"/big-up.bin").c_str(), FTP_TRANSFER_TYPE_BINARY, 0))
      << GetLastError();
  // EXPECT_TRUE of == prints only the expression on failure, not two 3 MiB strings.
  EXPECT_TRUE(nimbrel::test::ReadFile(home.Path("big-up.bin")) == big);
}

}  // namespace

// The WinINet calls against a real FTP server (pyftpdlib on loopback).
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <chrono>
#include <memory>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ftp_fixture.h"
#include "platform/win32/strings.h"
#include "platform/wininet/ftp_listing.h"
#include "platform/wininet/ftp_timeouts.h"
#include "platform/wininet/wininet.h"
#include "test_util.h"
#include "wininet_test_util.h"

namespace {

using nimbrel::test::FtpServer;
using nimbrel::test::FtpServerOptions;
using nimbrel::test::TempDir;
using nimbrel::test::Download;
using nimbrel::test::LastResponse;
using nimbrel::test::Listed;
using nimbrel::test::ReadAll;
using nimbrel::test::Pattern;
using nimbrel::test::Session;

namespace fs = std::filesystem;

using nimbrel::test::ReadFile;


// Stamps both access and modification time with the same value. AT_SYMLINK_NOFOLLOW stamps a link
// itself rather than its target. The ASSERT only returns from this helper, so a failed stamp marks
// the test failed but lets the caller go on.
void SetMtime(const std::string& path, std::int64_t unixSeconds) {
  // In utimensat the first entry is the access time and the second the modification time.
  timespec times[2] = {{unixSeconds, 0}, {unixSeconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// 2021-03-04 05:06:07 UTC.
constexpr std::int64_t kMtime = 1614834367;

// Fixture run twice, once with a server that offers MLSD (parameter true) and once with LIST only,
// so every TEST_P checks the same expectations through both listing paths. Each test gets a fresh
// tree and a fresh server.
class WinInetServer : public ::testing::TestWithParam<bool> {
 protected:
  // The tree covers the names that listings get wrong most easily: one with an inner space, one
  // with a leading space, a nested folder and an empty folder.
  void SetUp() override {
    dir_.WriteFile("a.txt", "0123456789");
    dir_.WriteFile("with space.txt", "s");
    dir_.WriteFile(" leading.txt", "l");
    dir_.WriteFile("sub/b.bin", Pattern(3000));
    dir_.WriteFile("sub/deeper/c.txt", "c");
    dir_.MakeDir("empty");
    // Every file is written before any time is set, because writing a file changes its folder's
    // time. The folders "sub/deeper", "sub" and "empty" therefore get their stamp last, and every
    // entry ends at kMtime.
    for (const char* p : {"a.txt", "with space.txt", " leading.txt", "sub/b.bin",
                          "sub/deeper/c.txt", "sub/deeper", "sub", "empty"}) {
      SetMtime(dir_.Path(p), kMtime);
    }
    // The server starts only after the tree is complete and stamped. Its MLSD support follows the
    // test parameter.
    server_ = std::make_unique<FtpServer>(
        nimbrel::test::FtpServerOptions{.root = dir_.path(), .mlsd = GetParam()});
  }

  // server_ is declared after dir_, so it is destroyed first and stops before the folder it serves
  // goes away.
  TempDir dir_{"wininet"};
  std::unique_ptr<FtpServer> server_;
};

// The name generator gives each instance the suffix "Mlsd" or "List" instead of a bare index.
INSTANTIATE_TEST_SUITE_P(MlsdAndList, WinInetServer, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Mlsd" : "List"; });

TEST_P(WinInetServer, ConnectLeavesNoErrorAndListsNestedTree) {
  // Seeds a stale non-zero error, so the ERROR_SUCCESS checked below must have been set on the
  // connect path and not left over from earlier.
  SetLastError(1234);
  Session s(server_->port());
  ASSERT_NE(s.connect, nullptr) << s.error;
  EXPECT_EQ(s.error, ERROR_SUCCESS);

  std::map<std::u16string, Listed> tree;
  ASSERT_TRUE(nimbrel::test::ListTree(s.connect, u"/", &tree));
  // MLSD gives the exact time, LIST of an old file only the day.
  const std::uint64_t t = GetParam() ? platform::UnixToTicks(kMtime)
                                     : platform::UnixToTicks(1614816000);  // 2021-03-04 00:00
  const std::map<std::u16string, Listed> expected = {
      {u"/a.txt", {false, 10, t}},        {u"/with space.txt", {false, 1, t}},
      {u"/ leading.txt", {false, 1, t}},  {u"/sub", {true, 0, t}},
      {u"/sub/b.bin", {false, 3000, t}},  {u"/sub/deeper", {true, 0, t}},
      {u"/sub/deeper/c.txt", {false, 1, t}}, {u"/empty", {true, 0, t}},
  };
  // The counts are compared first, so an extra entry fails here even though the loop below only
  // looks up the expected paths.
  ASSERT_EQ(tree.size(), expected.size());
  for (const auto& [path, want] : expected) {
    SCOPED_TRACE(platform::WideToUtf8(path));
    ASSERT_EQ(tree.count(path), 1u);
    EXPECT_EQ(tree[path].directory, want.directory);
    // Only file sizes are compared; a folder's listed size depends on the server.
    if (!want.directory) {
      EXPECT_EQ(tree[path].size, want.size);
    }
    EXPECT_EQ(tree[path].modified, want.modified);
  }

  // An empty directory: no handle, ERROR_NO_MORE_FILES.
  WIN32_FIND_DATAW data;
  // An empty folder gives no handle at all, not a handle with zero entries.
  EXPECT_EQ(FtpFindFirstFileW(s.connect, u"/empty/*", &data, INTERNET_FLAG_RESYNCHRONIZE, 0),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  // A pattern selects.
  HINTERNET find = FtpFindFirstFileW(s.connect, u"/sub/*.bin", &data, 0, 0);
  ASSERT_NE(find, nullptr);
  EXPECT_EQ(std::u16string(data.cFileName), u"b.bin");
  EXPECT_FALSE(InternetFindNextFileW(find, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(InternetCloseHandle(find));
}

// A path without wildcards is an existence test. It yields at most one entry, named by the last
// component. A folder is reported as itself, not as its contents.
TEST_P(WinInetServer, ExistenceTestFindsOneEntryOrNone) {
  Session s(server_->port());
  ASSERT_NE(s.connect, nullptr);
  struct Case {
    const char16_t* path;
    bool exists;
    bool directory;
    std::uint64_t size;
    const char16_t* name;
  };
  const Case cases[] = {
      {u"/a.txt", true, false, 10, u"a.txt"},
      {u"/sub/b.bin", true, false, 3000, u"b.bin"},
      {u"/sub/deeper", true, true, 0, u"deeper"},
      {u"/with space.txt", true, false, 1, u"with space.txt"},
      {u"/missing.txt", false, false, 0, nullptr},
      {u"/sub/missing/x.txt", false, false, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.path));
    WIN32_FIND_DATAW data;
    HINTERNET find = FtpFindFirstFileW(s.connect, c.path, &data, INTERNET_FLAG_RESYNCHRONIZE, 0);
    if (!c.exists) {
      EXPECT_EQ(find, nullptr);
      // A missing file and a missing parent folder ("/sub/missing/x.txt") both give
      // ERROR_FILE_NOT_FOUND.
      EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
      continue;
    }
    ASSERT_NE(find, nullptr);
    EXPECT_EQ(std::u16string(data.cFileName), c.name);
    EXPECT_EQ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, c.directory);
    if (!c.directory) {
      EXPECT_EQ(data.nFileSizeLow, c.size);
    }
    // Exactly one entry: the next call already reports the end.
    EXPECT_FALSE(InternetFindNextFileW(find, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    InternetCloseHandle(find);
  }
}

TEST_P(WinInetServer, DownloadsInBlocks) {
  dir_.WriteFile("zero.bin", "");
  const std::string tenK = Pattern(10000);
  dir_.WriteFile("ten.bin", tenK);
  const std::string big = Pattern(3 * 1024 * 1024 + 17);
  dir_.WriteFile("big.bin", big);
  Session s(server_->port());
  ASSERT_NE(s.connect, nullptr);

  // 10,000 bytes in 4096-byte reads: 4096, 4096, 1808, then 0 for ever.
  HINTERNET file = FtpOpenFileW(s.connect, u"/ten.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
  ASSERT_NE(file, nullptr);
  std::string got;
  std::vector<DWORD> sizes;
  char buffer[4096];
  for (int i = 0; i < 5; ++i) {
    // Preset to a value no read returns, so a call that left n untouched would show up in the
    // recorded sizes.
    DWORD n = 12345;
    ASSERT_TRUE(InternetReadFile(file, buffer, sizeof buffer, &n)) << GetLastError();
    // A read may return less than asked before the end; only the sum and
    // the final zero are the contract. Collect the non-zero ones.
    if (n > 0) got.append(buffer, n);
    sizes.push_back(n);
  }
  EXPECT_EQ(got, tenK);
  EXPECT_EQ(sizes, (std::vector<DWORD>{4096, 4096, 1808, 0, 0}));
  EXPECT_TRUE(InternetCloseHandle(file));

  // A zero-byte file is a successful download of nothing, not an error.
  Download zero = ReadAll(s.connect, u"/zero.bin");
  EXPECT_TRUE(zero.ok) << zero.error;
  EXPECT_EQ(zero.data, "");
  Download whole = ReadAll(s.connect, u"/big.bin");
  ASSERT_TRUE(whole.ok) << whole.error;
  EXPECT_TRUE(whole.data == big);
  // The 3 MiB + 17 file read again with 1000000 as ReadAll's third argument must give the same
  // bytes.
  Download odd = ReadAll(s.connect, u"/big.bin", 1000000);
  EXPECT_TRUE(odd.data == big);

  Download missing = ReadAll(s.connect, u"/nope.bin");
  EXPECT_FALSE(missing.ok);
  // A refused RETR reports ERROR_INTERNET_EXTENDED_ERROR, and the server's 550 line is kept for
  // LastResponse.
  EXPECT_EQ(missing.error, ERROR_INTERNET_EXTENDED_ERROR);
  EXPECT_EQ(LastResponse().substr(0, 3), "550");
  // The connection is still usable after the refusal.
  EXPECT_TRUE(ReadAll(s.connect, u"/a.txt").ok);
}

TEST_P(WinInetServer, UploadRenameDeleteAndDirectories) {
  TempDir local("wininet-local");
  const std::string content = Pattern(700000);
  std::string localFile = local.WriteFile("up.bin", content);
  Session s(server_->port());
  ASSERT_NE(s.connect, nullptr);

  EXPECT_TRUE(FtpCreateDirectoryW(s.connect, u"/new"));
  EXPECT_FALSE(FtpCreateDirectoryW(s.connect, u"/new"));  // exists already
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
  // Local paths may come with "\" separators.
  std::u16string wideLocal = platform::Utf8ToWide(localFile);
  // Turns every "/" of the local path into "\".
  for (auto& c : wideLocal) c = c == u'/' ? u'\\' : c;
  ASSERT_TRUE(FtpPutFileW(s.connect, wideLocal.c_str(), u"/new/up.bin", FTP_TRANSFER_TYPE_BINARY, 0))
      << GetLastError();
  EXPECT_TRUE(ReadFile(dir_.Path("new/up.bin")) == content);
  EXPECT_TRUE(ReadAll(s.connect, u"/new/up.bin").data == content);
  // A second upload replaces the file.
  local.WriteFile("up.bin", "short");
  // The second content is far shorter than the first 700000 bytes. An exact "short" proves the
  // file was truncated, not overwritten in place with the old tail left behind.
  ASSERT_TRUE(FtpPutFileW(s.connect, wideLocal.c_str(), u"/new/up.bin", FTP_TRANSFER_TYPE_BINARY, 0));
  EXPECT_EQ(ReadFile(dir_.Path("new/up.bin")), "short");
  // A missing local file fails before anything is stored.
  EXPECT_FALSE(FtpPutFileW(s.connect, u"/var/tmp/no/such/file", u"/new/x.bin", FTP_TRANSFER_TYPE_BINARY, 0));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(fs::exists(dir_.Path("new/x.bin")));
  // A named pipe (nobody writing to it) is refused at once: opening it for
  // reading must not wait for a writer.
  const std::string fifo = local.Path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(FtpPutFileW(s.connect, platform::Utf8ToWide(fifo).c_str(), u"/new/pipe",
                           FTP_TRANSFER_TYPE_BINARY, 0));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(fs::exists(dir_.Path("new/pipe")));
  // A symbolic link named as the local file is never followed.
  const std::string link = local.Path("link");
  fs::create_symlink(localFile, link);
  EXPECT_FALSE(FtpPutFileW(s.connect, platform::Utf8ToWide(link).c_str(), u"/new/link",
                           FTP_TRANSFER_TYPE_BINARY, 0));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(fs::exists(dir_.Path("new/link")));

  // Rename is checked on the server's disk: the new name exists and the old one is gone.
  EXPECT_TRUE(FtpRenameFileW(s.connect, u"/new/up.bin", u"/new/renamed.bin"));
  EXPECT_TRUE(fs::exists(dir_.Path("new/renamed.bin")));
  EXPECT_FALSE(fs::exists(dir_.Path("new/up.bin")));
  // The source was just renamed away, so RNFR fails with the server's reply.
  EXPECT_FALSE(FtpRenameFileW(s.connect, u"/new/up.bin", u"/new/again.bin"));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);

  // "/new" still holds renamed.bin here, so RMD is refused. It succeeds below once the file is
  // deleted.
  EXPECT_FALSE(FtpRemoveDirectoryW(s.connect, u"/new"));  // not empty
  EXPECT_TRUE(FtpDeleteFileW(s.connect, u"/new/renamed.bin"));
  EXPECT_FALSE(FtpDeleteFileW(s.connect, u"/new/renamed.bin"));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
  EXPECT_EQ(LastResponse().substr(0, 3), "550");
  EXPECT_TRUE(FtpRemoveDirectoryW(s.connect, u"/new"));
  EXPECT_FALSE(fs::exists(dir_.Path("new")));
}

TEST_P(WinInetServer, OneSearchOrTransferPerConnection) {
  // 8 MiB is far more than the up to 100 reads of 4096 bytes below (409600 bytes at most), so each
  // transfer is still running when busy() probes the connection.
  dir_.WriteFile("big.bin", Pattern(8 * 1024 * 1024));
  Session s(server_->port());
  ASSERT_NE(s.connect, nullptr);
  WIN32_FIND_DATAW data;
  // While a search or file handle is open on the connection, a listing, another open and a simple
  // command are all refused with ERROR_FTP_TRANSFER_IN_PROGRESS, and nothing is sent in between.
  auto busy = [&](const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(FtpFindFirstFileW(s.connect, u"/*", &data, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FTP_TRANSFER_IN_PROGRESS);
    EXPECT_EQ(FtpOpenFileW(s.connect, u"/a.txt", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FTP_TRANSFER_IN_PROGRESS);
    EXPECT_FALSE(FtpDeleteFileW(s.connect, u"/a.txt"));
    EXPECT_EQ(GetLastError(), ERROR_FTP_TRANSFER_IN_PROGRESS);
  };

  HINTERNET find = FtpFindFirstFileW(s.connect, u"/*", &data, 0, 0);
  ASSERT_NE(find, nullptr);
  busy("open search");
  InternetCloseHandle(find);

  // A transfer closed early (the readability probe closes at once, a reader
  // may stop half-way) leaves the connection usable.
  for (DWORD reads : {0u, 1u, 100u}) {
    HINTERNET file = FtpOpenFileW(s.connect, u"/big.bin", GENERIC_READ,
                                  INTERNET_FLAG_RELOAD | INTERNET_FLAG_NEED_FILE | FTP_TRANSFER_TYPE_BINARY, 0);
    ASSERT_NE(file, nullptr) << GetLastError();
    busy("open file");
    char buffer[4096];
    for (DWORD i = 0; i < reads; ++i) {
      DWORD n = 0;
      ASSERT_TRUE(InternetReadFile(file, buffer, sizeof buffer, &n));
    }
    EXPECT_TRUE(InternetCloseHandle(file));
    Download after = ReadAll(s.connect, u"/a.txt");
    EXPECT_TRUE(after.ok) << reads << " " << after.error;
    // No leftover of the aborted file may arrive on the next data connection.
    EXPECT_TRUE(after.data == "0123456789") << reads << ": " << after.data.size() << " bytes";
  }
}

TEST_P(WinInetServer, ClosingTheConnectionClosesItsSearchAndFile) {
  HINTERNET internet = InternetOpenW(nullptr, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  HINTERNET connect = InternetConnectW(internet, u"127.0.0.1", server_->port(), u"user", u"pass",
                                       INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 0);
  ASSERT_NE(connect, nullptr);
  HINTERNET file = FtpOpenFileW(connect, u"/sub/b.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
  ASSERT_NE(file, nullptr);
  // Closing the connection also closes every handle opened under it, so the file handle is dead
  // from here on.
  EXPECT_TRUE(InternetCloseHandle(connect));
  DWORD n = 0;
  char buffer[16];
  EXPECT_FALSE(InternetReadFile(file, buffer, sizeof buffer, &n));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The file was already closed with its connection, so closing it again fails.
  EXPECT_FALSE(InternetCloseHandle(file));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A handle that was already closed cannot be closed twice.
  EXPECT_FALSE(InternetCloseHandle(connect));
  // The wrong kind of handle is refused.
  EXPECT_EQ(FtpOpenFileW(internet, u"/a.txt", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  EXPECT_TRUE(InternetCloseHandle(internet));
}

// A carriage return never reaches the server; a line feed only reaches a
// server that ends command lines at CR LF alone (this test server), which
// takes it as part of the name; a server that would split the command at
// it (as vsftpd and proftpd read commands) never gets it.
TEST_P(WinInetServer, LineBreaksInNamesAreRefusedBeforeSending) {
  Session s(server_->port());
  ASSERT_NE(s.connect, nullptr);
  // A second server over the same tree that ends a command at a bare line feed, as some servers
  // do.
  FtpServer splitting(
      FtpServerOptions{.root = dir_.path(), .mlsd = GetParam(), .splitCommandsAtLineFeed = true});
  Session split(splitting.port());
  ASSERT_NE(split.connect, nullptr);
  TempDir local("wininet-local");
  std::u16string localFile = platform::Utf8ToWide(local.WriteFile("x", "x"));
  // Each of these would run "DELE /a.txt" if the name were split there.
  const std::u16string names[] = {u"/x\r\nDELE /a.txt", u"/x\nDELE /a.txt", u"/x\rDELE /a.txt"};
  for (const auto& [connect, splits] : {std::pair{s.connect, false}, std::pair{split.connect, true}}) {
    for (const auto& bad : names) {
      SCOPED_TRACE(std::string(splits ? "splitting server, " : "") +
                   (bad.find(u'\r') != std::u16string::npos ? "CR" : "LF"));
      // The client refuses a CR everywhere, and an LF only toward a splitting server. Toward the
      // other server an LF name goes out whole and fails only because no such file exists, so its
      // error code is left unchecked.
      const bool refused = splits || bad.find(u'\r') != std::u16string::npos;
      auto check = [&](bool ok, const char* what) {
        EXPECT_FALSE(ok) << what;
        if (refused) EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << what;
      };
      WIN32_FIND_DATAW data;
      check(FtpFindFirstFileW(connect, bad.c_str(), &data, 0, 0) != nullptr, "find");
      check(FtpOpenFileW(connect, bad.c_str(), GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0) != nullptr,
            "open");
      check(FtpCreateDirectoryW(connect, bad.c_str()), "mkd");
      check(FtpRemoveDirectoryW(connect, bad.c_str()), "rmd");
      check(FtpRenameFileW(connect, bad.c_str(), u"/y"), "rnfr");
      check(FtpDeleteFileW(connect, bad.c_str()), "dele");
      // The put and the rename's target are checked only where the client must refuse the name.
      // Elsewhere the server takes the name whole, and these calls are not expected to fail.
      if (refused) {
        check(FtpPutFileW(connect, localFile.c_str(), bad.c_str(), FTP_TRANSFER_TYPE_BINARY, 0),
              "put");
        check(FtpRenameFileW(connect, u"/sub/b.bin", bad.c_str()), "rnto");
      }
    }
  }
  // a.txt still existing shows that no "DELE /a.txt" ran on either server.
  EXPECT_TRUE(fs::exists(dir_.Path("a.txt")));
  EXPECT_TRUE(fs::exists(dir_.Path("sub/b.bin")));  // no RNFR was sent either
  // A password with a line break never reaches the server.
  Session bad(server_->port(), u"user", u"pass\r\nDELE /a.txt");
  EXPECT_EQ(bad.connect, nullptr);
  EXPECT_EQ(bad.error, ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(fs::exists(dir_.Path("a.txt")));
  // The connection is still fine.
  EXPECT_TRUE(ReadAll(s.connect, u"/a.txt").ok);
}

TEST(WinInetConnect, RefusedLoginUnreachableServerAndResponseText) {
  TempDir dir("wininet");
  // Only this password is accepted, so the wrong one below gets a real 530.
  FtpServer server({.root = dir.path(), .password = "right-secret"});

  Session refused(server.port(), u"user", u"wrong-secret");
  EXPECT_EQ(refused.connect, nullptr);
  EXPECT_EQ(refused.error, ERROR_INTERNET_LOGIN_FAILURE);
  std::string text = LastResponse();
  EXPECT_EQ(text.substr(0, 4), "530 ") << text;
  // The server's refusal must not echo the password. The word "secret" appears in both the right
  // and the wrong one.
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");

  // InternetGetLastResponseInfoW: a small buffer reports the size needed.
  DWORD code = 0, length = 3;
  char16_t small[3];
  EXPECT_FALSE(InternetGetLastResponseInfoW(&code, small, &length));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, text.size() + 1);
  EXPECT_EQ(code, 530u);

  // An unknown user and a wrong password give the same error.
  Session unknownUser(server.port(), u"nobody", u"right-secret");
  EXPECT_EQ(unknownUser.error, ERROR_INTERNET_LOGIN_FAILURE);

  // IPv4 and IPv6 names of the loopback host.
  Session byName(server.port(), u"user", u"right-secret", u"localhost");
  EXPECT_NE(byName.connect, nullptr) << byName.error;
  EXPECT_EQ(byName.error, ERROR_SUCCESS);

  // Nothing listens on this port, so the TCP connect is refused: ERROR_INTERNET_CANNOT_CONNECT,
  // not a time-out.
  std::uint16_t closedPort = nimbrel::test::UnusedPort();
  Session unreachable(closedPort);
  EXPECT_EQ(unreachable.connect, nullptr);
  EXPECT_EQ(unreachable.error, ERROR_INTERNET_CANNOT_CONNECT);
  // Names under the reserved ".invalid" domain never resolve, so this fails at name lookup, before
  // any connect.
  Session unresolved(server.port(), u"user", u"pass", u"no-such-host.invalid");
  EXPECT_EQ(unresolved.connect, nullptr);
  EXPECT_EQ(unresolved.error, ERROR_INTERNET_NAME_NOT_RESOLVED);
}

TEST(WinInetConnect, Ipv6ServerByAddress) {
  TempDir dir("wininet");
  dir.WriteFile("six.txt", "over IPv6");
  FtpServer server({.root = dir.path(), .host = "::1"});
  // A bare IPv6 literal and the bracketed form both reach the same server.
  for (const char16_t* host : {u"::1", u"[::1]"}) {
    Session s(server.port(), u"user", u"pass", host);
    ASSERT_NE(s.connect, nullptr) << s.error;
    EXPECT_EQ(ReadAll(s.connect, u"/six.txt").data, "over IPv6");
    WIN32_FIND_DATAW data;
    HINTERNET find = FtpFindFirstFileW(s.connect, u"/*", &data, 0, 0);
    ASSERT_NE(find, nullptr);
    EXPECT_EQ(std::u16string(data.cFileName), u"six.txt");
    InternetCloseHandle(find);
  }
}

TEST(WinInetConnect, ConnectionsOnThreadsSideBySide) {
  TempDir dir("wininet");
  const std::string content = Pattern(1 << 20);
  dir.WriteFile("shared.bin", content);
  FtpServer server({.root = dir.path()});
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  std::vector<std::string> responses(6);
  // Six threads, each with its own connection. Even threads log in and read three times each, so 3
  // threads × 3 reads = 9 good reads.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Odd threads fail their login; their last response stays their own.
      Session s(server.port(), u"user", t % 2 ? u"wrong" : u"pass");
      if (t % 2) {
        responses[t] = LastResponse();
        return;
      }
      for (int i = 0; i < 3; ++i) {
        if (ReadAll(s.connect, u"/shared.bin").data == content) ++good;
      }
      responses[t] = LastResponse();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 9);
  for (int t = 0; t < 6; ++t) {
    // Each thread sees its own last reply (530 after its failed login, 226 after its last
    // transfer), so the response text is kept per thread.
    EXPECT_EQ(responses[t].substr(0, 3), t % 2 ? "530" : "226") << t;
  }
}

// Several downloads at once under one shared Internet handle, as the
// provider runs them: connections open and close on many threads while the
// session's list of children changes under them.
TEST(WinInetConnect, ThreadsShareOneSession) {
  TempDir dir("wininet");
  dir.WriteFile("small.txt", "small content");
  FtpServer server({.root = dir.path()});
  HINTERNET internet = InternetOpenW(nullptr, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  ASSERT_NE(internet, nullptr);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  // 6 threads × 15 connections each = 90. A failed connect is skipped and then shows up as a
  // shortfall in the count.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        HINTERNET c = InternetConnectW(internet, u"127.0.0.1", server.port(), u"user", u"pass",
                                       INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 0);
        if (c == nullptr) continue;
        if (ReadAll(c, u"/small.txt").data == "small content") ++good;
        InternetCloseHandle(c);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 90);
  EXPECT_TRUE(InternetCloseHandle(internet));
}

// A handle closed by another thread while a call on it runs: the call ends
// or fails cleanly, later calls fail with ERROR_INVALID_HANDLE, and closing
// the session closes connections that other threads still hold.
TEST(WinInetConnect, CloseFromAnotherThreadWhileInUse) {
  TempDir dir("wininet");
  // 4 MiB read 64 bytes at a time keeps the reader busy long after the close from the main thread.
  dir.WriteFile("big.bin", Pattern(4 << 20));
  FtpServer server({.root = dir.path()});
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    HINTERNET internet = InternetOpenW(nullptr, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET c = InternetConnectW(internet, u"127.0.0.1", server.port(), u"user", u"pass",
                                   INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 0);
    ASSERT_NE(c, nullptr);
    HINTERNET file = FtpOpenFileW(c, u"/big.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
    ASSERT_NE(file, nullptr);
    // Set before each read, so the main thread closes only once the reader has reached the read
    // loop.
    std::atomic<bool> reading{false};
    DWORD endError = 0;
    std::thread reader([&] {
      char buffer[64];
      for (;;) {
        DWORD n = 0;
        reading = true;
        if (!InternetReadFile(file, buffer, sizeof buffer, &n)) {
          // Written by the reader and read only after join, which orders the two.
          endError = GetLastError();
          return;
        }
        // Reaching the end of the file would leave endError at 0 and fail the check below.
        if (n == 0) return;
      }
    });
    while (!reading) std::this_thread::yield();
    // Odd rounds close the connection, even rounds the whole session.
    EXPECT_TRUE(InternetCloseHandle(round % 2 ? c : internet));
    reader.join();
    EXPECT_EQ(endError, static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The file was closed as a child of whichever handle was closed, so closing it again fails in
    // both kinds of round.
    EXPECT_FALSE(InternetCloseHandle(file));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // On odd rounds c was closed directly; on even rounds it went with the session.
    EXPECT_FALSE(InternetCloseHandle(c));
    // Only on odd rounds is the session still open and left to close.
    if (round % 2) {
      EXPECT_TRUE(InternetCloseHandle(internet));
    }
  }
}

TEST(WinInetConnect, AnonymousLogin) {
  TempDir dir("wininet");
  dir.WriteFile("pub.txt", "public");
  FtpServer server({.root = dir.path(), .anonymous = true});
  // Null user and password ask for an anonymous login.
  Session s(server.port(), nullptr, nullptr);
  ASSERT_NE(s.connect, nullptr) << s.error;
  EXPECT_EQ(ReadAll(s.connect, u"/pub.txt").data, "public");
}

TEST(WinInetNames, Utf8ServerRoundTripsWireForm) {
  // A UTF-8 server: the caller hands UTF-8 bytes widened as ANSI characters.
  TempDir dir("wininet");
  dir.WriteFile("Папка/файл №1.txt", "данные");
  dir.WriteFile("Ёлка.txt", "x");
  FtpServer server({.root = dir.path(), .encoding = "utf8"});
  // Builds the wire form: each byte of the UTF-8 name becomes one wide character.
  auto wire = [](const char* utf8) { return platform::ToWide(utf8, CP_ACP); };
  Session s(server.port());
  ASSERT_NE(s.connect, nullptr);

  std::map<std::u16string, Listed> tree;
  ASSERT_TRUE(nimbrel::test::ListTree(s.connect, u"/", &tree));
  std::vector<std::string> names;
  for (const auto& [path, entry] : tree) {
    names.push_back(platform::FromWide(path, CP_ACP));  // back to the server's bytes
  }
  EXPECT_EQ(names, (std::vector<std::string>{"/Ёлка.txt", "/Папка", "/Папка/файл №1.txt"}));

  EXPECT_EQ(ReadAll(s.connect, wire("/Папка/файл №1.txt")).data, "данные");
  TempDir local("wininet-local");
  std::u16string localFile = platform::Utf8ToWide(local.WriteFile("в.txt", "up"));
  ASSERT_TRUE(FtpCreateDirectoryW(s.connect, wire("/Новая").c_str()));
  ASSERT_TRUE(FtpPutFileW(s.connect, localFile.c_str(), wire("/Новая/отчёт.txt").c_str(),
                          FTP_TRANSFER_TYPE_BINARY, 0));
  EXPECT_EQ(ReadFile(dir.Path("Новая/отчёт.txt")), "up");
  WIN32_FIND_DATAW data;
  HINTERNET find = FtpFindFirstFileW(s.connect, wire("/Новая/отчёт.txt").c_str(), &data, 0, 0);
  ASSERT_NE(find, nullptr);
  // The found name turns back into the same UTF-8 bytes that were asked for.
  EXPECT_EQ(platform::FromWide(data.cFileName, CP_ACP), "отчёт.txt");
  InternetCloseHandle(find);
}

TEST(WinInetNames, Cp1251ServerTakesPlainWideNames) {
  TempDir dir("wininet");
  dir.WriteFile("Папка/файл.txt", "данные");
  // The same tree is served twice, once with MLSD and once with LIST only.
  for (bool mlsd : {true, false}) {
    SCOPED_TRACE(mlsd);
    FtpServer server({.root = dir.path(), .encoding = "cp1251", .mlsd = mlsd});
    Session s(server.port());
    ASSERT_NE(s.connect, nullptr);
    std::map<std::u16string, Listed> tree;
    ASSERT_TRUE(nimbrel::test::ListTree(s.connect, u"/", &tree));
    // Two entries: the folder and its one file.
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_TRUE(tree.count(u"/Папка/файл.txt"));
    EXPECT_EQ(ReadAll(s.connect, u"/Папка/файл.txt").data, "данные");
    WIN32_FIND_DATAW data;
    HINTERNET find = FtpFindFirstFileW(s.connect, u"/Папка/файл.txt", &data, 0, 0);
    ASSERT_NE(find, nullptr);
    EXPECT_EQ(std::u16string(data.cFileName), u"файл.txt");
    InternetCloseHandle(find);
    EXPECT_TRUE(FtpRenameFileW(s.connect, u"/Папка/файл.txt", u"/Папка/Файл2.txt"));
    EXPECT_TRUE(fs::exists(dir.Path("Папка/Файл2.txt")));
    // Restores the first name, because the next iteration serves the same folder and expects
    // "файл.txt".
    EXPECT_TRUE(FtpRenameFileW(s.connect, u"/Папка/Файл2.txt", u"/Папка/файл.txt"));
  }
}

}  // namespace

namespace {

// Dot files on the LIST path. A server that hides them from a plain LIST
// (vsftpd, proftpd) shows them to "LIST -a"; one that takes "-a" for a path
// and refuses it (pyftpdlib) gets plain LIST, asked once per connection.
TEST(WinInetListing, DotFilesAreListedOnTheListPath) {
  TempDir dir("wininet-dots");
  dir.WriteFile(".hidden", "h");
  dir.WriteFile(".dir/.inner", "i");
  dir.WriteFile("plain.txt", "p");
  const std::map<std::u16string, bool> expected = {
      {u"/.dir", true}, {u"/.dir/.inner", false}, {u"/.hidden", false}, {u"/plain.txt", false}};
  // true: the server hides dot files from plain LIST but shows them to "LIST -a". false: the
  // server refuses "-a" as a path.
  for (const bool hides : {true, false}) {
    SCOPED_TRACE(hides ? "server hides dot files" : "server refuses LIST -a");
    TempDir logDir("wininet-dots-log");
    const std::string log = logDir.Path("commands");
    FtpServer server({.root = dir.path(), .mlsd = false, .commandLog = log, .hideDotFiles = hides});
    Session s(server.port());
    ASSERT_NE(s.connect, nullptr) << s.error;
    std::map<std::u16string, Listed> tree;
    ASSERT_TRUE(nimbrel::test::ListTree(s.connect, u"/", &tree));
    std::map<std::u16string, bool> got;
    for (const auto& [path, entry] : tree) got[path] = entry.directory;
    EXPECT_EQ(got, expected);
    // Two folders listed: the refusal of "-a" is remembered after the
    // first one (LIST -a, LIST, LIST).
    std::string verbs = ReadFile(log);
    std::size_t lists = 0;
    // Counts LIST lines in the command log, searching again from one past each match.
    for (std::size_t at = verbs.find("LIST\n"); at != std::string::npos;
         at = verbs.find("LIST\n", at + 1)) {
      ++lists;
    }
    // A server that hides dot files accepts "-a" for each of the two folders, so 2 LIST lines. One
    // that refuses it gets "LIST -a" and a plain LIST for "/", then only a plain LIST for "/.dir",
    // so 3.
    EXPECT_EQ(lists, hides ? 2u : 3u) << verbs;
  }
}

// A server at its connection limit refuses with 421 at the greeting
// (vsftpd, pure-ftpd) or with 530 after a password that another open
// connection proves right (proftpd): the connect waits and tries again
// while another connection ends, and gives up with the server's refusal
// once the reply deadline has passed. A wrong password is refused at once.
TEST(WinInetConnect, RefusalAtTheConnectionLimitIsTriedAgain) {
  TempDir dir("wininet-limit");
  dir.WriteFile("f.txt", "content");
  struct Case {
    const char* what;
    FtpServerOptions options;
    DWORD error;
    const char* reply;
  };
  // Both servers allow two sessions. The first refuses a third at the greeting, the second after
  // its password.
  const std::vector<Case> cases = {
      {"421 at the greeting", {.root = dir.path(), .maxPerIp = 2}, ERROR_INTERNET_CANNOT_CONNECT,
       "421 "},
      {"530 after the password", {.root = dir.path(), .maxLogins = 2},
       ERROR_INTERNET_LOGIN_FAILURE, "530 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FtpServer server(c.options);
    // Held by a pointer so the thread below can end this session while the third connect is
    // retrying.
    auto first = std::make_unique<Session>(server.port());
    Session second(server.port());
    ASSERT_NE(first->connect, nullptr);
    ASSERT_NE(second.connect, nullptr);

    // A default set of time-outs with only the reply deadline shortened to 1500 ms, so the
    // hopeless retry below ends quickly.
    platform::ftp::Timeouts t;
    t.replyDeadlineMs = 1500;
    platform::ftp::SetTimeoutsForTesting(t);
    {
      // Nobody leaves: refused after the deadline, with the server's words.
      const auto begin = std::chrono::steady_clock::now();
      Session third(server.port());
      EXPECT_EQ(third.connect, nullptr);
      EXPECT_EQ(third.error, c.error);
      EXPECT_EQ(LastResponse().substr(0, 4), c.reply) << LastResponse();
      // At least 500 ms shows that the connect waited and tried again instead of giving up on the
      // first refusal.
      EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500));
      Session wrong(server.port(), u"user", u"wrong");
      // In the 421 case the refusal comes at the greeting, before any password is checked, so a
      // wrong password gets the same error as a right one.
      EXPECT_EQ(wrong.error, c.error == ERROR_INTERNET_CANNOT_CONNECT
                                 ? ERROR_INTERNET_CANNOT_CONNECT
                                 : ERROR_INTERNET_LOGIN_FAILURE);
    }
    // Back to the normal deadline, long enough for the retry below to outlast the 300 ms until a
    // slot frees.
    platform::ftp::ResetTimeoutsForTesting();

    std::thread leaving([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      first.reset();
    });
    Session third(server.port());
    // Joined before the assertion, because an ASSERT returning early would destroy a joinable
    // thread and terminate the process.
    leaving.join();
    ASSERT_NE(third.connect, nullptr) << third.error;
    EXPECT_EQ(ReadAll(third.connect, u"/f.txt").data, "content");
  }
}

// PWD and CWD: the folder a connection is in, quotes and all.
TEST(WinInetConnect, CurrentFolderIsReadAndChanged) {
  TempDir dir("wininet-cwd");
  // A folder name with a double quote. The quoted PWD reply doubles an inner quote, and the client
  // must undo that.
  dir.WriteFile("home/us\"er/a.txt", "a");
  FtpServer server({.root = dir.path(), .loginFolder = "home"});
  Session s(server.port());
  ASSERT_NE(s.connect, nullptr) << s.error;
  char16_t buffer[MAX_PATH];
  DWORD length = MAX_PATH;
  ASSERT_TRUE(FtpGetCurrentDirectoryW(s.connect, buffer, &length)) << GetLastError();
  // The returned length excludes the terminating null.
  EXPECT_EQ(std::u16string(buffer, length), u"/home");
  ASSERT_TRUE(FtpSetCurrentDirectoryW(s.connect, u"us\"er"));
  DWORD small = 3;
  EXPECT_FALSE(FtpGetCurrentDirectoryW(s.connect, buffer, &small));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // "/home/us\"er" is 11 characters, so 12 with the terminator is what the too-small buffer
  // reports as needed.
  EXPECT_EQ(small, 12u);
  length = MAX_PATH;
  ASSERT_TRUE(FtpGetCurrentDirectoryW(s.connect, buffer, &length));
  EXPECT_EQ(std::u16string(buffer, length), u"/home/us\"er");
  // A refused CWD reports the server's reply as ERROR_INTERNET_EXTENDED_ERROR.
  EXPECT_FALSE(FtpSetCurrentDirectoryW(s.connect, u"/nowhere"));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
}

}  // namespace

// The client against servers that misbehave: garbage, cut-off and over-long
// replies, silence, broken data connections, and canned LIST output in the
// Unix and DOS formats. Every case ends with a clean error, never a hang.
#include <chrono>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "ftp_fixture.h"
#include "platform/win32/strings.h"
#include "platform/wininet/ftp_timeouts.h"
#include "platform/wininet/wininet.h"
#include "wininet_test_util.h"

namespace {

using nimbrel::test::FtpServer;
using nimbrel::test::TempDir;
using nimbrel::test::Session;

// Short time-outs for the whole suite, restored afterwards.
class Misbehaving : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ftp::SetTimeoutsForTesting({.connectMs = 5000,
                                          .replyMs = 1500,
                                          .dataMs = 1500,
                                          .replyDeadlineMs = 1500,
                                          .minRateBytes = 1000,
                                          .rateWindowMs = 500,
                                          .abortMs = 500,
                                          .afterFinalMs = 300});
  }
  void TearDown() override { platform::ftp::ResetTimeoutsForTesting(); }
};

TEST_F(Misbehaving, BrokenGreetingsFailTheConnect) {
  struct Case {
    const char* mode;
    DWORD error;
  };
  const Case cases[] = {
      {"garbage", ERROR_HTTP_INVALID_SERVER_RESPONSE},
      {"close_reply", ERROR_INTERNET_CONNECTION_ABORTED},
      {"silent", ERROR_INTERNET_TIMEOUT},
      {"long_line", ERROR_HTTP_INVALID_SERVER_RESPONSE},
      {"endless_multiline", ERROR_HTTP_INVALID_SERVER_RESPONSE},
      // "120 ready later" without end: the wait for the greeting is bounded
      // as a whole, not only each reply.
      {"endless_preliminary", ERROR_INTERNET_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    FtpServer server({.mode = c.mode});
    Session s(server.port());
    EXPECT_EQ(s.connect, nullptr);
    EXPECT_EQ(s.error, c.error);
  }
}

// A server that greets with a transient or permanent refusal: the connect
// fails with ERROR_INTERNET_CANNOT_CONNECT and the greeting is the response.
TEST_F(Misbehaving, RefusingGreetingFailsTheConnect) {
  for (const char* greeting : {"421 Too many users, try later.", "530 Not from your address."}) {
    SCOPED_TRACE(greeting);
    FtpServer server({.mode = "normal", .greeting = greeting});
    Session s(server.port());
    EXPECT_EQ(s.connect, nullptr);
    EXPECT_EQ(s.error, ERROR_INTERNET_CANNOT_CONNECT);
    EXPECT_EQ(nimbrel::test::LastResponse(), std::string(greeting) + "\r\n");
  }
}

// Preliminary replies are skipped wherever they come: two before a
// transfer's data ("125", then "150") and one before a simple command's
// result. Each command still gets its own reply.
TEST_F(Misbehaving, PreliminaryRepliesKeepCommandsAndRepliesInStep) {
  FtpServer server({.mode = "preliminaries"});
  Session s(server.port());
  ASSERT_NE(s.connect, nullptr) << s.error;
  std::map<std::u16string, nimbrel::test::Listed> tree;
  EXPECT_TRUE(nimbrel::test::ListTree(s.connect, u"/", &tree)) << GetLastError();
  EXPECT_EQ(tree.size(), 200u);
  nimbrel::test::Download d = nimbrel::test::ReadAll(s.connect, u"/file.bin");
  EXPECT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.data.size(), 1024u * 1024u);
  EXPECT_TRUE(FtpCreateDirectoryW(s.connect, u"/new")) << GetLastError();
  EXPECT_FALSE(FtpDeleteFileW(s.connect, u"/missing.txt"));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
  EXPECT_EQ(nimbrel::test::LastResponse().substr(0, 4), "550 ");
  EXPECT_TRUE(FtpDeleteFileW(s.connect, u"/present.txt")) << GetLastError();
  EXPECT_TRUE(FtpRenameFileW(s.connect, u"/a", u"/b")) << GetLastError();
  EXPECT_TRUE(FtpRemoveDirectoryW(s.connect, u"/new")) << GetLastError();
  EXPECT_EQ(nimbrel::test::LastResponse().substr(0, 4), "250 ");
}

// A reply nobody asked for ("230" right after the greeting) would be taken
// as the answer to USER, and every later reply as the answer to the command
// before it. The connection is refused instead.
TEST_F(Misbehaving, UnaskedReplyBreaksTheConnection) {
  FtpServer server({.mode = "normal", .greeting = "220 Hello.\r\n230 Already logged in."});
  Session s(server.port(), u"user", u"wrong");
  EXPECT_EQ(s.connect, nullptr);
  EXPECT_EQ(s.error, ERROR_HTTP_INVALID_SERVER_RESPONSE);
}

// A server that sends one byte every 20 ms is never silent for long, yet
// holds no call past the limits: a reply past its deadline, a transfer under
// the minimum rate, an abort past its bound.
TEST_F(Misbehaving, TrickledRepliesAndDataEndAtTheirLimits) {
  auto timeouts = platform::ftp::CurrentTimeouts();
  timeouts.replyDeadlineMs = 500;
  platform::ftp::SetTimeoutsForTesting(timeouts);
  for (const char* phase : {"greeting", "multiline"}) {
    SCOPED_TRACE(phase);
    FtpServer server({.mode = "trickle", .trickle = phase});
    Session s(server.port());
    EXPECT_EQ(s.connect, nullptr);
    EXPECT_EQ(s.error, ERROR_INTERNET_TIMEOUT);
  }
  for (const char* phase : {"data", "final"}) {
    SCOPED_TRACE(phase);
    FtpServer server({.mode = "trickle", .trickle = phase});
    Session s(server.port());
    ASSERT_NE(s.connect, nullptr) << s.error;
    nimbrel::test::Download d = nimbrel::test::ReadAll(s.connect, u"/file.bin");
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.error, ERROR_INTERNET_TIMEOUT);
  }
  {
    FtpServer server({.mode = "trickle", .trickle = "data"});
    Session s(server.port());
    ASSERT_NE(s.connect, nullptr) << s.error;
    std::map<std::u16string, nimbrel::test::Listed> tree;
    EXPECT_FALSE(nimbrel::test::ListTree(s.connect, u"/", &tree));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
  }
  {
    // Replies to ABOR and NOOP come slowly: closing a download early takes
    // the abort bound, then the connection is dropped (its state unknown).
    FtpServer server({.mode = "trickle", .trickle = "abort"});
    Session s(server.port());
    ASSERT_NE(s.connect, nullptr) << s.error;
    HINTERNET file = FtpOpenFileW(s.connect, u"/file.bin", GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
    ASSERT_NE(file, nullptr) << GetLastError();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(InternetCloseHandle(file));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_FALSE(nimbrel::test::ReadAll(s.connect, u"/file.bin").ok);
    EXPECT_EQ(GetLastError(), ERROR_FTP_DROPPED);
  }
}

// A listing line over the bound (with or without a line end) fails the
// listing after the entries before it; data that keeps coming after the
// final reply fails the transfer instead of being read without end.
TEST_F(Misbehaving, FloodsEndTheTransfer) {
  TempDir dir("wininet-flood");
  const std::string good = "-rw-r--r--   1 owner group        1 Apr 05  2020 good\r\n";
  for (const std::string& flood :
       {std::string(4 << 20, 'X'), std::string(20000, 'X') + "\r\n" + good}) {
    SCOPED_TRACE(flood.size());
    FtpServer server({.mode = "canned_list", .canned = dir.WriteFile("list.txt", good + flood)});
    Session s(server.port());
    ASSERT_NE(s.connect, nullptr) << s.error;
    WIN32_FIND_DATAW data;
    HINTERNET find = FtpFindFirstFileW(s.connect, u"/*", &data, 0, 0);
    ASSERT_NE(find, nullptr) << GetLastError();
    EXPECT_EQ(std::u16string(data.cFileName), u"good");
    EXPECT_FALSE(InternetFindNextFileW(find, &data));
    EXPECT_EQ(GetLastError(), ERROR_HTTP_INVALID_SERVER_RESPONSE);
    InternetCloseHandle(find);
  }

  FtpServer server({.mode = "data_after_final"});
  Session s(server.port());
  ASSERT_NE(s.connect, nullptr) << s.error;
  nimbrel::test::Download d = nimbrel::test::ReadAll(s.connect, u"/file.bin");
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.error, ERROR_HTTP_INVALID_SERVER_RESPONSE);
  std::map<std::u16string, nimbrel::test::Listed> tree;
  EXPECT_FALSE(nimbrel::test::ListTree(s.connect, u"/", &tree));
}

// A name with a line feed in a LIST, beside a decoy named as its first
// line: whether the lines end in CR LF or in bare line feeds, the name is
// reported marked FIND_DATA_NAME_NOT_ADDRESSABLE and the decoy plain.
TEST_F(Misbehaving, ListNamesWithALineFeedAreMarkedNotAddressable) {
  TempDir dir("misbehaving-lf");
  const std::string broken = "-rw-r--r--   1 u g   52 Jan 01  2024 line\nbreak.txt";
  const std::string decoy = "-rw-r--r--   1 u g   34 Jan 01  2024 line";
  for (const char* end : {"\r\n", "\n"}) {
    SCOPED_TRACE(end[0] == '\r' ? "CR LF" : "LF");
    FtpServer server({.mode = "canned_list",
                      .canned = dir.WriteFile("list.txt", broken + end + decoy + end)});
    Session s(server.port());
    ASSERT_NE(s.connect, nullptr) << s.error;
    WIN32_FIND_DATAW data;
    HINTERNET find = FtpFindFirstFileW(s.connect, u"/*", &data, 0, 0);
    ASSERT_NE(find, nullptr) << GetLastError();
    std::map<std::u16string, std::pair<DWORD, DWORD>> seen;
    do {
      seen[data.cFileName] = {data.nFileSizeLow, data.dwReserved1 & FIND_DATA_NAME_NOT_ADDRESSABLE};
    } while (InternetFindNextFileW(find, &data));
    InternetCloseHandle(find);
    const std::map<std::u16string, std::pair<DWORD, DWORD>> expected = {
        {u"line\nbreak.txt", {52, FIND_DATA_NAME_NOT_ADDRESSABLE}}, {u"line", {34, 0}}};
    EXPECT_EQ(seen, expected);
  }
}

TEST_F(Misbehaving, BrokenDownloadIsAnErrorNeverAShortFile) {
  for (const char* mode : {"drop_data", "die_transfer"}) {
    SCOPED_TRACE(mode);
    FtpServer server({.mode = mode});
    Session s(server.port());
    ASSERT_NE(s.connect, nullptr) << s.error;
    nimbrel::test::Download d = nimbrel::test::ReadAll(s.connect, u"/file.bin");
    EXPECT_FALSE(d.ok);
    EXPECT_NE(d.error, ERROR_SUCCESS);
    EXPECT_LT(d.data.size(), 1024u * 1024u);
    // drop_data answers 426 and stays usable; die_transfer is gone.
    nimbrel::test::Download again = nimbrel::test::ReadAll(s.connect, u"/file.bin");
    EXPECT_FALSE(again.ok);
    if (std::string(mode) == "die_transfer") {
      EXPECT_EQ(again.error, ERROR_FTP_DROPPED);
    }
  }
}

// The data ends in order (FIN) after part of the file, and only the final
// reply says the transfer failed: the download fails with the server's
// reply, never ends as a complete short file.
TEST_F(Misbehaving, OrderlyCloseWithAFailureReplyIsNoShortFile) {
  for (const char* reply : {"426 Connection closed; transfer aborted.",
                            "451 Local error in processing."}) {
    SCOPED_TRACE(reply);
    FtpServer server({.mode = "short_fin", .finalReply = reply});
    Session s(server.port());
    ASSERT_NE(s.connect, nullptr) << s.error;
    nimbrel::test::Download d = nimbrel::test::ReadAll(s.connect, u"/file.bin");
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.error, ERROR_INTERNET_EXTENDED_ERROR);
    EXPECT_EQ(nimbrel::test::LastResponse(), std::string(reply) + "\r\n");
    EXPECT_LT(d.data.size(), 1024u * 1024u);
  }
}

TEST_F(Misbehaving, BrokenUploadFails) {
  TempDir local("wininet-local");
  std::u16string file = platform::Utf8ToWide(local.WriteFile("up.bin", std::string(16 << 20, 'u')));
  for (const char* mode : {"drop_data", "die_transfer"}) {
    SCOPED_TRACE(mode);
    FtpServer server({.mode = mode});
    Session s(server.port());
    ASSERT_NE(s.connect, nullptr);
    EXPECT_FALSE(FtpPutFileW(s.connect, file.c_str(), u"/up.bin", FTP_TRANSFER_TYPE_BINARY, 0));
    EXPECT_NE(GetLastError(), ERROR_SUCCESS);
  }
}

TEST_F(Misbehaving, BrokenListingDeliversWhatCameAndEndsWithAnError) {
  for (const char* mode : {"drop_data", "die_transfer"}) {
    SCOPED_TRACE(mode);
    FtpServer server({.mode = mode});
    Session s(server.port());
    ASSERT_NE(s.connect, nullptr);
    WIN32_FIND_DATAW data;
    HINTERNET find = FtpFindFirstFileW(s.connect, u"/*", &data, INTERNET_FLAG_RESYNCHRONIZE, 0);
    ASSERT_NE(find, nullptr) << GetLastError();
    int count = 1;
    while (InternetFindNextFileW(find, &data)) ++count;
    DWORD end = GetLastError();
    EXPECT_NE(end, ERROR_NO_MORE_FILES);
    EXPECT_NE(end, ERROR_SUCCESS);
    // Half of 200 lines were sent; the cut-off line is not reported.
    EXPECT_GE(count, 90);
    EXPECT_LT(count, 200);
    EXPECT_EQ(std::u16string(data.cFileName).substr(0, 4), u"file");
    EXPECT_TRUE(InternetCloseHandle(find));
  }
}

TEST_F(Misbehaving, SilenceMidTransferTimesOutAndTheConnectionRecovers) {
  FtpServer server({.mode = "stall_data"});
  Session s(server.port());
  ASSERT_NE(s.connect, nullptr);
  nimbrel::test::Download d = nimbrel::test::ReadAll(s.connect, u"/file.bin");
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.error, ERROR_INTERNET_TIMEOUT);
  EXPECT_GT(d.data.size(), 0u);

  WIN32_FIND_DATAW data;
  HINTERNET find = FtpFindFirstFileW(s.connect, u"/*", &data, 0, 0);
  ASSERT_NE(find, nullptr) << GetLastError();
  while (InternetFindNextFileW(find, &data)) {
  }
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
  InternetCloseHandle(find);
}

TEST_F(Misbehaving, CannedListingsInBothFormatsThroughPasv) {
  TempDir dir("wininet-canned");
  std::string listing =
      "total 12\r\n"
      "drwxr-xr-x   5 owner group     4096 Jan 02  2023 .\r\n"
      "drwxr-xr-x   5 owner group     4096 Jan 02  2023 ..\r\n"
      "drwxr-xr-x   2 owner group     4096 Jan 02  2023 Folder One\r\n"
      "-rw-r--r--   1 owner group 5368709121 Feb 03  2022 big.iso\r\n"
      "lrwxrwxrwx   1 owner group       10 Mar 04  2021 link -> target\r\n"
      "-rw-r--r--   1 owner group        7 Apr 05  2020   spaced\r\n"
      "-rw-r--r--   1 owner group        1 Apr 05  2020 " + std::string(300, 'L') + "\r\n" +
      "this line is garbage\r\n"
      "01-15-24  03:45PM       <DIR>          Dos Dir\r\n"
      "01-15-24  03:45PM                 1234 dos.txt\n"  // bare LF
      "-rw-r--r--   1 owner group        3 Apr 05  2020 last-without-newline";
  std::string canned = dir.WriteFile("listing.txt", listing);
  FtpServer server({.mode = "canned_list", .canned = canned});
  Session s(server.port());
  ASSERT_NE(s.connect, nullptr) << s.error;
  std::map<std::u16string, std::uint64_t> sizes;
  std::map<std::u16string, bool> dirs;
  WIN32_FIND_DATAW data;
  HINTERNET find = FtpFindFirstFileW(s.connect, u"/*", &data, 0, 0);
  ASSERT_NE(find, nullptr) << GetLastError();
  do {
    sizes[data.cFileName] = (std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    dirs[data.cFileName] = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  } while (InternetFindNextFileW(find, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  InternetCloseHandle(find);
  const std::map<std::u16string, std::uint64_t> expected = {
      {u"Folder One", 0}, {u"big.iso", 5368709121ull},
      {u"link", 10},      {u"  spaced", 7},        {u"Dos Dir", 0},
      {u"dos.txt", 1234}, {u"last-without-newline", 3}};
  EXPECT_EQ(sizes, expected);
  EXPECT_TRUE(dirs[u"Folder One"]);
  EXPECT_TRUE(dirs[u"Dos Dir"]);
  EXPECT_FALSE(dirs[u"dos.txt"]);

  // Existence without MLST: LIST of the parent and a match.
  find = FtpFindFirstFileW(s.connect, u"/dos.txt", &data, 0, 0);
  ASSERT_NE(find, nullptr);
  EXPECT_EQ(data.nFileSizeLow, 1234u);
  InternetCloseHandle(find);
  EXPECT_EQ(FtpFindFirstFileW(s.connect, u"/nothing.txt", &data, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The data connection went to the control peer, not the bogus PASV address.
  EXPECT_EQ(nimbrel::test::ReadAll(s.connect, u"/x.txt").data, "content of /x.txt");
}

}  // namespace

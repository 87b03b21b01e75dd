// A partition's FTP sessions against the test server as real servers behave:
// symbolic links, a login folder below the server's root, and a server that
// limits the connections per address.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ftp_fixture.h"
#include "loopback_partition.h"
#include "test_util.h"
#include "platform/win32/strings.h"
#include "platform/wininet/ftp_timeouts.h"
#include "remote/connection_cap.h"
#include "remote/ftp_session.h"
#include "remote/server_listing.h"
#include "remote/session_pool.h"

namespace {

using nimbrel::test::FtpServer;
using nimbrel::test::FtpServerOptions;
using nimbrel::test::LoopbackPartition;
using nimbrel::test::TempDir;

// "d" or "f <size>" for every key.
std::vector<std::string> Entries(const ServerListing& listing) {
  std::vector<std::string> out;
  for (const auto& [key, entry] : listing) {
    const bool directory = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    EXPECT_EQ(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u) << platform::WideToUtf8(key);
    out.push_back(platform::WideToUtf8(key) + (directory ? " d" : " f " + std::to_string(entry.nFileSizeLow)));
  }
  return out;
}

// The whole content of a server file, or what went wrong.
std::string ReadWhole(FtpSession& session, const std::u16string& path) {
  HINTERNET file = FtpOpenFileW(session.connection(), session.Path(path).c_str(), GENERIC_READ,
                                FTP_TRANSFER_TYPE_BINARY, 0);
  if (file == nullptr) return "<refused " + std::to_string(GetLastError()) + ">";
  std::string data;
  char buffer[4096];
  DWORD got = 0;
  while (InternetReadFile(file, buffer, sizeof buffer, &got) && got > 0) data.append(buffer, got);
  InternetCloseHandle(file);
  return data;
}

// Links to a file, to a folder, to the folder itself and to its parent, and
// one that leads nowhere; a name with "\" beside them.
TEST(ServerSession, LinksAreResolvedAndLoopsNotDescended) {
  TempDir served("session-links");
  served.WriteFile("small.txt", "12345678901234567890");
  served.WriteFile("sub/x.txt", "x");
  served.MakeDir("a/b");
  served.WriteFile("back\\slash.txt", "b");
  ASSERT_EQ(::symlink("small.txt", served.Path("link.txt").c_str()), 0);
  ASSERT_EQ(::symlink("sub", served.Path("linkdir").c_str()), 0);
  ASSERT_EQ(::symlink(".", served.Path("self").c_str()), 0);
  ASSERT_EQ(::symlink("../..", served.Path("a/b/top").c_str()), 0);
  ASSERT_EQ(::symlink("nothing", served.Path("dangling").c_str()), 0);
  TempDir local("session-links-local");
  FtpServer server({.root = served.path(), .mlsd = false});
  FtpSession session(LoopbackPartition(server.port(), local.path()));
  ASSERT_TRUE(session) << GetLastError();
  EXPECT_EQ(session.loginFolder(), u"");

  ServerListing listing;
  const ServerListingResult result =
      ListServerTree(session.connection(), listing, u"/", 65001, {}, session.loginFolder());
  const std::vector<std::string> expected = {
      "/a d", "/a/b d", "/a/b/top d", "/link.txt f 20", "/linkdir d", "/linkdir/x.txt f 1",
      "/self d", "/small.txt f 20", "/sub d", "/sub/x.txt f 1"};
  EXPECT_EQ(Entries(listing), expected);
  EXPECT_TRUE(result.complete);
  EXPECT_EQ(result.danglingLinks, 1u);
  EXPECT_EQ(result.leftOut, 1u);
  ASSERT_EQ(result.notes.size(), 2u);
  std::vector<std::string> notes;
  for (const auto& note : result.notes) notes.push_back(NoteDiagnosticLine(note));
  std::sort(notes.begin(), notes.end());
  EXPECT_EQ(notes[0].rfind("Left out the server entry /back\\slash.txt: its name cannot be a local name\n", 0), 0u) << notes[0];
  EXPECT_EQ(notes[1].rfind("Left out the server link /dangling: it leads nowhere: 550 ", 0), 0u) << notes[1];
}

// A server without a chroot puts the login into a folder below its root:
// that folder is the partition's root, and nothing above it is reached.
TEST(ServerSession, TheLoginFolderIsThePartitionRoot) {
  TempDir served("session-home");
  served.WriteFile("etc/secret.txt", "not yours");
  served.WriteFile("home/user/a.txt", "a");
  served.WriteFile("home/user/d/b.txt", "bb");
  TempDir local("session-home-local");
  FtpServer server({.root = served.path(), .loginFolder = "home/user"});
  FtpSession session(LoopbackPartition(server.port(), local.path()));
  ASSERT_TRUE(session) << GetLastError();
  EXPECT_EQ(session.loginFolder(), u"/home/user");
  EXPECT_EQ(session.Path(u"/d/b.txt"), u"/home/user/d/b.txt");
  EXPECT_EQ(session.Path(u""), u"/home/user");

  ServerListing listing;
  ListServerTree(session.connection(), listing, u"/", 65001, {}, session.loginFolder());
  EXPECT_EQ(Entries(listing), (std::vector<std::string>{"/a.txt f 1", "/d d", "/d/b.txt f 2"}));
  // Changes go below it too.
  ASSERT_TRUE(FtpRenameFileW(session.connection(), session.Path(u"/a.txt").c_str(),
                             session.Path(u"/d/a.txt").c_str()));
  EXPECT_EQ(nimbrel::test::ReadFile(served.Path("home/user/d/a.txt")), "a");
}

// PWD is no command every server has: a server that refuses it, or answers
// without a folder, puts the partition's root at "/", with one diagnostic
// line for the partition however many sessions it opens.
TEST(ServerSession, WithoutAnAnswerToPwdTheRootIsTheServersRoot) {
  TempDir served("session-nopwd");
  served.WriteFile("f.txt", "content");
  for (const char* reply : {"502 Command not implemented.", "257 is the current folder"}) {
    SCOPED_TRACE(reply);
    TempDir local("session-nopwd-local");
    FtpServer server({.root = served.path(), .pwdReply = reply});
    const PartitionConfig config = LoopbackPartition(server.port(), local.path());
    testing::internal::CaptureStdout();
    {
      FtpSession first(config);
      FtpSession second(config);
      ASSERT_TRUE(first) << GetLastError();
      ASSERT_TRUE(second) << GetLastError();
      EXPECT_EQ(first.loginFolder(), u"");
      EXPECT_EQ(first.Path(u"/f.txt"), u"/f.txt");
      ServerListing listing;
      EXPECT_TRUE(ListServerTree(first.connection(), listing, u"/", 65001, {}, first.loginFolder())
                      .complete);
      EXPECT_EQ(Entries(listing), std::vector<std::string>{"/f.txt f 7"});
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string line = "The server 127.0.0.1 names no login folder (PWD: " +
                             std::string(reply) + "); the partition's root is its root /\n";
    EXPECT_EQ(out, line);
  }
}

// A name that holds a line feed, with a decoy named as its first line
// beside it: on MLSD with a server that ends commands only at CR LF it is
// listed and read whole; on LIST, and on MLSD with a server that would
// split a command at the line feed, it is left out with a note. The decoy
// is always itself, and never stands for the other file.
TEST(ServerSession, NamesWithALineFeedAreExactOrLeftOut) {
  TempDir served("session-lf");
  const std::string broken(52, 'b');
  const std::string decoy(34, 'd');
  served.WriteFile("fm-cli/line\nbreak.txt", broken);
  served.WriteFile("fm-cli/line", decoy);
  struct Case {
    const char* what;
    FtpServerOptions options;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"MLSD", {.root = served.path()}, true},
      {"MLSD, commands split at LF", {.root = served.path(), .splitCommandsAtLineFeed = true}, false},
      {"LIST", {.root = served.path(), .mlsd = false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir local("session-lf-local");
    FtpServer server(c.options);
    FtpSession session(LoopbackPartition(server.port(), local.path()));
    ASSERT_TRUE(session) << GetLastError();
    ServerListing listing;
    const ServerListingResult result =
        ListServerTree(session.connection(), listing, u"/", 65001, {}, session.loginFolder());
    EXPECT_TRUE(result.complete);
    std::vector<std::string> expected = {"/fm-cli d", "/fm-cli/line f 34"};
    if (c.kept) expected.push_back("/fm-cli/line\nbreak.txt f 52");
    EXPECT_EQ(Entries(listing), expected);
    EXPECT_EQ(result.leftOut, c.kept ? 0u : 1u);
    if (!c.kept) {
      ASSERT_EQ(result.notes.size(), 1u);
      EXPECT_EQ(NoteDiagnosticLine(result.notes[0]),
                "Left out the server entry /fm-cli/line\\x0Abreak.txt: its name cannot be a local "
                "name\n");
    }
    EXPECT_EQ(ReadWhole(session, u"/fm-cli/line"), decoy);
    if (c.kept) EXPECT_EQ(ReadWhole(session, u"/fm-cli/line\nbreak.txt"), broken);
  }
}

// The server allows two connections per address and the partition two at
// once: eight sessions at once all get through, never more than two open,
// although the reply deadline is far too short to wait out a 421.
TEST(ServerSession, SessionsQueueForTheirPartitionsConnections) {
  TempDir served("session-cap");
  served.WriteFile("f.txt", "content");
  TempDir local("session-cap-local");
  FtpServer server({.root = served.path(), .maxPerIp = 2});
  PartitionConfig config = LoopbackPartition(server.port(), local.path());
  config.maxConnections = 2;
  platform::ftp::Timeouts t;
  t.replyDeadlineMs = 300;
  platform::ftp::SetTimeoutsForTesting(t);
  std::atomic<int> open{0}, most{0}, good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      FtpSession session(config);
      if (!session) return;
      const int now = ++open;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      WIN32_FIND_DATAW data;
      HINTERNET find = FtpFindFirstFileW(session.connection(), session.Path(u"/f.txt").c_str(),
                                         &data, 0, 0);
      if (find != nullptr) {
        ++good;
        InternetCloseHandle(find);
      }
      --open;
    });
  }
  for (auto& th : threads) th.join();
  platform::ftp::ResetTimeoutsForTesting();
  EXPECT_EQ(good.load(), 8);
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(ConnectionCap::ForPartition(config.localPath, 2).inUse(), 0);
}

// A thread that holds a slot and opens another session of the same
// partition is not kept waiting for itself.
TEST(ServerSession, NestedSessionsOfOneThreadDoNotWaitForThemselves) {
  ConnectionCap cap(1);
  cap.Acquire();
  cap.Acquire();
  EXPECT_EQ(cap.inUse(), 2);
  std::atomic<bool> got{false};
  std::thread other([&] {
    cap.Acquire();
    got = true;
    cap.Release();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got.load());
  cap.Release();
  cap.Release();
  other.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(cap.inUse(), 0);
}

// A session kept for the next request holds its slot of the partition's
// cap while idle, closes after the idle time, and never keeps a request
// waiting: a session that needs the only slot closes the idle one.
TEST(ServerSession, IdleSessionsGiveWayAndCloseAfterTheirTime) {
  TempDir served("session-pool");
  served.WriteFile("f.txt", "content");
  TempDir local("session-pool-local");
  FtpServer server({.root = served.path(), .maxPerIp = 1});
  PartitionConfig config = LoopbackPartition(server.port(), local.path());
  config.maxConnections = 1;
  ConnectionCap& cap = ConnectionCap::ForPartition(config.localPath, 1);
  {
    PooledSession lease = TakeSession(config);
    ASSERT_TRUE(lease) << GetLastError();
    lease.Keep();
  }
  EXPECT_EQ(cap.inUse(), 1);
  // Another thread's session (a listing) gets the slot of the idle one; the
  // server, which takes one connection at a time, would refuse a second.
  auto other = std::async(std::launch::async, [&] {
    FtpSession session(config);
    return static_cast<bool>(session);
  });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(other.get());
  EXPECT_EQ(cap.inUse(), 0);

  // The next lease is a new session again; kept, it closes after the idle
  // time, which this test shortens.
  SetIdleSessionTimeForTests(std::chrono::milliseconds(50));
  {
    PooledSession lease = TakeSession(config);
    ASSERT_TRUE(lease) << GetLastError();
    lease.Keep();
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (cap.inUse() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  SetIdleSessionTimeForTests(kIdleSessionTime);
  EXPECT_EQ(cap.inUse(), 0);
}

}  // namespace

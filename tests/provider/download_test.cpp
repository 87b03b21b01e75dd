// Population and on-demand download through the kernel path: a real FTP
// server, real placeholders, real child processes reading them.
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "config/connection.h"
#include "platform/win32/item_state.h"
#include "provider/download.h"
#include "provider_fixture.h"

namespace nimbrel::test {
namespace {

namespace fs = std::filesystem;
using platform::state::GetAttr;

std::string Attr(const std::string& path, const char* name) {
  return GetAttr(path, name).value_or("<none>");
}

TEST_F(ProviderTest, PopulationCreatesEveryServerEntryAsInSyncPlaceholder) {
  temp_->WriteFile("server/docs/a.bin", Pattern(10000, 1));
  temp_->MakeDir("server/docs/sub");
  temp_->WriteFile("server/top.txt", "hello");
  temp_->WriteFile("server/empty.txt", "");
  temp_->WriteFile("server/both.txt", "server side");
  utimbuf times{1577934245, 1577934245};  // 2020-01-02 03:04:05 UTC
  ASSERT_EQ(::utime(ServerPath("top.txt").c_str(), &times), 0);
  // Local items: one the server has too, one only local.
  temp_->WriteFile("local/both.txt", "local side");
  temp_->WriteFile("local/mine.txt", "mine");
  StartServer();
  StartPartition();

  struct Case {
    std::string relative;
    std::u16string identity;
    std::int64_t size;
    bool directory;
  };
  const std::vector<Case> cases = {
      {"docs", u"docs", 0, true},
      {"docs/sub", u"docs\\sub", 0, true},
      {"docs/a.bin", u"docs\\a.bin", 10000, false},
      {"top.txt", u"top.txt", 5, false},
      {"empty.txt", u"empty.txt", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    const std::string path = LocalPath(c.relative);
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(S_ISDIR(st.st_mode), c.directory);
    EXPECT_EQ(st.st_uid, kUserId);
    EXPECT_EQ(Attr(path, platform::state::kPlaceholder), "1");
    EXPECT_EQ(Attr(path, platform::state::kInSync), "1");
    EXPECT_EQ(Attr(path, platform::state::kIdentity), IdentityBytes(c.identity));
    if (!c.directory) {
      EXPECT_EQ(st.st_size, c.size);
      EXPECT_FALSE(HasData(path));
      EXPECT_EQ(Attr(path, platform::state::kHydrated), c.size == 0 ? "1" : "0");
    }
  }
  struct stat top{};
  ASSERT_EQ(::stat(LocalPath("top.txt").c_str(), &top), 0);
  EXPECT_EQ(top.st_mtime, 1577934245);

  // An item both sides have keeps its local content and becomes a
  // placeholder, not in sync: nothing says the server holds these bytes.
  EXPECT_EQ(ReadFile(LocalPath("both.txt")), "local side");
  EXPECT_EQ(Attr(LocalPath("both.txt"), platform::state::kInSync), "0");
  EXPECT_EQ(Attr(LocalPath("both.txt"), platform::state::kIdentity), IdentityBytes(u"both.txt"));
  // An item only the local folder has is left alone.
  EXPECT_EQ(Attr(LocalPath("mine.txt"), platform::state::kPlaceholder), "<none>");
  EXPECT_EQ(target_.balloons().front(), "Устанавливается соединение");
}

// Placeholders come while the tree is still being listed: those of a
// folder listed first exist while the server still holds back the listing
// of another, and the held folder's entries follow once it is released.
TEST_F(ProviderTest, PopulationCreatesPlaceholdersWhileTheListingGoesOn) {
  temp_->WriteFile("server/aa/first.txt", "1");
  temp_->WriteFile("server/zz-held/later.txt", "2");
  const std::string flag = temp_->path() + "/release-listing";
  StartServer({.holdListing = "zz-held:" + flag});
  std::thread start([&] { StartPartition(); });
  const bool early = Eventually([&] { return Attr(LocalPath("aa/first.txt"), platform::state::kPlaceholder) == "1"; });
  const bool heldStillMissing = ::access(LocalPath("zz-held/later.txt").c_str(), F_OK) != 0;
  std::ofstream(flag) << "go";
  start.join();
  EXPECT_TRUE(early) << "no placeholder before the listing ended";
  EXPECT_TRUE(heldStillMissing);
  EXPECT_EQ(Attr(LocalPath("zz-held/later.txt"), platform::state::kPlaceholder), "1");
}

TEST_F(ProviderTest, PopulationOfAnEmptyServerTouchesNothingAndKeepsPlaceholderStates) {
  temp_->WriteFile("local/old.txt", "old");
  StartServer();
  StartPartition();
  EXPECT_EQ(Attr(LocalPath("old.txt"), platform::state::kPlaceholder), "<none>");

  // A placeholder that exists already gets its identity on the next pass
  // and keeps its state: population never makes a file in sync.
  temp_->WriteFile("server/old.txt", "old");
  ASSERT_TRUE(platform::state::SetAttr(LocalPath("old.txt"), platform::state::kPlaceholder, "1"));
  ASSERT_TRUE(platform::state::SetAttr(LocalPath("old.txt"), platform::state::kInSync, "0"));
  ASSERT_TRUE(platform::state::SetAttr(LocalPath("old.txt"), platform::state::kIdentity, "x"));
  ASSERT_TRUE(platform::state::SetAttr(LocalPath("old.txt"), platform::state::kHydrated, "1"));
  commands_->OnUpdate();
  EXPECT_EQ(Attr(LocalPath("old.txt"), platform::state::kInSync), "0");
  EXPECT_EQ(Attr(LocalPath("old.txt"), platform::state::kIdentity), IdentityBytes(u"old.txt"));
  EXPECT_EQ(ReadFile(LocalPath("old.txt")), "old");
}

TEST_F(ProviderTest, ChildProcessReadsServerContentInBlocks) {
  const std::string content = Pattern(10000, 2);
  temp_->WriteFile("server/a.bin", content);
  temp_->WriteFile("server/page.bin", Pattern(8192, 3));
  StartServer();
  std::mutex mutex;
  std::vector<std::pair<LONGLONG, LONGLONG>> blocks;
  SetBlockObserverForTests([&](LONGLONG offset, LONGLONG length) {
    std::lock_guard<std::mutex> lock(mutex);
    blocks.emplace_back(offset, length);
  });
  StartPartition();

  ChildResult read = Run({"/bin/cat", LocalPath("a.bin")});
  EXPECT_EQ(read.exitCode, 0);
  EXPECT_TRUE(read.output == content) << read.output.substr(0, 200);
  {
    std::lock_guard<std::mutex> lock(mutex);
    const std::vector<std::pair<LONGLONG, LONGLONG>> expected = {{0, 4096}, {4096, 4096}, {8192, 1808}};
    EXPECT_EQ(blocks, expected);
    blocks.clear();
  }
  EXPECT_TRUE(Eventually([] { return downloadCount.load() == 1u; }));  // counted just after the last block
  EXPECT_EQ(target_.counters(), "[ 0, 1 ]");
  EXPECT_EQ(Attr(LocalPath("a.bin"), platform::state::kHydrated), "1");

  // A file of whole blocks ends at its end, after exactly its blocks.
  read = Run({"/bin/cat", LocalPath("page.bin")});
  EXPECT_EQ(read.exitCode, 0);
  EXPECT_EQ(read.output, Pattern(8192, 3));
  {
    std::lock_guard<std::mutex> lock(mutex);
    const std::vector<std::pair<LONGLONG, LONGLONG>> expected = {{0, 4096}, {4096, 4096}};
    EXPECT_EQ(blocks, expected);
  }
  EXPECT_TRUE(Eventually([] { return downloadCount.load() == 2u; }));  // counted just after the last block
}

// Whatever fails, the reader gets an I/O error at once (not after the
// platform's time-out) and never the placeholder's zeros; the placeholder
// stays dehydrated and reads fine once the server is back.
TEST_F(ProviderTest, FailedDownloadsGiveIoErrorAndLeaveThePlaceholderDehydrated) {
  // The scripted server's file: what its RETR sends (half of it, then the
  // data connection is dropped).
  std::string big;
  for (int i = 0; i < 65536; ++i) big += "0123456789abcdef";
  temp_->WriteFile("server/big.bin", big);
  StartServer();
  StartPartition();
  FtpServer dropping({.mode = "drop_data"});
  const int realPort = ftp_->port();

  struct Case {
    const char* what;
    std::function<void()> breakIt;
    std::function<void()> mendIt;
  };
  const std::vector<Case> cases = {
      {"server unreachable", [&] { SetPort(UnusedPort()); }, [&] { SetPort(realPort); }},
      {"remote file missing",
       [&] { fs::rename(ServerPath("big.bin"), ServerPath("away.bin")); },
       [&] { fs::rename(ServerPath("away.bin"), ServerPath("big.bin")); }},
      {"data connection dropped half-way", [&] { SetPort(dropping.port()); },
       [&] { SetPort(realPort); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.breakIt();
    const auto begin = std::chrono::steady_clock::now();
    ChildResult read = Run({"/bin/cat", LocalPath("big.bin")});
    EXPECT_NE(read.exitCode, 0);
    EXPECT_NE(read.output.find("Input/output error"), std::string::npos) << read.output.substr(0, 200);
    EXPECT_EQ(read.output.find("0123456789abcdef"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
    EXPECT_EQ(Attr(LocalPath("big.bin"), platform::state::kHydrated), "0");
    EXPECT_FALSE(HasData(LocalPath("big.bin")));
    EXPECT_EQ(downloadCount.load(), 0u);
    c.mendIt();
  }
  // Each failure the server gave words for is in the log with them.
  const std::string log = LogText();
  EXPECT_NE(log.find("Не удалось скачать файл /big.bin с сервера. Ответ сервера: 550 "),
            std::string::npos)
      << log;
  // The transfer broken off is there too (with the socket's error, or the
  // server's 426 when that came first), and so is the read that failed
  // before any RETR, with the error of the connect: one line per failed read.
  const std::string line = "Не удалось скачать файл /big.bin с сервера.";
  EXPECT_NE(log.find(line, log.find(line) + 1), std::string::npos) << log;
  std::size_t lines = 0;
  for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, cases.size()) << log;
  EXPECT_NE(log.find(line + " Ответ сервера: error "), std::string::npos) << log;
  ChildResult read = Run({"/bin/cat", LocalPath("big.bin")});
  EXPECT_EQ(read.exitCode, 0);
  EXPECT_TRUE(read.output == big);
  EXPECT_TRUE(Eventually([] { return downloadCount.load() == 1u; }));  // counted just after the last block
}

// The server's links become what they lead to; a link that leads nowhere
// is left out with a line in the log.
TEST_F(ProviderTest, ServerLinksBecomeTheirTargets) {
  temp_->WriteFile("server/small.txt", "12345678901234567890");
  temp_->WriteFile("server/sub/x.txt", "x");
  ASSERT_EQ(::symlink("small.txt", ServerPath("link.txt").c_str()), 0);
  ASSERT_EQ(::symlink("sub", ServerPath("linkdir").c_str()), 0);
  ASSERT_EQ(::symlink("nothing", ServerPath("dangling").c_str()), 0);
  StartServer({.mlsd = false});
  StartPartition();
  struct stat st{};
  ASSERT_EQ(::lstat(LocalPath("link.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 20);
  ASSERT_EQ(::lstat(LocalPath("linkdir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(fs::exists(fs::symlink_status(LocalPath("dangling"))));
  EXPECT_EQ(Run({"/bin/cat", LocalPath("link.txt")}).output, "12345678901234567890");
  EXPECT_EQ(Run({"/bin/cat", LocalPath("linkdir/x.txt")}).output, "x");
  EXPECT_NE(LogText().find("Ссылка /dangling на сервере пропущена: она никуда не ведет. "
                           "Ответ сервера: 550 "),
            std::string::npos)
      << LogText();
}

}  // namespace
}  // namespace nimbrel::test

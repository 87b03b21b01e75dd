// Servers that allow a client address only a few connections at once: the
// partition learns the limit from the server's refusals and queues its
// requests for the connections it holds, so reads of placeholders at once
// and pinned files all come in.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/files.h"
#include "provider/callbacks.h"
#include "platform/win32/item_state.h"
#include "platform/win32/strings.h"
#include "provider_fixture.h"
#include "remote/connection_cap.h"
#include "vsftpd_fixture.h"

namespace nimbrel::test {
namespace {

namespace fs = std::filesystem;

// Reads every file at once in child processes of the test user; the output
// of each read.
std::vector<ChildResult> ReadAllAtOnce(const std::vector<std::string>& paths,
                                       const std::function<ChildResult(const std::string&)>& read) {
  std::vector<ChildResult> results(paths.size());
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    readers.emplace_back([&, i] { results[i] = read(paths[i]); });
  }
  for (std::thread& reader : readers) reader.join();
  return results;
}

class LimitTest : public ProviderTest {
 protected:
  // `count` files of distinct content on the server.
  std::vector<std::string> WriteFiles(int count, const std::string& prefix) {
    std::vector<std::string> contents;
    for (int i = 0; i < count; ++i) {
      contents.push_back(Pattern(150000 + i * 1000, static_cast<unsigned>(i + 1)));
      temp_->WriteFile("server/" + prefix + std::to_string(i) + ".bin", contents.back());
    }
    return contents;
  }

  void ExpectReadsAtOnce(const std::vector<std::string>& contents, const std::string& prefix) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      paths.push_back(LocalPath(prefix + std::to_string(i) + ".bin"));
    }
    const std::vector<ChildResult> results =
        ReadAllAtOnce(paths, [](const std::string& path) { return Run({"/bin/cat", path}); });
    for (std::size_t i = 0; i < contents.size(); ++i) {
      SCOPED_TRACE(paths[i]);
      EXPECT_EQ(results[i].exitCode, 0) << results[i].output.substr(0, 200);
      EXPECT_TRUE(results[i].output == contents[i]) << "got " << results[i].output.size() << " bytes";
    }
  }

  void ExpectPinnedFilesHydrate(int count, const std::string& prefix) {
    for (int i = 0; i < count; ++i) {
      const std::u16string path = platform::Utf8ToWide(LocalPath(prefix + std::to_string(i) + ".bin"));
      const DWORD attributes = GetFileAttributesW(path.c_str()) &
                               ~(FILE_ATTRIBUTE_PINNED | FILE_ATTRIBUTE_UNPINNED);
      ASSERT_TRUE(SetFileAttributesW(path.c_str(), attributes | FILE_ATTRIBUTE_PINNED));
    }
    for (int i = 0; i < count; ++i) {
      const std::string path = LocalPath(prefix + std::to_string(i) + ".bin");
      EXPECT_TRUE(Eventually(
          [&] {
            return HasData(path) &&
                   platform::state::GetAttr(path, platform::state::kHydrated).value_or("") == "1";
          },
          std::chrono::seconds(60)))
          << path;
    }
  }

  // No read failed: the log holds no failed download.
  void ExpectNoFailedRead() {
    const std::string log = LogText();
    EXPECT_EQ(log.find("Не удалось скачать"), std::string::npos) << log;
  }
};

// The test server takes one connection per address, refusing the others
// with 421 at the greeting, by hanging up before it, or (as proftpd's
// MaxClientsPerHost) with 530 "maximum number of clients" after the
// password: eight reads at once queue for the one connection and all
// succeed, and the partition's cap has learned 1.
class OneConnectionTest : public LimitTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(OneConnectionTest, ReadsQueueForTheOneConnectionTheServerAllows) {
  const std::vector<std::string> contents = WriteFiles(8, "f");
  const std::string how = GetParam();
  FtpServerOptions options;
  if (how == "Login530") {
    options.maxLogins = 1;
  } else {
    options.maxPerIp = 1;
    options.limitSilent = how == "HungUp";
  }
  StartServer(options);
  StartPartition();
  ExpectReadsAtOnce(contents, "f");
  ExpectNoFailedRead();
  EXPECT_EQ(ConnectionCap::ForPartition(Connection().config.localPath,
                                        Connection().config.maxConnections)
                .limit(),
            1);
}

INSTANTIATE_TEST_SUITE_P(RefusedOrHungUp, OneConnectionTest,
                         ::testing::Values("Greeting421", "HungUp", "Login530"),
                         [](const auto& info) { return info.param; });

// A server that answers PWD with 502: the partition starts with its root at
// the server's root, and its files read.
TEST_F(LimitTest, APartitionStartsOnAServerWithoutPwd) {
  temp_->WriteFile("server/sub/a.txt", "from the root");
  StartServer({.pwdReply = "502 Command not implemented."});
  StartPartition();
  EXPECT_EQ(Run({"/bin/cat", LocalPath("sub/a.txt")}).output, "from the root");
  ExpectNoFailedRead();
}

// A name with a line feed beside a decoy named as its first line, from
// population to Update: on MLSD (a server that takes the name back whole)
// both become placeholders that read their own bytes; on LIST the one with
// the line feed is left out with a line in the log. Update changes neither.
class LineFeedTest : public LimitTest {
 protected:
  void Check(bool mlsd) {
    const std::string broken = Pattern(52, 7);
    const std::string decoy = Pattern(34, 9);
    temp_->WriteFile("server/fm-cli/line\nbreak.txt", broken);
    temp_->WriteFile("server/fm-cli/line", decoy);
    StartServer({.mlsd = mlsd});
    StartPartition();
    EXPECT_EQ(Run({"/bin/cat", LocalPath("fm-cli/line")}).output, decoy);
    if (mlsd) {
      EXPECT_EQ(Run({"/bin/cat", LocalPath("fm-cli/line\nbreak.txt")}).output, broken);
    } else {
      EXPECT_FALSE(fs::exists(LocalPath("fm-cli/line\nbreak.txt")));
      EXPECT_NE(LogText().find("Элемент /fm-cli/line\\x0Abreak.txt на сервере пропущен"),
                std::string::npos)
          << LogText();
    }
    commands_->OnUpdate();
    EXPECT_EQ(Run({"/bin/cat", LocalPath("fm-cli/line")}).output, decoy);
    EXPECT_EQ(fs::exists(LocalPath("fm-cli/line\nbreak.txt")), mlsd);
    if (mlsd) EXPECT_EQ(Run({"/bin/cat", LocalPath("fm-cli/line\nbreak.txt")}).output, broken);
    ExpectNoFailedRead();
  }
};

TEST_F(LineFeedTest, OnMlsdBothNamesAreExact) { Check(true); }
TEST_F(LineFeedTest, OnListTheNameIsLeftOutAndTheDecoyStaysItself) { Check(false); }

// The learned limit rises again, one at a time, after quiet periods, and
// never above the configured one.
TEST(ConnectionCapLimit, LearnedLimitRisesSlowlyToTheConfiguredOne) {
  ConnectionCap cap(4);
  cap.SetQuietPeriodForTests(std::chrono::milliseconds(200));
  cap.LowerTo(2);
  EXPECT_EQ(cap.limit(), 2);
  cap.LowerTo(3);
  EXPECT_EQ(cap.limit(), 2) << "a refusal never raises the cap";
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(cap.limit(), 3);
  EXPECT_EQ(cap.limit(), 3) << "one step per quiet period";
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(cap.limit(), 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(cap.limit(), 4);
  cap.LowerTo(0);
  EXPECT_EQ(cap.limit(), 1) << "never below one";
  ConnectionCap::SetQuietPeriodForTests(kLimitQuietPeriod);
}

class VsftpdLimitTest : public LimitTest {
 protected:
  void SetUp() override {
    if (const std::string why = VsftpdServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    LimitTest::SetUp();
  }
};

// A real vsftpd with max_per_ip=2 and the partition at its default of more
// connections: eight placeholders read at once all give the server's bytes,
// and twelve pinned files all hydrate.
TEST_F(VsftpdLimitTest, ReadsAndPinnedFilesAllComeInAtTwoConnections) {
  const std::vector<std::string> contents = WriteFiles(8, "f");
  WriteFiles(12, "pin");
  ASSERT_EQ(::chmod(server_.c_str(), 0755), 0);
  VsftpdServer server({.home = server_, .maxPerIp = 2});
  Partition partition;
  partition.port = server.port();
  partition.login = platform::WideToUtf8(server.user());
  partition.password = platform::WideToUtf8(server.password());
  StartPartition(partition);
  ExpectReadsAtOnce(contents, "f");
  ExpectPinnedFilesHydrate(12, "pin");
  ExpectNoFailedRead();
  StopAllConnections(0);
}

}  // namespace
}  // namespace nimbrel::test

// The command channel end to end: records from other processes (the
// extension program, raw senders, senders of another user) through the
// socket to a handler on a stand-in user-interface thread.
#include "shellchannel/command_channel.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "test_util.h"
#include "channel_test_support.h"
#include "platform/win32/errors.h"
#include "shellchannel/copy_data.h"

namespace {

using nimbrel::test::TempDir;

constexpr std::uint32_t kNobody = 65534;
// How long a sender waits for a reply that only scheduling can delay (a
// loaded machine, a sanitized build): long enough never to decide a test.
constexpr int kReplyWaitMs = 60000;

struct Call {
  std::uint64_t code;
  std::u16string path;
  bool onUiThread;
};

// Drops to the unprivileged user "nobody" in a forked child.
bool BecomeNobody() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
         ::setresuid(kNobody, kNobody, kNobody) == 0;
}

class CommandChannelTest : public testing::Test {
 protected:
  CommandChannelTest() {
    // The channel and the programs it starts find the socket here.
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
  }
  ~CommandChannelTest() override { ::unsetenv("XDG_RUNTIME_DIR"); }

  std::unique_ptr<CommandChannel> MakeChannel(std::string socketPath) {
    return std::make_unique<CommandChannel>(
        [this](std::function<void()> f) { ui_.Post(std::move(f)); },
        [this](std::uint64_t code, const std::u16string& path) -> std::uint32_t {
          std::lock_guard<std::mutex> lock(mutex_);
          calls_.push_back({code, path, std::this_thread::get_id() == ui_.id()});
          return std::filesystem::exists(platform::WideToUtf8(path)) ? 1 : 0;
        },
        std::move(socketPath), [this](const std::string& line) {
          std::lock_guard<std::mutex> lock(mutex_);
          diagnostics_.push_back(line);
        });
  }

  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<std::string> Diagnostics() {
    std::lock_guard<std::mutex> lock(mutex_);
    return diagnostics_;
  }

  TempDir runtime_{"channel-runtime"};
  TempDir files_{"channel-files"};
  UiLoop ui_;
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<std::string> diagnostics_;
};

TEST_F(CommandChannelTest, EveryCodeFromTheExtensionProgramRunsOnTheUiThread) {
  auto channel = MakeChannel(platform::CommandSocketPath());
  ASSERT_EQ(channel->socketPath(), runtime_.path() + "/nimbrel-command");
  ASSERT_TRUE(channel->Start());
  const std::string file = files_.WriteFile("папка/файл 1.txt", "x");
  const std::string folder = files_.Path("папка");
  struct Case {
    std::vector<std::string> args;
    std::uint64_t code;
    std::string path;
  };
  const Case cases[] = {
      {{"send-file", file}, 1, file},      {{"send-folder", folder}, 2, folder},
      {{"info", file}, 3, file},           {{"metadata", folder}, 4, folder},
      {{"upload", file}, 1, file},         {{"upload", folder + "/"}, 2, folder},
      {{"send", "0", file}, 0, file},      {{"send", "5", file}, 5, file},
      {{"send-file", folder}, 1, folder},  // the kind is the handler's business
  };
  for (const Case& c : cases) {
    calls_.clear();
    EXPECT_EQ(RunExtension(c.args), 0) << c.args[0];
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u) << c.args[0];
    EXPECT_EQ(calls[0].code, c.code) << c.args[0];
    EXPECT_EQ(platform::WideToUtf8(calls[0].path), c.path) << c.args[0];
    EXPECT_TRUE(calls[0].onUiThread) << c.args[0];
  }
  EXPECT_TRUE(Diagnostics().empty());
}

TEST_F(CommandChannelTest, ReplyZeroForAMissingPathReachesTheSender) {
  auto channel = MakeChannel(platform::CommandSocketPath());
  ASSERT_TRUE(channel->Start());
  const std::string missing = files_.Path("nothing-here");
  EXPECT_EQ(RunExtension({"info", missing}), 1);
  EXPECT_EQ(platform::SendCommandRecord(channel->socketPath(),
                                        EncodeCopyData(3, platform::Utf8ToWide(missing)), kReplyWaitMs),
            std::optional<std::uint32_t>(0));
  EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(CommandChannelTest, NoProgramMeansExitStatusThree) {
  EXPECT_EQ(RunExtension({"info", files_.path()}), 3);
}

TEST_F(CommandChannelTest, MalformedRecordsAreRefusedAndTheChannelGoesOn) {
  auto channel = MakeChannel(platform::CommandSocketPath());
  ASSERT_TRUE(channel->Start());
  const std::string good = EncodeCopyData(3, platform::Utf8ToWide(files_.path()));
  std::string header = good.substr(0, 12);
  struct Case {
    const char* name;
    std::string bytes;
    const char* diagnostic;
  };
  std::string longCount = good;
  longCount[8] = static_cast<char>(longCount[8] + 2);
  std::string noZero = good;
  noZero[noZero.size() - 2] = 'x';
  std::string huge(12, '\0');
  huge[0] = 1;
  huge[10] = 0x10;  // count 1 MiB
  const Case cases[] = {
      {"header only in part", good.substr(0, 7), "fewer than its 12-byte header"},
      {"count above what arrives", longCount, "disagrees with"},
      {"more than the count", good + "zz", "disagrees with"},
      {"no terminating zero", noZero, "no terminating zero"},
      {"oversized count", huge, "exceeds the limit"},
      {"oversized stream", good + std::string(kMaxCopyDataRecord, 'a'), "the record exceeds"},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(platform::SendCommandRecord(channel->socketPath(), c.bytes, kReplyWaitMs)) << c.name;
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE) << c.name;
    auto lines = Diagnostics();
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_NE(lines.back().find(c.diagnostic), std::string::npos) << c.name << ": " << lines.back();
    EXPECT_EQ(lines.back().rfind("Shell command refused", 0), 0u) << lines.back();
  }
  EXPECT_EQ(Diagnostics().size(), std::size(cases));
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(platform::SendCommandRecord(channel->socketPath(), good, kReplyWaitMs),
            std::optional<std::uint32_t>(1));
}

TEST_F(CommandChannelTest, ARecordThatNeverEndsTimesOut) {
  auto channel = MakeChannel(platform::CommandSocketPath());
  channel->SetRecordTimeout(200);
  ASSERT_TRUE(channel->Start());
  // The record's clock starts when the channel takes the connection up, so
  // the channel is kept busy until the half record is in: a command whose
  // handler waits for a user-interface thread that is held.
  std::promise<void> release;
  ui_.Post([done = release.get_future().share()] { done.wait(); });
  std::thread busy([&] {
    EXPECT_EQ(platform::SendCommandRecord(channel->socketPath(), EncodeCopyData(4, u"/"), kReplyWaitMs),
              std::optional<std::uint32_t>(1));
  });
  // A sender that writes half a record and then waits, never ending its side.
  nimbrel::test::Forked sender([&](int, int out) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, channel->socketPath().c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
    if (::write(fd, "\3\0\0\0", 4) != 4) return 3;
    (void)!::write(out, "sent\n", 5);
    char c;
    return ::read(fd, &c, 1) == 0 ? 0 : 2;  // closed without a reply
  });
  EXPECT_EQ(sender.ReadLine(), "sent");
  release.set_value();
  busy.join();
  int status = sender.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto lines = Diagnostics();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("did not arrive in time (4 bytes received)"), std::string::npos)
      << lines[0];
}

TEST_F(CommandChannelTest, ASenderOfAnotherUserIsRefusedBeforeAnythingRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a sender as another user";
  // A folder and socket the other user can reach, so that only the peer
  // check stands in its way.
  TempDir open("channel-open");
  ASSERT_EQ(::chmod(open.path().c_str(), 0755), 0);
  auto channel = MakeChannel(open.Path("socket"));
  ASSERT_TRUE(channel->Start());
  ASSERT_EQ(::chmod(channel->socketPath().c_str(), 0666), 0);
  const std::string record = EncodeCopyData(3, platform::Utf8ToWide(files_.path()));
  nimbrel::test::Forked sender([&](int, int) {
    if (!BecomeNobody()) return 10;
    auto reply = platform::SendCommandRecord(channel->socketPath(), record, kReplyWaitMs);
    if (reply) return 11;
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : 12;
  });
  int status = sender.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(Calls().empty());
  auto lines = Diagnostics();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("(uid 65534"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("neither this program's user nor root"), std::string::npos);
  // The program's own user is still served.
  EXPECT_EQ(platform::SendCommandRecord(channel->socketPath(), record, kReplyWaitMs),
            std::optional<std::uint32_t>(1));
}

TEST_F(CommandChannelTest, TheSenderRefusesAListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  TempDir open("channel-open");
  ASSERT_EQ(::chmod(open.path().c_str(), 0777), 0);
  const std::string path = open.Path("socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  // The child only makes system calls: a forked copy of a threaded process
  // must not take locks (the allocator's) that another thread may have held.
  nimbrel::test::Forked listener([&](int in, int out) {
    if (!BecomeNobody()) return 10;
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(address.sun_path, 0666) != 0 || ::listen(fd, 1) != 0) {
      return 11;
    }
    (void)!::write(out, "ready\n", 6);
    int connection = ::accept(fd, nullptr, nullptr);
    char byte;
    // The sender hangs up without sending anything.
    return connection >= 0 && ::read(connection, &byte, 1) == 0 ? 0 : 12;
  });
  ASSERT_EQ(listener.ReadLine(), "ready");
  SetLastError(0);
  EXPECT_FALSE(platform::SendCommandRecord(path, EncodeCopyData(3, u"/tmp"), kReplyWaitMs));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  int status = listener.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(CommandChannelTest, StopAbandonsACommandTheUiThreadHasNotRun) {
  std::mutex m;
  std::vector<std::function<void()>> held;
  std::condition_variable posted;
  bool ran = false;
  CommandChannel channel(
      [&](std::function<void()> f) {
        std::lock_guard<std::mutex> lock(m);
        held.push_back(std::move(f));
        posted.notify_all();
      },
      [&](std::uint64_t, const std::u16string&) -> std::uint32_t {
        ran = true;
        return 1;
      },
      platform::CommandSocketPath(), [](const std::string&) {});
  ASSERT_TRUE(channel.Start());
  std::optional<std::uint32_t> reply = 7;
  DWORD error = 0;
  std::thread sender([&] {
    reply = platform::SendCommandRecord(channel.socketPath(), EncodeCopyData(3, u"/"), 10000);
    error = GetLastError();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(posted.wait_for(lock, std::chrono::seconds(10), [&] { return !held.empty(); }));
  }
  channel.Stop();
  sender.join();
  EXPECT_FALSE(reply);
  EXPECT_EQ(error, ERROR_BROKEN_PIPE);
  held[0]();  // the late call does nothing
  EXPECT_FALSE(ran);
  EXPECT_FALSE(std::filesystem::exists(channel.socketPath()));
}

TEST_F(CommandChannelTest, ASecondChannelOnALiveSocketFailsAndAStaleOneIsReplaced) {
  auto first = MakeChannel(platform::CommandSocketPath());
  ASSERT_TRUE(first->Start());
  auto second = MakeChannel(platform::CommandSocketPath());
  EXPECT_FALSE(second->Start());
  // The first channel serves one connection at a time, in order: once it
  // has answered a record sent after the second one's liveness probe, it
  // has seen the probe too, which is no record and leaves no line.
  EXPECT_EQ(platform::SendCommandRecord(first->socketPath(), EncodeCopyData(4, u"/"), kReplyWaitMs),
            std::optional<std::uint32_t>(1));
  ASSERT_EQ(Diagnostics().size(), 1u) << Diagnostics().back();
  EXPECT_NE(Diagnostics()[0].find("error 183"), std::string::npos) << Diagnostics()[0];
  first.reset();
  // A socket file without a listener, as a crashed run leaves it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, second->socketPath().c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  EXPECT_TRUE(second->Start());
  EXPECT_EQ(platform::SendCommandRecord(second->socketPath(), EncodeCopyData(4, u"/"), kReplyWaitMs),
            std::optional<std::uint32_t>(1));
}

}  // namespace

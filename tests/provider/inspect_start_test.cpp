// nimbrel-inspect start run as a real process, driven through its standard
// input: Start, an on-demand read by another process, Update, Stop, Start,
// exit; and the stop-all routine on SIGTERM and at the end of input.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/storage/sync_root_manager.h"
#include "platform/win32/module.h"
#include "provider_fixture.h"

extern char** environ;

namespace nimbrel::test {
namespace {

using winrt::Windows::Storage::Provider::StorageProviderSyncRootManager;

// The tool with pipes on its standard input and output (standard error
// joins the output).
class Inspect {
 public:
  Inspect(const std::string& config, const std::string& stateFolder) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<std::string> args = {NIMBREL_INSPECT_PATH, "start", config};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"NIMBREL_STATE_DIR=" + stateFolder};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("NIMBREL_STATE_DIR=", 0) != 0) env.push_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Inspect() {
    CloseInput();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  void Send(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void Signal(int signal) { ::kill(pid_, signal); }

  // Reads until a line equal to `line` arrives (30 s at most); returns
  // everything read so far, or "" on time-out.
  std::string ReadUntil(const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      std::size_t at = buffer_.find(line + "\n");
      if (at != std::string::npos && (at == 0 || buffer_[at - 1] == '\n')) {
        std::string text = buffer_.substr(0, at + line.size() + 1);
        buffer_.erase(0, at + line.size() + 1);
        return text;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Waits for the process; its exit status, or -1.
  int Wait() {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

class InspectStartTest : public ProviderTest {
 protected:
  // Writes the configuration beside a stand-in executable in app_.
  std::string Configure() {
    Load({Partition{}});
    ResetConnectionTableForTests();
    return app_ + "/nimbrel_cfg.json";
  }
};

TEST_F(InspectStartTest, DrivenThroughStandardInput) {
  temp_->WriteFile("server/docs/a.txt", "on demand");
  StartServer();
  Inspect inspect(Configure(), temp_->Path("state"));

  const std::string start = inspect.ReadUntil("started");
  ASSERT_FALSE(start.empty());
  EXPECT_NE(start.find("balloon\tУстанавливается соединение\n"), std::string::npos) << start;
  EXPECT_NE(start.find("Succesfully called AddFolderToSearchIndexer on \"file:///" + local_ + "\"\n"),
            std::string::npos) << start;
  EXPECT_NE(start.find("status\tOrvane-Nimbrel v0.1 2104291\\r\\nСостояние:\\r\\n   Активно\\r\\n"),
            std::string::npos) << start;

  ChildResult read = Run({"/bin/cat", LocalPath("docs/a.txt")});
  EXPECT_EQ(read.exitCode, 0);
  EXPECT_EQ(read.output, "on demand");

  inspect.Send("update");
  const std::string update = inspect.ReadUntil("done update");
  EXPECT_NE(update.find("counters\t[ 0, 1 ]\n"), std::string::npos) << update;
  EXPECT_NE(update.find("balloon\tОбновление\n"), std::string::npos) << update;

  inspect.Send("stop");
  const std::string stop = inspect.ReadUntil("done stop");
  // The watcher's own stop lines come between the balloon and the disconnect.
  const std::size_t stopping = stop.find("balloon\tЗавершение синхронизации\n");
  ASSERT_NE(stopping, std::string::npos) << stop;
  EXPECT_NE(stop.find("Shutting down\n", stopping), std::string::npos) << stop;
  EXPECT_NE(stop.find("balloon\tСинхронизация остановлена\n"), std::string::npos) << stop;
  platform::SetPlatformStateFolder(temp_->Path("state"));
  EXPECT_TRUE(StorageProviderSyncRootManager::GetCurrentSyncRoots().empty());

  inspect.Send("start");
  EXPECT_FALSE(inspect.ReadUntil("done start").empty());
  EXPECT_EQ(StorageProviderSyncRootManager::GetCurrentSyncRoots().size(), 1u);
  inspect.Send("bogus");
  EXPECT_FALSE(inspect.ReadUntil("done bogus").empty());
  inspect.Send("exit");
  const std::string exit = inspect.ReadUntil("done exit");
  EXPECT_NE(exit.find("Shutting down\n"), std::string::npos) << exit;
  EXPECT_EQ(inspect.Wait(), 0);
  EXPECT_TRUE(StorageProviderSyncRootManager::GetCurrentSyncRoots().empty());
}

TEST_F(InspectStartTest, SignalAndEndOfInputRunTheStopAllRoutine) {
  temp_->WriteFile("server/a.txt", "a");
  StartServer();
  const std::string config = Configure();
  platform::SetPlatformStateFolder(temp_->Path("state"));
  for (int signal : {SIGTERM, SIGINT, 0}) {
    SCOPED_TRACE(signal);
    Inspect inspect(config, temp_->Path("state"));
    ASSERT_FALSE(inspect.ReadUntil("started").empty());
    EXPECT_EQ(StorageProviderSyncRootManager::GetCurrentSyncRoots().size(), 1u);
    if (signal != 0) {
      inspect.Signal(signal);
    } else {
      inspect.CloseInput();
    }
    EXPECT_FALSE(inspect.ReadUntil("Shutting down").empty());
    EXPECT_EQ(inspect.Wait(), 0);
    EXPECT_TRUE(StorageProviderSyncRootManager::GetCurrentSyncRoots().empty());
  }
}

}  // namespace
}  // namespace nimbrel::test

// nimbrel-inspect start run as a real process, driven through its standard
// input: Start, an on-demand read by another process, Update, Stop, Start,
// exit; and the stop-all routine on SIGTERM and at the end of input.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <string>
#include <vector>

#include "platform/storage/sync_root_manager.h"
#include "platform/win32/module.h"
#include "filter_fixture.h"
#include "provider_fixture.h"
#include "test_util.h"

namespace nimbrel::test {
namespace {

using winrt::Windows::Storage::Provider::StorageProviderSyncRootManager;

// The tool with pipes on its standard input and output (standard error
// joins the output), keeping its platform state in stateFolder.
Child StartInspect(const std::string& config, const std::string& stateFolder) {
  return Child({NIMBREL_INSPECT_PATH, "start", config},
               {.environment = {"NIMBREL_STATE_DIR=" + stateFolder}, .input = true});
}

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
  Child inspect = StartInspect(Configure(), temp_->Path("state"));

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

  ASSERT_TRUE(inspect.Send("update\n"));
  const std::string update = inspect.ReadUntil("done update");
  EXPECT_NE(update.find("counters\t[ 0, 1 ]\n"), std::string::npos) << update;
  EXPECT_NE(update.find("balloon\tОбновление\n"), std::string::npos) << update;

  ASSERT_TRUE(inspect.Send("stop\n"));
  const std::string stop = inspect.ReadUntil("done stop");
  // The watcher's own stop lines come between the balloon and the disconnect.
  const std::size_t stopping = stop.find("balloon\tЗавершение синхронизации\n");
  ASSERT_NE(stopping, std::string::npos) << stop;
  EXPECT_NE(stop.find("Shutting down\n", stopping), std::string::npos) << stop;
  EXPECT_NE(stop.find("balloon\tСинхронизация остановлена\n"), std::string::npos) << stop;
  platform::SetPlatformStateFolder(temp_->Path("state"));
  EXPECT_TRUE(StorageProviderSyncRootManager::GetCurrentSyncRoots().empty());

  ASSERT_TRUE(inspect.Send("start\n"));
  EXPECT_FALSE(inspect.ReadUntil("done start").empty());
  EXPECT_EQ(StorageProviderSyncRootManager::GetCurrentSyncRoots().size(), 1u);
  ASSERT_TRUE(inspect.Send("bogus\n"));
  EXPECT_FALSE(inspect.ReadUntil("done bogus").empty());
  ASSERT_TRUE(inspect.Send("exit\n"));
  const std::string exit = inspect.ReadUntil("done exit");
  EXPECT_NE(exit.find("Shutting down\n"), std::string::npos) << exit;
  EXPECT_EQ(Finish(inspect).exitCode, 0);
  EXPECT_TRUE(StorageProviderSyncRootManager::GetCurrentSyncRoots().empty());
}

TEST_F(InspectStartTest, SignalAndEndOfInputRunTheStopAllRoutine) {
  temp_->WriteFile("server/a.txt", "a");
  StartServer();
  const std::string config = Configure();
  platform::SetPlatformStateFolder(temp_->Path("state"));
  for (int signal : {SIGTERM, SIGINT, 0}) {
    SCOPED_TRACE(signal);
    Child inspect = StartInspect(config, temp_->Path("state"));
    ASSERT_FALSE(inspect.ReadUntil("started").empty());
    EXPECT_EQ(StorageProviderSyncRootManager::GetCurrentSyncRoots().size(), 1u);
    if (signal != 0) {
      inspect.Kill(signal);
    } else {
      inspect.CloseInput();
    }
    EXPECT_FALSE(inspect.ReadUntil("Shutting down").empty());
    EXPECT_EQ(Finish(inspect).exitCode, 0);
    EXPECT_TRUE(StorageProviderSyncRootManager::GetCurrentSyncRoots().empty());
  }
}

void FillIn(std::string& text, const std::string& key, const std::string& value) {
  const std::string empty = "\"" + key + "\": \"\"";
  const std::size_t at = text.find(empty);
  ASSERT_NE(at, std::string::npos) << key << " in\n" << text;
  text.replace(at, empty.size(), "\"" + key + "\": \"" + value + "\"");
}

// The example a first start writes: its sample partition is left out with
// its line until a user fills it in; filled in (the server as host:port)
// it starts against the server and downloads on demand.
TEST_F(InspectStartTest, FirstStartExampleFilledInStartsAPartition) {
  temp_->WriteFile("server/docs/a.txt", "from the sample");
  StartServer();
  const std::string config = app_ + "/nimbrel_cfg.json";
  ASSERT_TRUE(writeExampleConfiguration(platform::Utf8ToWide(config)));

  AppSettings unfilled;
  std::vector<LeftOutPartition> leftOut;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(loadConfiguration(platform::Utf8ToWide(config), unfilled, &leftOut));
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(unfilled.partitions.empty());
  ASSERT_EQ(leftOut.size(), 1u);
  EXPECT_EQ(platform::WideToUtf8(leftOut[0].line),
            "Partition 1 \"ftp\" is left out: LOCAL_PATH, CONNECTION.URL and CONNECTION.LOGIN are empty.");

  std::string text = ReadFile(config);
  FillIn(text, "LOCAL_PATH", local_);
  FillIn(text, "URL", "127.0.0.1:" + std::to_string(ftp_->port()));
  FillIn(text, "LOGIN", "user");
  FillIn(text, "PASSWORD", "pass");
  temp_->WriteFile("app/nimbrel_cfg.json", text);

  Child inspect = StartInspect(config, temp_->Path("state"));
  const std::string start = inspect.ReadUntil("started");
  ASSERT_FALSE(start.empty());
  EXPECT_EQ(start.find("left out"), std::string::npos) << start;
  ChildResult read = Run({"/bin/cat", LocalPath("docs/a.txt")});
  EXPECT_EQ(read.exitCode, 0);
  EXPECT_EQ(read.output, "from the sample");
  ASSERT_TRUE(inspect.Send("exit\n"));
  EXPECT_FALSE(inspect.ReadUntil("done exit").empty());
  EXPECT_EQ(Finish(inspect).exitCode, 0);
}

// A partition whose placeholders the service cannot hold at all (a root on
// tmpfs while the service is forced to pre-content events) does not start:
// the balloon, the status text and the partition's log say why, instead of
// a start that looks fine and shows no file.
TEST_F(InspectStartTest, APartitionTheServiceCannotHoldFailsItsStartAndSaysWhy) {
  temp_->WriteFile("server/a.txt", "a");
  StartServer();
  FilterService forced(temp_->MakeDir("forced"), {"--events", "pre-content"});
  if (const std::string error = forced.Start(); !error.empty()) GTEST_SKIP() << error;
  char pattern[] = "/dev/shm/nimbrel-start-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string shm = pattern;
  ASSERT_EQ(::chown(shm.c_str(), kUserId, kGroupId), 0);
  Partition partition;
  partition.local = shm;
  Load({partition});
  ResetConnectionTableForTests();
  Child inspect({NIMBREL_INSPECT_PATH, "start", app_ + "/nimbrel_cfg.json"},
                {.environment = {"NIMBREL_STATE_DIR=" + temp_->Path("state"),
                                 "NIMBREL_FILTER_SOCKET=" + forced.socket()},
                 .input = true});
  const std::string start = inspect.ReadUntil("started");
  const std::string why = "Синхронизация не запущена: служба nimbrel-filterd не может создать заполнители в папке " + shm;
  EXPECT_NE(start.find("balloon\t" + why), std::string::npos) << start;
  EXPECT_NE(start.find("status\tOrvane-Nimbrel v0.1 2104291\\r\\nСостояние:\\r\\n   Неактивно: " + why),
            std::string::npos) << start;
  EXPECT_EQ(start.find("   Активно\\r\\n"), std::string::npos) << start;
  inspect.CloseInput();
  EXPECT_EQ(Finish(inspect).exitCode, 0);
  std::string logs;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(app_ + "/Log")) {
    if (entry.is_regular_file()) logs += ReadFile(entry.path().string());
  }
  EXPECT_NE(logs.find(why), std::string::npos) << logs;
  RunProcess("/bin/rm", {"-rf", shm});
}

}  // namespace
}  // namespace nimbrel::test

// The started program end to end: partitions on the test FTP server started
// through the sync commands (in this process, or by `nimbrel-inspect start`),
// pinned and unpinned with `nimbrel-inspect pin`/`unpin` by another user's
// process, updated, and sent to the server.
#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/win32/strings.h"
#include "shellchannel/shell_command.h"
#include "inspect_state.h"
#include "tracking_support.h"

namespace nimbrel::test {
namespace {

namespace fs = std::filesystem;

class StartTest : public ProviderTest {
 protected:
  // Start, then the time the watcher needs for its first read.
  void Start() {
    StartPartition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  // nimbrel-inspect for Run, which runs it as another user.
  std::string Inspect() const { return CopyForOtherUsers(NIMBREL_INSPECT, temp_->path()); }
};

TEST_F(StartTest, PinAndUnpinHydrateAndFreeFilesAndFolders) {
  const std::string one = Pattern(70000, 1), two = Pattern(9000, 2), three = Pattern(1, 3);
  temp_->WriteFile("server/one.bin", one);
  temp_->WriteFile("server/dir/two.bin", two);
  temp_->WriteFile("server/dir/sub/three.bin", three);
  StartServer();
  Start();
  const std::string onePath = LocalPath("one.bin");
  ASSERT_TRUE(Has(State(onePath), "hydrated=no"));

  ASSERT_EQ(Run({Inspect(), "pin", onePath}).exitCode, 0);
  EXPECT_TRUE(Eventually([&] { return Has(State(onePath), "hydrated=yes"); }));
  EXPECT_EQ(ReadFile(onePath), one);

  ASSERT_EQ(Run({Inspect(), "pin", LocalPath("dir")}).exitCode, 0);
  EXPECT_TRUE(Eventually([&] {
    return Has(State(LocalPath("dir/two.bin")), "hydrated=yes") &&
           Has(State(LocalPath("dir/sub/three.bin")), "hydrated=yes");
  }));
  EXPECT_EQ(ReadFile(LocalPath("dir/sub/three.bin")), three);

  ASSERT_EQ(Run({Inspect(), "unpin", onePath, LocalPath("dir")}).exitCode, 0);
  for (const std::string& path : {onePath, LocalPath("dir/two.bin"), LocalPath("dir/sub/three.bin")}) {
    EXPECT_TRUE(Eventually([&] { return Has(State(path), " ondisk=0 "); })) << State(path);
  }
  EXPECT_TRUE(target_.balloons().size() == 1) << "only Start's own balloon";
}

TEST_F(StartTest, UnpinOfAFileOpenElsewhereWarnsOnceAndKeepsItLocal) {
  temp_->WriteFile("server/dir/busy.txt", "busy content");
  StartServer();
  Start();
  const std::string path = LocalPath("dir/busy.txt");
  ASSERT_EQ(Run({"/bin/cat", path}).output, "busy content");
  Holder holder(path, kUserId, kGroupId);
  ASSERT_TRUE(holder.opened());
  ASSERT_EQ(Run({Inspect(), "unpin", path}).exitCode, 0);
  const std::string message =
      "Не удалось освободить пространство занимаемое файлом busy.txt: Файл занят другой программой.";
  EXPECT_TRUE(Eventually([&] { return target_.balloons().size() == 2; }));
  EXPECT_TRUE(Eventually([&] { return Has(State(path), "pin=none"); })) << State(path);
  // The cleared bit is one more change; it finds neither bit.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(target_.balloons(), (std::vector<std::string>{"Устанавливается соединение", message}));
  EXPECT_EQ(LogMessages(Connection()),
            (std::vector<std::string>{"Соединение установлено.", message}));
  EXPECT_TRUE(Has(State(path), "hydrated=yes")) << State(path);
  EXPECT_EQ(ReadFile(path), "busy content");
}

TEST_F(StartTest, UpdateFlagsKeptContentAndRemovesEmptyPlaceholdersTheServerLost) {
  temp_->WriteFile("server/keep.txt", "keep");
  temp_->WriteFile("server/hot.txt", "hot");
  temp_->WriteFile("server/cold.txt", "cold");
  temp_->WriteFile("server/cold2.txt", "cold2");
  StartServer();
  Start();
  ASSERT_EQ(Run({"/bin/cat", LocalPath("hot.txt")}).output, "hot");
  fs::remove(ServerPath("hot.txt"));
  fs::remove(ServerPath("cold.txt"));

  commands_->OnUpdate();
  EXPECT_TRUE(Has(State(LocalPath("hot.txt")), "hydrated=yes insync=no"));
  EXPECT_FALSE(fs::exists(LocalPath("cold.txt")));
  EXPECT_TRUE(Has(State(LocalPath("keep.txt")), "insync=yes"));
  EXPECT_TRUE(Has(State(LocalPath("cold2.txt")), "hydrated=no insync=yes"));

  // The server is gone: nothing is deleted or flagged.
  fs::remove(ServerPath("cold2.txt"));
  ftp_->Stop();
  commands_->OnUpdate();
  EXPECT_TRUE(fs::exists(LocalPath("cold2.txt")));
  EXPECT_TRUE(Has(State(LocalPath("keep.txt")), "insync=yes"));
  const std::vector<std::string> balloons = target_.balloons();
  EXPECT_TRUE(std::any_of(balloons.begin(), balloons.end(), [](const std::string& text) {
    return Has(text, "не удалось установить соединение с сервером");
  }));
  EXPECT_TRUE(Has(LogText(), "не удалось установить соединение с сервером"));
}

// The interactive commands are not used here.
class NoUi : public ShellCommandUi {
 public:
  void showInfo(const std::u16string&) override {}
  void showMetadataNotice() override {}
};

TEST_F(StartTest, ALocalChangeMakesAFileNotInSyncAndSendUploadsIt) {
  temp_->WriteFile("server/doc.txt", "server copy");
  StartServer();
  Start();
  const std::string path = LocalPath("doc.txt");
  ASSERT_EQ(Run({"/bin/sh", "-c", "printf ' changed here' >> \"$0\"", path}).exitCode, 0);
  EXPECT_TRUE(Eventually([&] { return Has(State(path), "insync=no"); })) << State(path);
  NoUi ui;
  EXPECT_EQ(OnShellCommand(SendFile, platform::Utf8ToWide(path), ui), 1u);
  EXPECT_EQ(ReadFile(ServerPath("doc.txt")), "server copy changed here");
  EXPECT_TRUE(Has(State(path), "insync=yes"));
  EXPECT_EQ(uploadCount.load(), 1u);
}

TEST_F(StartTest, InspectStartSendsFilesAndFolders) {
  temp_->MakeDir("server/tree");
  StartServer();
  Load({Partition{}});
  temp_->WriteFile("local/new.txt", "new");
  temp_->WriteFile("local/tree/a.txt", "a");
  temp_->WriteFile("local/tree/sub/b.txt", "b");
  const std::string script =
      "printf 'send %s\\nsendfolder %s\\nsend %s\\n' \"$3\" \"$4\" \"$5\" | "
      "NIMBREL_STATE_DIR=\"$2\" \"$0\" start \"$1\"";
  const ChildResult result =
      RunAs(0, 0, {"/bin/sh", "-c", script, NIMBREL_INSPECT, app_ + "/nimbrel_cfg.json",
                   temp_->Path("state"), LocalPath("new.txt"), LocalPath("tree"),
                   LocalPath("missing.txt")});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_TRUE(Has(result.output, "balloon\tФайл new.txt успешно загружен на сервер.\n"))
      << result.output;
  EXPECT_TRUE(Has(result.output, "reply\t1\ndone send\n")) << result.output;
  EXPECT_TRUE(Has(result.output, "reply\t1\ndone sendfolder\n")) << result.output;
  EXPECT_TRUE(Has(result.output, "reply\t0\ndone send\n")) << result.output;
  EXPECT_EQ(ReadFile(ServerPath("new.txt")), "new");
  EXPECT_EQ(ReadFile(ServerPath("tree/a.txt")), "a");
  EXPECT_EQ(ReadFile(ServerPath("tree/sub/b.txt")), "b");
}

}  // namespace
}  // namespace nimbrel::test

namespace nimbrel::test {
namespace {

// A read that asks not to count as an access (opened with O_NOATIME, as
// GLib does when a file manager guesses a file's type from its first bytes,
// for every name whose type the name does not tell) downloads nothing: it
// fails at once with EPERM and the file stays a placeholder, so the folder
// lists at once. gio takes the type from the name then. A plain read of the
// same process's user downloads the file as ever.
TEST_F(StartTest, ReadsThatDoNotCountAsAnAccessDownloadNothing) {
  temp_->WriteFile("server/plain.tx", "the content of plain.tx");
  StartServer();
  Start();
  const std::string path = LocalPath("plain.tx");
  ASSERT_TRUE(Has(State(path), "hydrated=no")) << State(path);

  const ChildResult peek =
      RunAs(0, 0, {"/bin/dd", "if=" + path, "iflag=noatime", "bs=4096", "count=1", "status=none"});
  EXPECT_NE(peek.exitCode, 0);
  EXPECT_NE(peek.output.find("Operation not permitted"), std::string::npos) << peek.output;
  if (std::filesystem::exists("/usr/bin/gio")) {
    const ChildResult info = RunAs(0, 0, {"/usr/bin/gio", "info", "-a", "standard::content-type", path});
    EXPECT_EQ(info.exitCode, 0) << info.output;
    EXPECT_NE(info.output.find("standard::content-type: "), std::string::npos) << info.output;
  }
  EXPECT_TRUE(Has(State(path), "hydrated=no")) << State(path);
  EXPECT_EQ(downloadCount.load(), 0u);

  const ChildResult read = RunAs(0, 0, {"/bin/cat", path});
  EXPECT_EQ(read.exitCode, 0);
  EXPECT_EQ(read.output, "the content of plain.tx");
  EXPECT_TRUE(Eventually([&] { return Has(State(path), "hydrated=yes"); })) << State(path);
}

}  // namespace
}  // namespace nimbrel::test

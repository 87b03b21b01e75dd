// Upload of local files and the extension's commands, against a real FTP
// server and a real sync root connected to the cloud-files tests' provider.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/win32/strings.h"
#include "syncstate/in_sync.h"
#include "remote/upload.h"
#include "shellchannel/shell_command.h"
#include "tracking_support.h"

namespace nimbrel::test {
namespace {

namespace fs = std::filesystem;

std::u16string Wide(const std::string& path) { return platform::Utf8ToWide(path); }

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class UploadTest : public TrackingTest {
 protected:
  void SetUp() override {
    TrackingTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(Connect(), S_OK);
    server_.emplace(FtpServerOptions{.root = serverDir_.path()});
    connection_ = &AddConnection(kTransportFtp, server_->port());
  }

  TempDir serverDir_{"nimbrel-upload-srv"};
  std::optional<FtpServer> server_;
  Tarnwell_Connection* connection_ = nullptr;
};

TEST_F(UploadTest, StoresTheFileAndReportsEachOutcome) {
  serverDir_.MakeDir("есть");
  serverDir_.MakeDir("one");
  struct Case {
    std::string relative;
    bool stored;
  };
  // A new root file, a Cyrillic name (UTF-8 on the wire), a new folder one
  // level below an existing one, and a file two levels into missing folders.
  const Case cases[] = {{"new.txt", true},
                        {"есть/файл.txt", true},
                        {"one/made/x.txt", true},
                        {"missing/deeper/y.txt", false}};
  std::uint32_t uploads = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    const std::string path = temp_->WriteFile("root/" + c.relative, "content of " + c.relative);
    const std::string name = c.relative.substr(c.relative.rfind('/') + 1);
    const std::size_t balloonsBefore = status_.balloons().size();
    const int redrawsBefore = status_.statusRedraws();
    UploadFile(*connection_, Wide(path));
    const std::string message = c.stored ? "Файл " + name + " успешно загружен на сервер."
                                          : "Ошибка загрузки файла " + name + ".";
    ASSERT_EQ(status_.balloons().size(), balloonsBefore + 1);
    EXPECT_EQ(status_.balloons().back(), message);
    EXPECT_EQ(LogMessages(*connection_).back(), message);
    EXPECT_EQ(status_.statusRedraws(), redrawsBefore + 1);
    uploads += c.stored;
    EXPECT_EQ(uploadCount.load(), uploads);
    EXPECT_EQ(Read(serverDir_.Path(c.relative)), c.stored ? "content of " + c.relative : "");
    EXPECT_EQ(InSync(path), c.stored);
    EXPECT_EQ(NeedsUpload(Wide(path)), !c.stored);
  }
  EXPECT_EQ(status_.counters(), "[ 3, 0 ]");
  const ChildResult state = RunAs(0, 0, {NIMBREL_INSPECT, "state", root_ + "/new.txt"});
  EXPECT_NE(state.output.find("identity=/new.txt\n"), std::string::npos) << state.output;

  // No server: the connection message, no count, no status.
  server_->Stop();
  const std::string lost = temp_->WriteFile("root/lost.txt", "lost");
  const int redraws = status_.statusRedraws();
  UploadFile(*connection_, Wide(lost));
  const std::string message =
      "Ошибка загрузки файла lost.txt. Не удалось устпновить соединение с сервером.";
  const std::vector<std::string> balloons = status_.balloons();
  EXPECT_EQ(balloons.back(), message);
  EXPECT_EQ(std::count(balloons.begin(), balloons.end(), message), 1);
  EXPECT_EQ(LogMessages(*connection_).back(), message);
  EXPECT_EQ(uploadCount.load(), 3u);
  EXPECT_EQ(status_.statusRedraws(), redraws);
}

// The names in a server folder, sorted.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A transfer the server cuts midway fails and leaves the server's earlier
// copy as it was, with no temporary file beside it; a server that refuses to
// rename gets the file under its own name, and the log says so once.
TEST_F(UploadTest, ABrokenTransferNeverReplacesTheServersCopy) {
  serverDir_.WriteFile("keep.bin", "earlier copy");
  const std::string big(1024 * 1024, 'n');
  const std::string path = temp_->WriteFile("root/keep.bin", big);
  server_->Stop();
  server_.emplace(FtpServerOptions{.root = serverDir_.path(), .cutUpload = 64 * 1024});
  connection_->config.port = server_->port();
  UploadFile(*connection_, Wide(path));
  EXPECT_EQ(status_.balloons().back(), "Ошибка загрузки файла keep.bin.");
  EXPECT_EQ(Read(serverDir_.Path("keep.bin")), "earlier copy");
  EXPECT_EQ(Names(serverDir_.path()), std::vector<std::string>{"keep.bin"});
  EXPECT_EQ(uploadCount.load(), 0u);
  EXPECT_FALSE(InSync(path));

  // No renames (pyftpdlib's "f"): the file is stored directly, twice, and the
  // log names the change once.
  server_->Stop();
  server_.emplace(FtpServerOptions{.root = serverDir_.path(), .perm = "elradmwMT"});
  connection_->config.port = server_->port();
  UploadFile(*connection_, Wide(path));
  EXPECT_EQ(status_.balloons().back(), "Файл keep.bin успешно загружен на сервер.");
  EXPECT_TRUE(Read(serverDir_.Path("keep.bin")) == big);
  EXPECT_EQ(Names(serverDir_.path()), std::vector<std::string>{"keep.bin"});
  const std::string second = temp_->WriteFile("root/second.txt", "second");
  UploadFile(*connection_, Wide(second));
  EXPECT_EQ(Read(serverDir_.Path("second.txt")), "second");
  const std::vector<std::string> log = LogMessages(*connection_);
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& line) { return line.find("refused to rename") != std::string::npos; }),
            1)
      << ::testing::PrintToString(log);
  EXPECT_EQ(uploadCount.load(), 2u);
}

// Records what the interactive commands would show.
class RecordingUi : public ShellCommandUi {
 public:
  void showInfo(const std::u16string& path) override { infos.push_back(path); }
  void showMetadataNotice() override { ++notices; }
  std::vector<std::u16string> infos;
  int notices = 0;
};

TEST_F(UploadTest, SendFileUploadsOnlyWhatIsNotInSync) {
  RecordingUi ui;
  const std::string path = temp_->WriteFile("root/doc.txt", "first");
  EXPECT_EQ(OnShellCommand(SendFile, Wide(path), ui), 1u);
  EXPECT_EQ(Read(serverDir_.Path("doc.txt")), "first");
  EXPECT_EQ(uploadCount.load(), 1u);

  // In sync now: nothing to send.
  EXPECT_EQ(OnShellCommand(SendFile, Wide(path), ui), 1u);
  EXPECT_EQ(uploadCount.load(), 1u);

  // Another program changes it: no longer in sync, and sent again.
  ASSERT_EQ(RunAs(0, 0, {"/bin/sh", "-c", "printf ' and second' >> \"$0\"", path}).exitCode, 0);
  ASSERT_TRUE(Eventually([&] { return NeedsUpload(Wide(path)); }));
  EXPECT_EQ(OnShellCommand(SendFile, Wide(path), ui), 1u);
  EXPECT_EQ(Read(serverDir_.Path("doc.txt")), "first and second");
  EXPECT_EQ(uploadCount.load(), 2u);
  EXPECT_TRUE(ui.infos.empty());
}

TEST_F(UploadTest, SendFolderUploadsTheFilesNotInSyncAtEveryDepth) {
  RecordingUi ui;
  serverDir_.MakeDir("tree/sub");
  const std::string a = temp_->WriteFile("root/tree/a.txt", "a");
  const std::string b = temp_->WriteFile("root/tree/sub/b.txt", "b");
  const std::string c = temp_->WriteFile("root/tree/sub/already-in-sync.txt", "c");
  MarkInSync(Wide(c), u"tree\\sub\\already-in-sync.txt", *connection_);
  ASSERT_FALSE(NeedsUpload(Wide(c))) << "the fixed part of the record counts, not the result code";

  EXPECT_EQ(OnShellCommand(SendFolder, Wide(root_ + "/tree"), ui), 1u);
  EXPECT_EQ(Read(serverDir_.Path("tree/a.txt")), "a");
  EXPECT_EQ(Read(serverDir_.Path("tree/sub/b.txt")), "b");
  EXPECT_FALSE(fs::exists(serverDir_.Path("tree/sub/already-in-sync.txt")));
  EXPECT_EQ(uploadCount.load(), 2u);
  EXPECT_FALSE(fs::exists(serverDir_.Path("tree/sub/sub")));
}

// Links in the partition folder that lead out of it: what they name is
// never sent, each refusal is the upload's failure message with the reason
// in the log, and a folder upload does not descend into them.
TEST_F(UploadTest, ItemsWhoseRealPathLeavesThePartitionAreNotUploaded) {
  RecordingUi ui;
  temp_->WriteFile("elsewhere/secret.txt", "secret");
  const std::string elsewhere = temp_->Path("elsewhere");
  serverDir_.MakeDir("tree");
  const std::string plain = temp_->WriteFile("root/tree/plain.txt", "plain");
  fs::create_symlink(elsewhere + "/secret.txt", root_ + "/file-link.txt");
  fs::create_symlink(elsewhere, root_ + "/dir-link");
  fs::create_symlink(elsewhere + "/secret.txt", root_ + "/tree/inner-file-link.txt");
  fs::create_symlink(elsewhere, root_ + "/tree/inner-dir-link");
  struct Case {
    std::uint64_t code;
    std::string path;
    std::vector<std::string> refused;  // names in the failure messages, in order
  };
  const Case cases[] = {
      {SendFile, root_ + "/file-link.txt", {"file-link.txt"}},
      {SendFolder, root_ + "/dir-link", {"dir-link"}},
      {SendFolder, root_ + "/tree", {"inner-dir-link", "inner-file-link.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::size_t balloonsBefore = status_.balloons().size();
    // The refusal is the sender's to tell too.
    EXPECT_EQ(OnShellCommand(c.code, Wide(c.path), ui), kReplyFailed);
    std::vector<std::string> balloons = status_.balloons();
    balloons.erase(balloons.begin(), balloons.begin() + static_cast<std::ptrdiff_t>(balloonsBefore));
    std::vector<std::string> expected;
    for (const std::string& name : c.refused) expected.push_back("Ошибка загрузки файла " + name + ".");
    if (c.code == SendFolder && c.path == root_ + "/tree") {
      std::sort(balloons.begin(), balloons.end());  // the walk's order is the file system's
      expected.push_back("Файл plain.txt успешно загружен на сервер.");
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(balloons, expected);
  }
  EXPECT_EQ(Read(serverDir_.Path("tree/plain.txt")), "plain");
  EXPECT_EQ(uploadCount.load(), 1u);
  // Nothing of the other folder reached the server, under any name.
  for (const auto& entry : fs::recursive_directory_iterator(serverDir_.path())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(entry.path().string(), serverDir_.Path("tree/plain.txt"));
    }
  }
  const std::vector<std::string> log = LogMessages(*connection_);
  auto logged = [&log](const std::string& line) { return std::find(log.begin(), log.end(), line) != log.end(); };
  EXPECT_TRUE(logged("file-link.txt is a symbolic link; links are not uploaded.")) << testing::PrintToString(log);
  EXPECT_TRUE(logged("dir-link is a symbolic link; links are not uploaded.")) << testing::PrintToString(log);

  // A path through a link to a folder outside, given to the upload itself.
  const std::size_t before = LogMessages(*connection_).size();
  UploadFile(*connection_, Wide(root_ + "/dir-link/secret.txt"));
  EXPECT_EQ(status_.balloons().back(), "Ошибка загрузки файла secret.txt.");
  const std::vector<std::string> after = LogMessages(*connection_);
  ASSERT_EQ(after.size(), before + 2);
  EXPECT_EQ(after.back(), "The real path of secret.txt, " + fs::canonical(elsewhere).string() +
                              "/secret.txt, lies outside the partition folder " + fs::canonical(root_).string() +
                              "; it is not uploaded.");
  EXPECT_FALSE(fs::exists(serverDir_.Path("dir-link")));
  EXPECT_EQ(uploadCount.load(), 1u);
}

TEST_F(UploadTest, CommandsOfTheWrongKindOrOutsideEveryFolderDoNothing) {
  RecordingUi ui;
  const std::string file = temp_->WriteFile("root/f.txt", "f");
  const std::string folder = temp_->MakeDir("root/folder");
  temp_->WriteFile("root/folder/inside.txt", "i");
  const std::string outside = temp_->WriteFile("elsewhere/o.txt", "o");
  struct Case {
    std::uint64_t code;
    std::string path;
    std::uint32_t reply;
  };
  // An upload outside every partition folder (the folder itself included)
  // says so; nothing is sent.
  const Case cases[] = {{SendFile, folder, 1},       {SendFolder, file, 1},
                        {SendFile, root_ + "/no.txt", 0}, {0, file, 1},
                        {5, file, 1},                {SendFile, outside, kReplyOutside},
                        {SendFolder, root_, kReplyOutside}, {SendFile, root_ + "//f.txt", kReplyOutside}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.path);
    EXPECT_EQ(OnShellCommand(c.code, Wide(c.path), ui), c.reply);
  }
  EXPECT_EQ(uploadCount.load(), 0u);
  EXPECT_TRUE(status_.balloons().empty());
  EXPECT_TRUE(ui.infos.empty());
  EXPECT_EQ(ui.notices, 0);

  EXPECT_EQ(OnShellCommand(ShowInfo, Wide(outside), ui), 1u);
  EXPECT_EQ(OnShellCommand(ShowMetadata, Wide(file), ui), 1u);
  EXPECT_EQ(OnShellCommand(ShowMetadata, Wide(root_ + "/no.txt"), ui), 0u);
  EXPECT_EQ(ui.infos, std::vector<std::u16string>{Wide(outside)});
  EXPECT_EQ(ui.notices, 1);
}

}  // namespace
}  // namespace nimbrel::test

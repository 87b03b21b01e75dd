// "In sync" means the server holds exactly the file's bytes: the started
// program end to end (a real FTP server, files read, edited, renamed,
// updated, unpinned and sent by another user's processes) never takes a
// local edit for the server's content, and never hands out part of a
// changed server file as the whole.
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/win32/strings.h"
#include "remote/upload.h"
#include "shellchannel/shell_command.h"
#include "syncstate/in_sync.h"
#include "inspect_state.h"
#include "tracking_support.h"

namespace nimbrel::test {
namespace {

namespace fs = std::filesystem;

std::string UnpinWarning(const std::string& name) {
  return "Не удалось освободить пространство занимаемое файлом " + name +
         ": Файл занят другой программой.";
}

class InSyncTest : public ProviderTest {
 public:
  // For the routes of the tables, which act on the fixture.
  using ProviderTest::commands_;
  using ProviderTest::LocalPath;
  using ProviderTest::Run;
  using ProviderTest::ServerPath;

 protected:
  // Start, then the time the watcher needs for its first read.
  void Start(FtpServerOptions options = {}) {
    StartServer(options);
    StartPartition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }

  // Appends to a file as another user's program would.
  void Append(const std::string& path, const std::string& text) {
    ASSERT_EQ(Run({"/bin/sh", "-c", "printf '%s' \"$1\" >> \"$0\"", path, text}).exitCode, 0);
  }

  // A server file with a modification time of its own (seconds since 1970).
  void ServerFile(const std::string& relative, const std::string& content, time_t modified) {
    temp_->WriteFile("server/" + relative, content);
    const utimbuf times{modified, modified};
    ASSERT_EQ(::utime(ServerPath(relative).c_str(), &times), 0);
  }

  // Unpins a file with nimbrel-inspect and waits until change processing
  // has handled it: the file was freed, or it was kept and its unpinned
  // state cleared.
  void UnpinAndWait(const std::string& path) {
    ASSERT_EQ(Run({Inspect(), "unpin", path}).exitCode, 0);
    EXPECT_TRUE(Eventually([&] {
      const std::string state = State(path);
      return Has(state, "pin=none") || Has(state, " ondisk=0 ");
    })) << State(path);
  }

  // nimbrel-inspect for Run, which runs it as another user: a copy that user
  // can reach (the build folder may lie in a home of mode 0700).
  std::string Inspect() const { return CopyForOtherUsers(NIMBREL_INSPECT, temp_->path()); }

  bool Balloon(const std::string& text) {
    const std::vector<std::string> balloons = target_.balloons();
    return std::find(balloons.begin(), balloons.end(), text) != balloons.end();
  }
};

// Each route once took an edited file for the server's content again, so
// that the unpin after it freed the edit. The edit stays, not in sync; the
// unpin warns, keeps the data and clears the unpinned state.
TEST_F(InSyncTest, AnEditSurvivesEveryRouteFollowedByAnUnpin) {
  struct Route {
    const char* what;
    std::string name;   // the server file, "x.txt" or "dir/x.txt"
    std::string after;  // where the file is after the route
    bool editWhileStopped;
    std::function<void(InSyncTest&)> run;
  };
  const std::vector<Route> routes = {
      {"the unpin alone", "plain.txt", "plain.txt", false, [](InSyncTest&) {}},
      {"a rename in its folder", "renamed.txt", "renamed2.txt", false,
       [](InSyncTest& t) {
         ASSERT_EQ(t.Run({"/bin/mv", t.LocalPath("renamed.txt"), t.LocalPath("renamed2.txt")}).exitCode, 0);
         EXPECT_TRUE(Eventually([&] { return fs::exists(t.ServerPath("renamed2.txt")); }));
       }},
      {"a move to another folder", "moved.txt", "dir/moved.txt", false,
       [](InSyncTest& t) {
         ASSERT_EQ(t.Run({"/bin/mv", t.LocalPath("moved.txt"), t.LocalPath("dir/moved.txt")}).exitCode, 0);
         EXPECT_TRUE(Eventually([&] { return fs::exists(t.ServerPath("dir/moved.txt")); }));
       }},
      {"Update", "updated.txt", "updated.txt", false, [](InSyncTest& t) { t.commands_->OnUpdate(); }},
      // Edited while the program was stopped: nothing saw the change happen.
      {"Stop and Start", "restarted.txt", "restarted.txt", true,
       [](InSyncTest& t) {
         t.commands_->OnStart();
         std::this_thread::sleep_for(std::chrono::milliseconds(1000));
       }},
  };
  for (const Route& route : routes) temp_->WriteFile("server/" + route.name, "server copy");
  temp_->MakeDir("server/dir");
  Start();

  for (const Route& route : routes) {
    SCOPED_TRACE(route.what);
    const std::string path = LocalPath(route.name);
    ASSERT_EQ(Run({"/bin/cat", path}).output, "server copy");
    if (route.editWhileStopped) commands_->OnStop();
    Append(path, " edited here");
    if (!route.editWhileStopped) {
      EXPECT_TRUE(Eventually([&] { return Has(State(path), "insync=no"); })) << State(path);
    }
    route.run(*this);
    const std::string moved = LocalPath(route.after);
    EXPECT_TRUE(Has(State(moved), "hydrated=yes insync=no")) << State(moved);

    UnpinAndWait(moved);
    EXPECT_EQ(ReadFile(moved), "server copy edited here");
    EXPECT_TRUE(Has(State(moved), "hydrated=yes insync=no pin=none")) << State(moved);
    EXPECT_TRUE(Balloon(UnpinWarning(fs::path(route.after).filename().string())));
    EXPECT_TRUE(NeedsUpload(platform::Utf8ToWide(moved)));
  }
}

// What changes while the server stores a file is not what it got: the file
// stays not in sync, the user gets the upload's failure message, and a
// second send stores the new content.
TEST_F(InSyncTest, AnEditDuringAnUploadKeepsTheFileNotInSync) {
  constexpr int kBytesPerSecond = 1 << 20;
  const std::string original = Pattern(3 * kBytesPerSecond, 7);
  Start({.readLimit = kBytesPerSecond});
  const std::string path = temp_->WriteFile("local/big.bin", original);
  ASSERT_EQ(::chown(path.c_str(), kUserId, kGroupId), 0);

  std::thread upload([&] { UploadFile(Connection(), platform::Utf8ToWide(path)); });
  // Part of the file is on the server, under the upload's temporary name:
  // the transfer runs.
  EXPECT_TRUE(Eventually([&] {
    std::error_code ec;
    return fs::file_size(ServerPath(".big.bin.nimbrel-upload"), ec) > 0 && !ec;
  }));
  ASSERT_EQ(Run({"/bin/sh", "-c", "printf 'EDITED' | dd of=\"$0\" conv=notrunc status=none", path})
                .exitCode,
            0);
  upload.join();

  EXPECT_EQ(target_.balloons().back(), "Ошибка загрузки файла big.bin.");
  EXPECT_EQ(uploadCount.load(), 0u);
  EXPECT_TRUE(Has(State(path), "insync=no")) << State(path);
  EXPECT_TRUE(NeedsUpload(platform::Utf8ToWide(path)));
  UnpinAndWait(path);
  std::string edited = original;
  edited.replace(0, 6, "EDITED");
  EXPECT_TRUE(ReadFile(path) == edited);

  UploadFile(Connection(), platform::Utf8ToWide(path));
  EXPECT_EQ(target_.balloons().back(), "Файл big.bin успешно загружен на сервер.");
  EXPECT_TRUE(ReadFile(ServerPath("big.bin")) == edited);
  EXPECT_TRUE(Has(State(path), "insync=yes")) << State(path);
}

// A server file that changed size after population is another file than
// the placeholder stands for: reading it fails at once, nothing is marked
// hydrated and nothing counted, until Update brings the placeholder up to
// date; then it reads whole.
TEST_F(InSyncTest, AServerFileOfAnotherSizeIsReadWholeOnlyAfterUpdate) {
  struct Case {
    const char* what;
    std::string name;
    std::size_t before, after;
  };
  const std::vector<Case> cases = {
      {"grown from whole blocks", "grown-pages.bin", 8192, 12000},
      {"grown", "grown.bin", 10000, 12000},
      {"shrunk", "shrunk.bin", 10000, 6000},
  };
  for (const Case& c : cases) ServerFile(c.name, Pattern(c.before, 1), 1600000000);
  Start();
  for (const Case& c : cases) ServerFile(c.name, Pattern(c.after, 2), 1700000000);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = LocalPath(c.name);
    const auto begin = std::chrono::steady_clock::now();
    const ChildResult read = Run({"/bin/cat", path});
    EXPECT_NE(read.exitCode, 0);
    EXPECT_TRUE(Has(read.output, "Input/output error")) << read.output.substr(0, 100);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
    EXPECT_TRUE(Has(State(path), "hydrated=no")) << State(path);
    EXPECT_FALSE(HasData(path));
  }
  EXPECT_EQ(downloadCount.load(), 0u);

  commands_->OnUpdate();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = LocalPath(c.name);
    EXPECT_EQ(fs::file_size(path), c.after);
    const ChildResult read = Run({"/bin/cat", path});
    EXPECT_EQ(read.exitCode, 0);
    EXPECT_TRUE(read.output == Pattern(c.after, 2));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1700000000) << "a download keeps the server's time";
  }
  EXPECT_TRUE(Eventually([&] { return downloadCount.load() == cases.size(); }));
}

// A file read (in sync, unchanged since) whose server copy changed is freed
// with the new size and times, and downloaded again when it is pinned.
TEST_F(InSyncTest, AFileReadBeforeTheServerChangedItIsFetchedAgain) {
  struct Case {
    const char* what;
    std::string name;
    bool pinned;
    std::function<void(InSyncTest&)> refresh;
  };
  const std::vector<Case> cases = {
      {"Update", "read.txt", false, [](InSyncTest& t) { t.commands_->OnUpdate(); }},
      {"Stop and Start, pinned", "pinned.txt", true,
       [](InSyncTest& t) {
         t.commands_->OnStop();
         t.commands_->OnStart();
       }},
  };
  for (const Case& c : cases) ServerFile(c.name, "old bytes", 1600000000);
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = LocalPath(c.name);
    if (c.pinned) {
      ASSERT_EQ(Run({Inspect(), "pin", path}).exitCode, 0);
      EXPECT_TRUE(Eventually([&] { return Has(State(path), "hydrated=yes"); }));
    } else {
      ASSERT_EQ(Run({"/bin/cat", path}).output, "old bytes");
    }
    EXPECT_TRUE(Has(State(path), "insync=yes")) << State(path);
    ServerFile(c.name, "new bytes, more of them", 1700000000);
    c.refresh(*this);
    const std::string state = State(path);
    EXPECT_TRUE(Has(state, c.pinned ? "hydrated=yes insync=yes" : "hydrated=no insync=yes")) << state;
    EXPECT_EQ(fs::file_size(path), 23u);
    EXPECT_EQ(Run({"/bin/cat", path}).output, "new bytes, more of them");
  }
}

// Changed here and on the server: the local content stays, not in sync,
// and the log names the conflict; the server keeps its copy.
TEST_F(InSyncTest, AFileChangedOnBothSidesKeepsItsContentAndTheLogSaysSo) {
  ServerFile("both.txt", "first", 1600000000);
  Start();
  const std::string path = LocalPath("both.txt");
  ASSERT_EQ(Run({"/bin/cat", path}).output, "first");
  Append(path, " and local");
  ServerFile("both.txt", "first and server", 1700000000);
  commands_->OnUpdate();

  EXPECT_EQ(ReadFile(path), "first and local");
  EXPECT_TRUE(Has(State(path), "hydrated=yes insync=no")) << State(path);
  EXPECT_TRUE(Has(LogText(), platform::WideToUtf8(ConflictMessage(u"both.txt")))) << LogText();
  EXPECT_EQ(ReadFile(ServerPath("both.txt")), "first and server");
}

// An editor's save: a temporary file renamed over the original. The new
// file is the editor's, not the server's: the server keeps its copy until
// the file is sent.
TEST_F(InSyncTest, AnEditorSaveThroughATemporaryFileIsSentAsANewFile) {
  ServerFile("doc.txt", "server copy", 1600000000);
  Start();
  const std::string path = LocalPath("doc.txt");
  ASSERT_EQ(Run({"/bin/cat", path}).output, "server copy");
  ASSERT_EQ(Run({"/bin/sh", "-c", "printf 'saved' > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", path}).exitCode,
            0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(ReadFile(ServerPath("doc.txt")), "server copy");
  EXPECT_TRUE(NeedsUpload(platform::Utf8ToWide(path)));

  UploadFile(Connection(), platform::Utf8ToWide(path));
  EXPECT_EQ(ReadFile(ServerPath("doc.txt")), "saved");
  EXPECT_TRUE(Has(State(path), "hydrated=yes insync=yes")) << State(path);
  EXPECT_FALSE(NeedsUpload(platform::Utf8ToWide(path)));
}

}  // namespace
}  // namespace nimbrel::test

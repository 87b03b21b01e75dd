// Renames, moves and deletions made in the folder by another program reach
// the server and the log; the program's own deletions stay local.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "config/connection.h"
#include "platform/win32/item_state.h"
#include "platform/win32/strings.h"
#include "provider/callbacks.h"
#include "provider_fixture.h"

namespace nimbrel::test {
namespace {

namespace fs = std::filesystem;

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

TEST_F(ProviderTest, RenamesMovesAndDeletionsByAnotherProgramReachTheServer) {
  temp_->WriteFile("server/a.txt", "alpha");
  temp_->WriteFile("server/dir1/b.txt", "bravo");
  temp_->MakeDir("server/dir2");
  temp_->WriteFile("server/gone.txt", "gone");
  temp_->WriteFile("server/keep/own.txt", "own");
  temp_->MakeDir("server/emptydir");
  StartServer();
  StartPartition();

  // In place, into another folder, a file and an empty folder deleted.
  ASSERT_EQ(Run({"/bin/mv", LocalPath("a.txt"), LocalPath("a2.txt")}).exitCode, 0);
  ASSERT_EQ(Run({"/bin/mv", LocalPath("dir1/b.txt"), LocalPath("dir2/b.txt")}).exitCode, 0);
  ASSERT_EQ(Run({"/bin/rm", LocalPath("gone.txt")}).exitCode, 0);
  ASSERT_EQ(Run({"/bin/rmdir", LocalPath("emptydir")}).exitCode, 0);
  // The program's own deletion is a local matter.
  ASSERT_TRUE(fs::remove(LocalPath("keep/own.txt")));

  EXPECT_TRUE(Eventually([&] { return Exists(ServerPath("a2.txt")); }));
  EXPECT_FALSE(Exists(ServerPath("a.txt")));
  EXPECT_TRUE(Eventually([&] { return Exists(ServerPath("dir2/b.txt")); }));
  EXPECT_FALSE(Exists(ServerPath("dir1/b.txt")));
  EXPECT_TRUE(Eventually([&] { return !Exists(ServerPath("gone.txt")); }));
  EXPECT_TRUE(Eventually([&] { return !Exists(ServerPath("emptydir")); }));
  EXPECT_TRUE(Eventually([&] {
    return LogText().find("Директория /emptydir успешно удалена с сервера.") != std::string::npos;
  }));
  EXPECT_TRUE(Exists(ServerPath("keep/own.txt")));

  const std::string log = LogText();
  EXPECT_NE(log.find("Соединение установлено."), std::string::npos);
  EXPECT_NE(log.find("Файл a.txt успешно переименован на сервере. Новое имя: a2.txt"),
            std::string::npos) << log;
  EXPECT_NE(log.find("Файл b.txt успешно переименован на сервере. Новое имя: b.txt"),
            std::string::npos) << log;
  EXPECT_NE(log.find("Файл gone.txt успешно удален с сервера."), std::string::npos) << log;
  EXPECT_EQ(log.find("own.txt"), std::string::npos) << log;

  // The moved placeholder is in sync and still reads from the server under
  // its new path.
  EXPECT_EQ(platform::state::GetAttr(LocalPath("dir2/b.txt"), platform::state::kInSync), "1");
  ChildResult read = Run({"/bin/cat", LocalPath("dir2/b.txt")});
  EXPECT_EQ(read.exitCode, 0);
  EXPECT_EQ(read.output, "bravo");
}

TEST_F(ProviderTest, RenamedFolderMarksEverythingBelowInSync) {
  temp_->WriteFile("server/old/x.txt", "x");
  temp_->WriteFile("server/old/deep/y.txt", "y");
  StartServer();
  StartPartition();
  ASSERT_EQ(Run({"/bin/mv", LocalPath("old"), LocalPath("new")}).exitCode, 0);
  EXPECT_TRUE(Eventually([&] { return Exists(ServerPath("new/deep/y.txt")); }));
  EXPECT_TRUE(Eventually([&] {
    return platform::state::GetAttr(LocalPath("new"), platform::state::kIdentity) ==
           IdentityBytes(u"/new");
  }));
  EXPECT_EQ(platform::state::GetAttr(LocalPath("new/deep/y.txt"), platform::state::kIdentity),
            IdentityBytes(u"new\\deep\\y.txt"));
  EXPECT_EQ(platform::state::GetAttr(LocalPath("new/deep"), platform::state::kInSync), "1");
  EXPECT_EQ(Run({"/bin/cat", LocalPath("new/deep/y.txt")}).output, "y");
}

TEST_F(ProviderTest, ServerRefusalsAreLoggedAndTheLocalChangeStands) {
  temp_->WriteFile("server/f.txt", "f");
  temp_->WriteFile("server/d/inner.txt", "i");
  StartServer();
  StartPartition();
  // The server copies disappear behind the program's back: the server
  // refuses the deletion, the local one stands.
  fs::remove(ServerPath("f.txt"));
  ASSERT_EQ(Run({"/bin/rm", LocalPath("f.txt")}).exitCode, 0);
  // A folder is removed with RMD only: the server keeps a folder that still
  // holds something.
  fs::remove(ServerPath("d/inner.txt"));
  temp_->WriteFile("server/d/other.txt", "o");
  fs::remove(LocalPath("d/inner.txt"));
  ASSERT_EQ(Run({"/bin/rmdir", LocalPath("d")}).exitCode, 0);
  EXPECT_TRUE(Eventually([&] {
    const std::string log = LogText();
    return log.find("Ошибка удаления файла f.txt с сервера.") != std::string::npos &&
           log.find("Ошибка удаления директории /d с сервера.") != std::string::npos;
  })) << LogText();
  EXPECT_FALSE(Exists(LocalPath("f.txt")));
  EXPECT_TRUE(Exists(ServerPath("d/other.txt")));
}

// An "fs" partition has no server: renames and deletions are only logged.
TEST_F(ProviderTest, FsPartitionOnlyLogs) {
  temp_->WriteFile("local/a.txt", "a");
  temp_->WriteFile("local/b.txt", "b");
  Load({Partition{.transport = "fs"}});
  commands_->OnStart();
  Tarnwell_Connection& connection = Connection();
  ASSERT_TRUE(connection.connected);
  // An "fs" partition's files become placeholders when its start converts
  // them; here the items are only renamed and deleted.
  ASSERT_EQ(Run({"/bin/mv", LocalPath("a.txt"), LocalPath("c.txt")}).exitCode, 0);
  ASSERT_EQ(Run({"/bin/rm", LocalPath("b.txt")}).exitCode, 0);
  EXPECT_TRUE(Eventually([&] {
    const std::string log = LogText();
    return log.find("Файл a.txt успешно переименован. Новое имя: c.txt") != std::string::npos &&
           log.find("Файл b.txt успешно удален.") != std::string::npos;
  })) << LogText();
}

TEST_F(ProviderTest, RenameThatCannotBeExaminedEndsInADiagnosticLine) {
  temp_->WriteFile("server/marker.txt", "m");
  StartServer();
  StartPartition();
  // A link that points at itself: its status cannot be read. Links are no
  // placeholders, so the platform never reports their renames; the notice
  // is handed to the callback directly, as the platform's thread would.
  ASSERT_EQ(::symlink("loop", LocalPath("loop").c_str()), 0);
  const std::u16string path = platform::FromLinuxPath(LocalPath("loop"));
  const std::u16string source = platform::FromLinuxPath(LocalPath("loop-before"));
  CF_CALLBACK_INFO info{};
  info.StructSize = sizeof info;
  info.ConnectionKey = Connection().connectionKey;
  info.VolumeDosName = u"";
  info.NormalizedPath = path.c_str();
  CF_CALLBACK_PARAMETERS params{};
  params.ParamSize = sizeof params;
  params.RenameCompletion.SourcePath = source.c_str();
  testing::internal::CaptureStdout();
  OnNotifyRenameCompletion(&info, &params);
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Could not carry the rename of " + LocalPath("loop") + " to the server, hr 8007"),
            std::string::npos) << out;
}

}  // namespace
}  // namespace nimbrel::test

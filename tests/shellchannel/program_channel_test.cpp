// The program's channel end to end: commands of the extension program run
// OnShellCommand on the user-interface thread, with real uploads to a real
// FTP server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "channel_test_support.h"
#include "ftp_connection.h"
#include "ftp_fixture.h"
#include "shellchannel/command_channel.h"

namespace {

using nimbrel::test::FtpServer;
using nimbrel::test::TempDir;

// Records every call the channel makes on the user interface, so the test can check which commands
// reached showInfo and showMetadataNotice, and how often.
class RecordingUi : public ShellCommandUi {
 public:
  void showInfo(const std::u16string& path) override { infoPaths.push_back(path); }
  void showMetadataNotice() override { ++notices; }
  std::vector<std::u16string> infoPaths;
  int notices = 0;
};

TEST(ProgramChannel, EveryCodeFromTheExtensionProgram) {
  TempDir runtime("program-runtime");
  TempDir local("program-local");
  TempDir server("program-server");
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  // Clears the connection table before adding "p", so that only the connection made here is known;
  // it is cleared again after the test.
  ResetConnectionTableForTests();
  FtpServer ftp({.root = server.path()});
  AddFtpConnection(u"p", local.path(), ftp.port());
  server.MakeDir("dir/sub");
  const std::string file = local.WriteFile("a.txt", "file a");
  local.WriteFile("dir/b.txt", "file b");
  local.WriteFile("dir/sub/c.txt", "file c");
  const std::string folder = local.Path("dir");

  UiLoop loop;
  RecordingUi ui;
  // The poster queues each handler on loop, so OnShellCommand runs on the loop's thread and not on
  // the channel's own.
  CommandChannel channel(ui, [&loop](std::function<void()> f) { loop.Post(std::move(f)); });
  ASSERT_TRUE(channel.Start());
  const auto onServer = [&](const char* relative) {
    return std::filesystem::exists(server.Path(relative));
  };

  // Commands that upload nothing.
  struct Case {
    std::vector<std::string> args;
    int exit;
  };
  // Each case must end with the listed exit code and still upload nothing or touch ui; both are
  // checked after the loop.
  const Case idle[] = {
      {{"send-file", folder}, 0},  // a folder for code 1
      {{"send-folder", file}, 0},  // a file for code 2
      {{"send", "0", file}, 0},
      {{"send", "5", file}, 0},
      {{"info", local.Path("missing")}, 1},
      {{"metadata", local.Path("missing")}, 1},
  };
  for (const Case& c : idle) {
    // The message names the command and its last argument, so a failing case can be told apart.
    EXPECT_EQ(RunExtension(c.args), c.exit) << c.args[0] << " " << c.args.back();
  }
  EXPECT_FALSE(onServer("a.txt"));
  EXPECT_FALSE(onServer("dir/b.txt"));
  EXPECT_TRUE(ui.infoPaths.empty());
  EXPECT_EQ(ui.notices, 0);

  EXPECT_EQ(RunExtension({"info", file}), 0);
  EXPECT_EQ(RunExtension({"metadata", folder}), 0);
  // Exactly one info path is expected, the file's UTF-8 path converted to UTF-16, so the earlier
  // failed info call recorded nothing.
  EXPECT_EQ(ui.infoPaths, std::vector<std::u16string>{platform::Utf8ToWide(file)});
  EXPECT_EQ(ui.notices, 1);

  EXPECT_EQ(RunExtension({"send-file", file}), 0);
  EXPECT_EQ(nimbrel::test::ReadFile(server.Path("a.txt")), "file a");
  // Uploading the folder must also reach the nested sub folder, as c.txt shows.
  EXPECT_EQ(RunExtension({"upload", folder}), 0);
  EXPECT_EQ(nimbrel::test::ReadFile(server.Path("dir/b.txt")), "file b");
  EXPECT_EQ(nimbrel::test::ReadFile(server.Path("dir/sub/c.txt")), "file c");

  channel.Stop();
  ResetConnectionTableForTests();
  ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace

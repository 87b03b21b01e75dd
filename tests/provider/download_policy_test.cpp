// The download policy: background readers (indexers, thumbnailers) named
// by their executable get an error for a file that is not local, and
// nothing is fetched; every other reader downloads as usual. Real readers
// are copies of /bin/cat and /bin/sh under the names the policy knows.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/connection.h"
#include "platform/win32/item_state.h"
#include "provider/callbacks.h"
#include "provider_fixture.h"

namespace nimbrel::test {
namespace {

namespace fs = std::filesystem;

class DownloadPolicyTest : public ProviderTest {
 protected:
  // A copy of a system program under another name, executable by the test
  // user: /proc/PID/exe names the copy.
  std::string Program(const std::string& source, const std::string& name) {
    const std::string path = temp_->MakeDir("bin") + "/" + name;
    fs::copy_file(source, path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return path;
  }
  // Server files with their contents; the server logs every command verb.
  void StartWith(const std::vector<std::string>& names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      temp_->WriteFile("server/" + names[i], Pattern(5000 + i, static_cast<unsigned>(i + 1)));
    }
    commandLog_ = temp_->Path("commands.log");
    StartServer({.commandLog = commandLog_});
    StartPartition();
  }
  std::string Content(const std::string& name) { return ReadFile(ServerPath(name)); }
  std::size_t Retrievals() {
    std::size_t count = 0, at = 0;
    const std::string log = fs::exists(commandLog_) ? ReadFile(commandLog_) : "";
    while ((at = log.find("RETR", at)) != std::string::npos) ++count, ++at;
    return count;
  }
  bool Dehydrated(const std::string& name) {
    return platform::state::GetAttr(LocalPath(name), platform::state::kHydrated) == "0" &&
           !HasData(LocalPath(name));
  }

  std::string commandLog_;
};

TEST_F(DownloadPolicyTest, IndexerGetsAnErrorWhileOthersFetchAndLocalFilesStayReadable) {
  StartWith({"a.bin", "b.bin"});
  const std::string indexer = Program("/bin/cat", "tracker-extract-3");

  // Names, sizes and listings never fetch.
  EXPECT_EQ(Run({"/bin/ls", "-lR", local_}).exitCode, 0);
  EXPECT_EQ(Run({"/usr/bin/stat", LocalPath("a.bin")}).exitCode, 0);

  // Twice: each read fails at once; one line in the log, both counted, no
  // balloon.
  const std::size_t balloons = target_.balloons().size();
  for (int i = 0; i < 2; ++i) {
    ChildResult blocked = Run({indexer, LocalPath("a.bin")});
    EXPECT_NE(blocked.exitCode, 0);
    EXPECT_NE(blocked.output.find("Operation not permitted"), std::string::npos) << blocked.output;
  }
  EXPECT_EQ(Retrievals(), 0u);
  EXPECT_TRUE(Dehydrated("a.bin"));
  EXPECT_TRUE(Eventually([&] { return BlockedReadCount(Connection().id, "tracker-extract-3") == 2; }));
  const std::string log = LogText();
  const std::size_t line = log.find("Reads by tracker-extract-3 ");
  EXPECT_NE(line, std::string::npos) << log;
  EXPECT_EQ(log.find("Reads by tracker-extract-3 ", line + 1), std::string::npos) << log;
  EXPECT_NE(log.find(LocalPath("a.bin")), std::string::npos) << log;
  EXPECT_EQ(target_.balloons().size(), balloons);

  // The same bytes read by cat are fetched; from then on the file is local
  // and the indexer reads it like any local file.
  ChildResult fetched = Run({"/bin/cat", LocalPath("a.bin")});
  EXPECT_EQ(fetched.exitCode, 0);
  EXPECT_TRUE(fetched.output == Content("a.bin"));
  EXPECT_EQ(Retrievals(), 1u);
  ChildResult local = Run({indexer, LocalPath("a.bin")});
  EXPECT_EQ(local.exitCode, 0);
  EXPECT_TRUE(local.output == Content("a.bin"));
  EXPECT_EQ(Retrievals(), 1u);
  EXPECT_TRUE(Dehydrated("b.bin"));
}

TEST_F(DownloadPolicyTest, TheReadingProcessDecidesAndGenericWorkersOnlyAsThumbnailers) {
  struct Case {
    std::string file;
    std::vector<std::string> argv;  // FILE stands for the file's path
    bool fetched;
  };
  const std::string sh = Program("/bin/sh", "baloo_file");
  const std::vector<Case> cases = {
      {"cat.bin", {"/bin/cat", "FILE"}, true},
      {"thumb.bin", {Program("/bin/cat", "gdk-pixbuf-thumbnailer"), "FILE"}, false},
      // A blocked name's shell that starts cat: cat reads, and fetches.
      {"shell.bin", {sh, "-c", "/bin/cat \"$0\"; true", "FILE"}, true},
      {"copy.bin", {Program("/bin/cat", "kioworker"), "FILE"}, true},
      {"kio.bin", {Program("/bin/cat", "kioworker"), "FILE", "thumbnail"}, false},
      {"kio5.bin", {Program("/bin/cat", "kioslave5"), "FILE", "/usr/lib/kf5/thumbnail.so"}, false},
  };
  std::vector<std::string> files;
  for (const Case& c : cases) files.push_back(c.file);
  StartWith(files);
  std::size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> argv = c.argv;
    for (std::string& arg : argv) {
      if (arg == "FILE") arg = LocalPath(c.file);
    }
    ChildResult result = Run(argv);
    expected += c.fetched;
    EXPECT_EQ(result.output.starts_with(Content(c.file)), c.fetched) << result.output.substr(0, 200);
    EXPECT_EQ(Dehydrated(c.file), !c.fetched);
    EXPECT_EQ(Retrievals(), expected);
  }
}

TEST_F(DownloadPolicyTest, AnEmptyListLetsEveryProgramFetch) {
  parameters_ = R"({"NO_DOWNLOAD_PROGRAMS": []})";
  StartWith({"a.bin"});
  ChildResult read = Run({Program("/bin/cat", "tracker-extract-3"), LocalPath("a.bin")});
  EXPECT_EQ(read.exitCode, 0);
  EXPECT_TRUE(read.output == Content("a.bin"));
  EXPECT_EQ(Retrievals(), 1u);
}

}  // namespace
}  // namespace nimbrel::test

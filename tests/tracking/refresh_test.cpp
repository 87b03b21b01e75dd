// The refresh of the Update command against a real FTP server and a real
// sync root connected to the cloud-files tests' provider.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/win32/strings.h"
#include "syncstate/in_sync.h"
#include "provider/refresh.h"
#include "tracking_support.h"

namespace nimbrel::test {
namespace {

namespace fs = std::filesystem;

std::u16string Wide(const std::string& path) { return platform::Utf8ToWide(path); }

std::size_t CountLines(const std::string& path, const std::string& verb) {
  std::ifstream in(path);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line == verb;
  return count;
}

// Whether the item carries any extended attribute of the layer.
bool HasLayerAttributes(const std::string& path) {
  char names[4096];
  const ssize_t length = ::llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    if (std::string_view(names + at).starts_with("user.nimbrel.")) return true;
  }
  return false;
}

void Hydrate(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(content.empty()) << path;
}

class RefreshTest : public TrackingTest {
 protected:
  void SetUp() override {
    TrackingTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(Connect(), S_OK);
    commands_ = temp_->Path("commands.log");
    server_.emplace(FtpServerOptions{.root = serverDir_.path(), .commandLog = commands_});
  }
  // A file on the server and its placeholder here, hydrated when asked.
  std::string Both(const std::string& name, bool hydrated) {
    const std::string data = Pattern(3000, static_cast<unsigned>(name.size()));
    serverDir_.WriteFile(name, data);
    const std::string path = MakePlaceholder(name, data);
    if (hydrated) Hydrate(path);
    return path;
  }

  TempDir serverDir_{"nimbrel-refresh-srv"};
  std::string commands_;
  std::optional<FtpServer> server_;
};

TEST_F(RefreshTest, FilesGoneFromTheServerAreFlaggedOrRemovedFromOneListing) {
  // Identities longer than the four bytes the 64-byte record has room for:
  // the record's fixed part comes back with ERROR_MORE_DATA.
  const std::string kept = Both("kept.txt", true);
  const std::string keptCold = Both("kept-cold.txt", false);
  const std::string local = Both("local-copy.txt", true);
  const std::string cold = Both("cold.txt", false);
  MakeFolderPlaceholder("sub");
  const std::string deepCold = Both("sub/deep-cold.txt", false);
  const std::string desktopIni = Both("sub/desktop.ini", false);
  const std::string otherCase = Both("sub/Desktop.ini", false);
  const std::string dotDirectory = Both(".directory", false);
  const std::string plain = temp_->WriteFile("root/plain.txt", "never a placeholder");
  for (const char* gone : {"local-copy.txt", "cold.txt", "sub/deep-cold.txt", "sub/desktop.ini",
                           "sub/Desktop.ini", ".directory"}) {
    fs::remove(serverDir_.Path(gone));
  }
  Tarnwell_Connection& connection = AddConnection(kTransportFtp, server_->port());

  RefreshPlaceholders(connection);

  EXPECT_TRUE(fs::exists(kept) && InSync(kept) && HasData(kept));
  EXPECT_TRUE(fs::exists(keptCold) && InSync(keptCold) && !HasData(keptCold));
  // Local content the server no longer has stays, not in sync.
  EXPECT_TRUE(fs::exists(local) && HasData(local));
  EXPECT_FALSE(InSync(local));
  // Placeholders without data are removed.
  EXPECT_FALSE(fs::exists(cold));
  EXPECT_FALSE(fs::exists(deepCold));
  EXPECT_FALSE(fs::exists(otherCase)) << "only the exact name is passed over";
  // The folder-icon files are never probed.
  EXPECT_TRUE(fs::exists(desktopIni));
  EXPECT_TRUE(fs::exists(dotDirectory));
  EXPECT_TRUE(fs::exists(plain));
  EXPECT_TRUE(fs::exists(root_ + "/sub"));
  EXPECT_TRUE(status_.balloons().empty());

  EXPECT_LE(CountLines(commands_, "USER"), static_cast<std::size_t>(kDefaultListingConnections))
      << "the listing's connections only";
  EXPECT_EQ(CountLines(commands_, "MLSD"), 2u) << "each folder listed once";
  EXPECT_EQ(CountLines(commands_, "RETR"), 0u) << "no file is opened";
}

// Readability comes from the listing alone, on the MLSD and the LIST path:
// a file the listing shows as readable stays; one it shows unreadable (LIST
// mode bits, MLSD perm without "r"), one that is a folder there, and one
// that is gone follow the table (hydrated: not in sync; dehydrated:
// deleted). No file is ever opened on the server.
TEST_F(RefreshTest, ReadabilityIsTakenFromTheListing) {
  struct Case {
    const char* what;
    FtpServerOptions options;
    bool lockedReadable;  // the file whose mode bits allow nobody to read
  };
  server_.reset();
  const std::vector<Case> cases = {
      {"MLSD", {.root = serverDir_.path(), .commandLog = commands_}, true},
      {"LIST", {.root = serverDir_.path(), .mlsd = false, .commandLog = commands_}, false},
      {"MLSD, no read right",
       {.root = serverDir_.path(), .commandLog = commands_, .perm = "el"}, false},
  };
  Tarnwell_Connection& connection = AddConnection(kTransportFtp);
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = "case" + std::to_string(number++) + "/";
    MakeFolderPlaceholder(folder.substr(0, folder.size() - 1));
    const std::string readable = Both(folder + "readable.txt", false);
    const std::string locked = Both(folder + "locked.txt", false);
    ASSERT_EQ(::chmod(serverDir_.Path(folder + "locked.txt").c_str(), 0), 0);
    const std::string folderThere = Both(folder + "now-a-folder", true);
    fs::remove(serverDir_.Path(folder + "now-a-folder"));
    serverDir_.MakeDir(folder + "now-a-folder");
    const std::string gone = Both(folder + "gone.txt", false);
    fs::remove(serverDir_.Path(folder + "gone.txt"));
    std::error_code ignored;
    fs::remove(commands_, ignored);
    server_.emplace(c.options);
    connection.config.port = server_->port();

    RefreshPlaceholders(connection);

    const bool readableStays = c.options.perm.empty();
    EXPECT_EQ(fs::exists(readable), readableStays);
    EXPECT_EQ(fs::exists(locked), c.lockedReadable);
    EXPECT_TRUE(fs::exists(folderThere) && HasData(folderThere));
    EXPECT_FALSE(InSync(folderThere));
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_EQ(CountLines(commands_, "RETR"), 0u);
    EXPECT_GE(CountLines(commands_, c.options.mlsd ? "MLSD" : "LIST"), 2u);
    EXPECT_TRUE(status_.balloons().empty());
    server_.reset();
  }
}

// A listing that is not whole (a folder's listing broken off) changes
// nothing, as an unreachable server does not: a file missing from it may
// well be on the server.
TEST_F(RefreshTest, IncompleteListingLeavesTheFolderAsItIs) {
  const std::string cold = Both("cold.txt", false);
  MakeFolderPlaceholder("sub");
  const std::string deep = Both("sub/deep.txt", true);
  for (int i = 0; i < 6; ++i) serverDir_.WriteFile("sub/more" + std::to_string(i) + ".txt", "m");
  fs::remove(serverDir_.Path("cold.txt"));
  server_.emplace(FtpServerOptions{
      .root = serverDir_.path(), .breakListing = "sub", .commandLog = commands_});
  Tarnwell_Connection& connection = AddConnection(kTransportFtp, server_->port());

  RefreshPlaceholders(connection);

  EXPECT_TRUE(fs::exists(cold) && InSync(cold));
  EXPECT_TRUE(fs::exists(deep) && InSync(deep) && HasData(deep));
  const std::string message = platform::WideToUtf8(RefreshIncompleteMessage(connection));
  EXPECT_EQ(status_.balloons(), std::vector<std::string>{message});
  const std::vector<std::string> log = LogMessages(connection);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), message);
  EXPECT_NE(log.front().find("/sub/"), std::string::npos) << log.front();
  EXPECT_EQ(CountLines(commands_, "RETR"), 0u);
}

TEST_F(RefreshTest, NamesWithABackslashAreNeitherProbedNorChanged) {
  // Their wide paths would read as a/b.txt and x/y/inner.txt, which the
  // server has and would be asked for.
  const std::string normal = Both("normal.txt", false);
  fs::remove(serverDir_.Path("normal.txt"));
  serverDir_.WriteFile("a/b.txt", "server a/b");
  serverDir_.WriteFile("x/y/inner.txt", "server x/y/inner");
  const std::string file = temp_->WriteFile("root/a\\b.txt", "local");
  const std::string inner = temp_->WriteFile("root/x\\y/inner.txt", "local inner");
  Tarnwell_Connection& connection = AddConnection(kTransportFtp, server_->port());

  RefreshPlaceholders(connection);

  EXPECT_FALSE(fs::exists(normal)) << "the walk itself ran";
  EXPECT_EQ(CountLines(commands_, "RETR"), 0u);
  for (const std::string& path : {file, inner}) {
    EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_FALSE(HasLayerAttributes(path)) << path;
  }
}

TEST_F(RefreshTest, UnreachableServerLeavesTheFolderAsItIs) {
  const std::string hot = Both("hot.txt", true);
  const std::string cold = Both("cold.txt", false);
  Tarnwell_Connection& connection = AddConnection(kTransportFtp, server_->port());
  server_->Stop();

  RefreshPlaceholders(connection);

  EXPECT_TRUE(fs::exists(cold));
  EXPECT_TRUE(InSync(cold));
  EXPECT_TRUE(InSync(hot) && HasData(hot));
  const std::string message = platform::WideToUtf8(RefreshUnreachableMessage(connection));
  EXPECT_EQ(status_.balloons(), std::vector<std::string>{message});
  EXPECT_EQ(LogMessages(connection), std::vector<std::string>{message});
  EXPECT_NE(message.find(root_), std::string::npos) << message;
}

TEST_F(RefreshTest, OneFileIsAskedForByItsListingEntry) {
  const std::string there = Both("there.txt", false);
  temp_->MakeDir("root/folder");
  serverDir_.MakeDir("folder");
  Tarnwell_Connection& connection = AddConnection(kTransportFtp, server_->port());
  EXPECT_TRUE(IsRemoteFileReadable(connection, Wide(there)));
  EXPECT_FALSE(IsRemoteFileReadable(connection, Wide(root_ + "/missing.txt")));
  EXPECT_FALSE(IsRemoteFileReadable(connection, Wide(root_ + "/folder")));
  EXPECT_TRUE(IsRemoteFileReadable(connection, Wide(there))) << "the session goes on";
  server_->Stop();
  EXPECT_FALSE(IsRemoteFileReadable(connection, Wide(there)));
  EXPECT_EQ(CountLines(commands_, "RETR"), 0u);
}

TEST_F(TrackingTest, RefreshOfALocalPartitionMarksEveryFileInSyncWithoutAServer) {
  const std::string a = temp_->WriteFile("root/a.txt", "a");
  const std::string b = temp_->WriteFile("root/x/y/b.txt", "b");
  // Names with a "\" have no wide path: they stay plain files.
  const std::string slashed = temp_->WriteFile("root/x\\y.txt", "c");
  const std::string below = temp_->WriteFile("root/p\\q/d.txt", "d");
  Tarnwell_Connection& connection = AddConnection(kTransportFs);
  RefreshPlaceholders(connection);
  for (const std::string& path : {a, b}) {
    EXPECT_TRUE(InSync(path)) << path;
    const ChildResult state = RunAs(0, 0, {NIMBREL_INSPECT, "state", path});
    EXPECT_NE(state.output.find("identity=" + path + "\n"), std::string::npos) << state.output;
  }
  EXPECT_FALSE(HasLayerAttributes(slashed));
  EXPECT_FALSE(HasLayerAttributes(below));
  EXPECT_TRUE(status_.balloons().empty());
}

}  // namespace
}  // namespace nimbrel::test

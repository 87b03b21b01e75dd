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

TEST_F(RefreshTest, FilesGoneFromTheServerAreFlaggedOrRemovedThroughOneSession) {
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

  EXPECT_EQ(CountLines(commands_, "USER"), 1u) << "one session for the whole refresh";
  EXPECT_EQ(CountLines(commands_, "RETR"), 7u) << "one probe per file";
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
  EXPECT_EQ(CountLines(commands_, "RETR"), 1u) << "only normal.txt is probed";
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

TEST_F(RefreshTest, ProbeAnswersForEachFileWhetherTheServerCanOpenIt) {
  const std::string there = Both("there.txt", false);
  Tarnwell_Connection& connection = AddConnection(kTransportFtp, server_->port());
  RemoteReadProbe probe(connection);
  EXPECT_EQ(probe.Probe(Wide(there)), RemoteReadability::Readable);
  EXPECT_EQ(probe.Probe(Wide(root_ + "/missing.txt")), RemoteReadability::Unreadable);
  EXPECT_EQ(probe.Probe(Wide(there)), RemoteReadability::Readable) << "the session goes on";
  EXPECT_TRUE(IsRemoteFileReadable(connection, Wide(there)));
  EXPECT_FALSE(IsRemoteFileReadable(connection, Wide(root_ + "/missing.txt")));
  server_->Stop();
  EXPECT_FALSE(IsRemoteFileReadable(connection, Wide(there)));
  EXPECT_EQ(RemoteReadProbe(connection).Probe(Wide(there)), RemoteReadability::Unreachable);
  // A session that served before and has dropped since is not taken for an
  // unreadable file: it is reopened, and the server is found gone.
  EXPECT_EQ(probe.Probe(Wide(there)), RemoteReadability::Unreachable);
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

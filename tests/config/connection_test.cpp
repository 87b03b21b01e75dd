// The connection object and the process-wide table: construction,
// initialisation, id order, the textual ownership walk over a real tree, and
// stopping real watcher threads.
#include <atomic>
#include <climits>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "config/connection.h"
#include "ftp_fixture.h"
#include "platform/win32/handle.h"
#include "platform/win32/strings.h"

namespace {

namespace fs = std::filesystem;

// Converts UTF-8 test text to the UTF-16 strings that connection and config fields hold, so
// expected values can be built from std::to_string and std::filesystem paths.
std::u16string W(const std::string& utf8) { return platform::Utf8ToWide(utf8); }

// A minimal fs/folders partition whose localPath is "/var/tmp/" plus the name (name "x" gives
// "/var/tmp/x"); the folder is never created, and the tests only compare name and number.
PartitionConfig Partition(const std::u16string& name, std::int32_t number) {
  PartitionConfig config;
  config.name = name;
  config.transport = kTransportFs;
  config.applied = kAppliedFolders;
  config.localPath = u"/var/tmp/" + name;
  config.number = number;
  return config;
}

// A handle object that records its own closing.
struct CountingHandle : platform::HandleObject {
  // Every handle of a test shares one counter, so its value is the total of handles destroyed so
  // far; the counter must outlive all of them.
  explicit CountingHandle(int* closed) : closed_(closed) {}
  ~CountingHandle() override { ++*closed_; }
  int* closed_;
};

// Resets the process-wide table before and after each test, so ids start at 0 and no entry from
// one test is seen by the next.
class ConnectionTableTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetConnectionTableForTests(); }
  void TearDown() override { ResetConnectionTableForTests(); }
};

TEST(Connection, FreshConnectionHoldsTheInitialState) {
  Tarnwell_Connection c;
  EXPECT_EQ(c.id, -1);
  EXPECT_TRUE(c.providerId.empty());
  EXPECT_TRUE(c.providerAccount.empty());
  EXPECT_EQ(c.config.transport, kTransportUnknown);
  EXPECT_EQ(c.config.number, -1);
  EXPECT_EQ(c.connectionKey, 0);
  EXPECT_EQ(c.watcher.owner, nullptr);
  EXPECT_FALSE(c.watcher.directory.valid());
  EXPECT_TRUE(c.watcher.path.empty());
  EXPECT_TRUE(c.watcher.notifyBuffer.empty());
  // A fresh record already owns a stop state that can be requested, so a start can cancel it
  // without first creating one.
  EXPECT_TRUE(c.watcher.cancellation.stop_possible());
  EXPECT_FALSE(c.watcher.cancellation.stop_requested());
  EXPECT_FALSE(c.watcher.callback);
  EXPECT_FALSE(c.stopRequested);
  EXPECT_FALSE(c.connected);
  EXPECT_FALSE(c.watcherThread.joinable());
  EXPECT_TRUE(c.logFilePath.empty());
}

TEST(Connection, InitialiseSetsIdentityOrRefusesANegativeId) {
  Tarnwell_Connection c;
  c.connected = true;
  // A negative id is refused before anything is touched: id, the connected flag and config keep
  // their previous values.
  EXPECT_FALSE(c.initialise(-1, Partition(u"x", 1)));
  EXPECT_EQ(c.id, -1);
  EXPECT_TRUE(c.connected);
  EXPECT_TRUE(c.config.name.empty());

  struct Case {
    std::int32_t id;
    std::u16string providerId, providerAccount;
  };
  // Provider id and account are the prefix followed by the decimal id (17 gives
  // "TarnwellProviderId17"); INT32_MAX checks that the full ten digits are written.
  const Case cases[] = {
      {0, u"TarnwellProviderId0", u"TarnwellProviderAccount0"},
      {17, u"TarnwellProviderId17", u"TarnwellProviderAccount17"},
      {INT32_MAX, u"TarnwellProviderId2147483647", u"TarnwellProviderAccount2147483647"},
  };
  for (const Case& k : cases) {
    // Set again each round so that the check below shows that every successful initialise clears
    // it.
    c.connected = true;
    ASSERT_TRUE(c.initialise(k.id, Partition(u"x", 4)));
    EXPECT_EQ(c.id, k.id);
    EXPECT_EQ(c.providerId, k.providerId);
    EXPECT_EQ(c.providerAccount, k.providerAccount);
    EXPECT_EQ(c.config.name, u"x");
    EXPECT_EQ(c.config.number, 4);
    EXPECT_FALSE(c.connected);
  }
}

TEST(Connection, WatcherHandleIsClosedWhenReplacedAndWhenDestroyed) {
  int closed = 0;
  {
    Tarnwell_Connection c;
    c.watcher.directory = new CountingHandle(&closed);
    // Assigning a new handle destroys the one held before, so the count goes from 0 to 1.
    c.watcher.directory = new CountingHandle(&closed);  // replaces the first
    EXPECT_EQ(closed, 1);
    c.watcher.notifyBuffer.assign(kNotifyBufferSize, 0);
    // request_stop returns true only when it makes the first request on a live stop state, so this
    // proves the old record's state was active before it is replaced.
    const bool cancelledBefore = c.watcher.cancellation.request_stop();
    ASSERT_TRUE(cancelledBefore);
    // Replacing the whole record closes its handle (count 2), empties the buffer and brings a new
    // stop state on which no stop was requested.
    c.watcher = DirectoryWatcher{};  // a fresh record, as every start makes
    EXPECT_EQ(closed, 2);
    EXPECT_TRUE(c.watcher.notifyBuffer.empty());
    EXPECT_FALSE(c.watcher.cancellation.stop_requested());
    c.watcher.directory = new CountingHandle(&closed);
    // Storing the invalid value still closes the held handle (count 3) and leaves the field
    // holding nothing.
    c.watcher.directory = INVALID_HANDLE_VALUE;  // a failed open holds nothing
    EXPECT_EQ(closed, 3);
    EXPECT_FALSE(c.watcher.directory.valid());
    // This handle is closed only by the connection's destructor at the end of the scope, which
    // brings the count to 4.
    c.watcher.directory = new CountingHandle(&closed);
  }
  EXPECT_EQ(closed, 4);
}

// With no thread there is nothing to join; the flag is still set, and a second call changes
// nothing.
TEST(Connection, StopWatchingWithoutAThreadJustSetsTheFlag) {
  Tarnwell_Connection c;
  c.stopWatching();
  EXPECT_TRUE(c.stopRequested);
  c.stopWatching();
  EXPECT_TRUE(c.stopRequested);
}

// The thread ends only when it sees the flag, so stopWatching must set the flag before it joins;
// joining first would hang here.
TEST(Connection, StopWatchingEndsAndJoinsARunningThread) {
  Tarnwell_Connection c;
  std::atomic<bool> finished{false};
  c.watcherThread = std::thread([&] {
    while (!c.stopRequested) std::this_thread::yield();
    finished = true;
  });
  c.stopWatching();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(c.watcherThread.joinable());
  EXPECT_TRUE(c.stopRequested);
}

TEST(Connection, StopWatchingFromTheWatcherThreadItselfIsSwallowed) {
  Tarnwell_Connection c;
  std::atomic<bool> started{false}, returned{false};
  c.watcherThread = std::thread([&] {
    while (!started) std::this_thread::yield();  // watcherThread is assigned by now
    c.stopWatching();  // cannot join itself; must neither throw nor hang
    returned = true;
  });
  // Set only after the move-assignment into watcherThread has finished, so inside the thread
  // watcherThread refers to that thread itself.
  started = true;
  while (!returned) std::this_thread::yield();
  EXPECT_TRUE(c.stopRequested);
  // From the owner's thread the same call now joins the thread that was left running.
  c.stopWatching();  // the owner joins it afterwards
  EXPECT_FALSE(c.watcherThread.joinable());
}

// Destroying a joinable std::thread calls std::terminate, so the destructor has to stop and join
// the watcher itself.
TEST(Connection, DestroyingAConnectionWithARunningThreadStopsItInsteadOfAborting) {
  auto c = std::make_unique<Tarnwell_Connection>();
  std::atomic<bool> finished{false};
  // The lambda reads through a raw pointer because the unique_ptr is reset; the object stays alive
  // until its destructor has joined the thread.
  Tarnwell_Connection* raw = c.get();
  c->watcherThread = std::thread([raw, &finished] {
    while (!raw->stopRequested) std::this_thread::yield();
    finished = true;
  });
  c.reset();
  EXPECT_TRUE(finished);
}

// The table is iterated in ascending id order, and ids are assigned by ascending name in UTF-16
// code units: 'B' 0x42, 'a' 0x61, 'b' 0x62 give ids 0, 1, 2.
TEST_F(ConnectionTableTest, IdsFollowTheNameOrderNotTheFileOrder) {
  AppSettings settings;
  settings.autorun = true;
  settings.trayIcon = true;
  settings.partitions.emplace(u"b", Partition(u"b", 1));
  settings.partitions.emplace(u"a", Partition(u"a", 3));
  settings.partitions.emplace(u"B", Partition(u"B", 2));  // "B" < "a" < "b" by code unit

  bool hookSawTheCopyFirst = false;
  // The hook runs inside createConnections; the flag is true only if it saw all three partitions
  // already copied into ProcessSettings and the table still empty.
  InstallStopAllHandler = [&] {
    hookSawTheCopyFirst = ProcessSettings.partitions.size() == 3 && ConnectionTable.empty();
  };
  createConnections(settings);
  EXPECT_TRUE(hookSawTheCopyFirst);
  EXPECT_TRUE(ProcessSettings.autorun);
  // log is never set in the input, so this checks that its default is copied unchanged.
  EXPECT_FALSE(ProcessSettings.log);
  EXPECT_TRUE(ProcessSettings.trayIcon);

  ASSERT_EQ(ConnectionTable.size(), 3u);
  const std::u16string names[] = {u"B", u"a", u"b"};
  const std::int32_t numbers[] = {2, 3, 1};
  std::int32_t expectedId = 0;
  for (const auto& [id, connection] : ConnectionTable) {
    EXPECT_EQ(id, expectedId);
    EXPECT_EQ(connection.id, expectedId);
    EXPECT_EQ(connection.config.name, names[expectedId]);
    EXPECT_EQ(connection.config.number, numbers[expectedId]);
    EXPECT_EQ(connection.providerId, u"TarnwellProviderId" + W(std::to_string(expectedId)));
    ++expectedId;
  }
  EXPECT_EQ(nextConnectionId, 3);
}

// With no partitions, nothing is created and the counter is not advanced.
TEST_F(ConnectionTableTest, NoPartitionsGiveAnEmptyTable) {
  createConnections(AppSettings{});
  EXPECT_TRUE(ConnectionTable.empty());
  EXPECT_EQ(nextConnectionId, 0);
}

TEST_F(ConnectionTableTest, CreateConnectionReusesAnEntryAndStopsAtANegativeCounter) {
  EXPECT_EQ(createConnection(Partition(u"first", 1)), 0);
  const Tarnwell_Connection* entry = &ConnectionTable.at(0);
  // Rewinding the counter makes the next create hit the existing id 0; that entry is reinitialised
  // in place instead of being inserted again.
  nextConnectionId = 0;
  EXPECT_EQ(createConnection(Partition(u"second", 2)), 0);
  EXPECT_EQ(&ConnectionTable.at(0), entry);  // same node, reinitialised
  EXPECT_EQ(entry->config.name, u"second");

  // Handing out INT32_MAX still succeeds, after which the counter reads negative; a negative
  // counter makes createConnection return -1 and add nothing, so only ids 0 and INT32_MAX remain.
  nextConnectionId = INT32_MAX;
  EXPECT_EQ(createConnection(Partition(u"last", 3)), INT32_MAX);
  EXPECT_LT(nextConnectionId, 0);
  EXPECT_EQ(createConnection(Partition(u"none", 4)), -1);
  EXPECT_EQ(ConnectionTable.size(), 2u);
  EXPECT_EQ(&ConnectionTable.at(0), entry);  // entries never move
}

// The tree holds files at three depths, non-ASCII names, an empty folder and two directory links,
// one into the tree and one out of it; localPath points at root.
class OwnsPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.WriteFile("root/a.txt", "a");
    dir_.WriteFile("root/sub/b.txt", "b");
    dir_.WriteFile("root/sub/deep/c.txt", "c");
    dir_.WriteFile("root/Проект/План.pdf", "p");
    dir_.MakeDir("root/empty");
    dir_.WriteFile("outside/x.txt", "x");
    fs::create_directory_symlink(dir_.Path("root/sub"), dir_.Path("root/link"));
    fs::create_directory_symlink(dir_.Path("outside"), dir_.Path("root/outlink"));
    connection_.config.localPath = W(dir_.Path("root"));
  }
  // The absolute UTF-16 path of an entry below the temporary folder.
  std::u16string P(const std::string& relative) const { return W(dir_.Path(relative)); }

  nimbrel::test::TempDir dir_{"nimbrel-owns"};
  Tarnwell_Connection connection_;
};

// OwnsPath is true only when the path's text equals an entry that a recursive walk of localPath
// yields without following links; the folder itself, respellings of a path and other cases are all
// false.
TEST_F(OwnsPathTest, ExactEntriesOfTheWalkOnly) {
  const std::u16string root = P("root");
  struct Case {
    std::u16string path;
    bool owned;
  };
  const Case cases[] = {
      {P("root/a.txt"), true},
      {P("root/sub"), true},
      {P("root/empty"), true},
      {P("root/sub/deep/c.txt"), true},
      {P("root/Проект/План.pdf"), true},
      {P("root/link"), true},            // the link itself is an entry
      {P("root/link/b.txt"), false},     // links are not followed
      {P("root/outlink/x.txt"), false},
      {root, false},                     // the folder is not its own entry
      {root + u"/", false},
      {P("root/sub/"), false},           // text, not path equivalence
      {P("root/sub/./b.txt"), false},
      {P("root/A.TXT"), false},          // case matters
      {P("root") + u"\\a.txt", false},   // "\" and "/" differ
      {P("root/missing.txt"), false},
      {P("outside/x.txt"), false},
      {P("root2/a.txt"), false},
      {u"", false},
      {u"a.txt", false},
  };
  // The path is streamed as UTF-8 so that a failure names its case.
  for (const Case& c : cases)
    EXPECT_EQ(OwnsPath(connection_, c.path), c.owned) << platform::WideToUtf8(c.path);
}

TEST_F(OwnsPathTest, WalkJoinsTheConfiguredTextWithSlashes) {
  struct Case {
    std::u16string localPath;
    std::u16string path;
    bool owned;
  };
  const Case cases[] = {
      // A trailing separator of the configured text is not doubled.
      {P("root") + u"/", P("root/sub/b.txt"), true},
      // A configured "\" is a separator; entries come back with "/".
      {W(dir_.Path("")) + u"root\\sub", P("root/sub/b.txt"), true},
      {W(dir_.Path("")) + u"root\\sub", W(dir_.Path("")) + u"root\\sub/b.txt", false},
  };
  for (const Case& c : cases) {
    // Each case replaces the configured text before OwnsPath walks it.
    connection_.config.localPath = c.localPath;
    EXPECT_EQ(OwnsPath(connection_, c.path), c.owned)
        << platform::WideToUtf8(c.localPath) << " " << platform::WideToUtf8(c.path);
  }
}

// A folder that does not exist raises the walk's error instead of returning false, and an empty
// localPath does the same.
TEST_F(OwnsPathTest, MissingFolderRaisesAFileSystemError) {
  connection_.config.localPath = P("gone");
  EXPECT_THROW(OwnsPath(connection_, P("gone/a.txt")), fs::filesystem_error);
  connection_.config.localPath = u"";
  EXPECT_THROW(OwnsPath(connection_, u"a.txt"), fs::filesystem_error);
}

}  // namespace

// Connection start, the folder watcher and change processing, against a real
// sync root connected to the cloud-files tests' provider (which serves the
// placeholders' data), real extended attributes and real processes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "platform/win32/files.h"
#include "platform/win32/notify.h"
#include "platform/win32/strings.h"
#include "tracking/process_changes.h"
#include "tracking/start_connection.h"
#include "tracking/watch_loop.h"
#include "tracking_support.h"

namespace nimbrel::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

std::u16string Wide(const std::string& path) { return platform::Utf8ToWide(path); }

DWORD Attributes(const std::string& path) { return GetFileAttributesW(Wide(path).c_str()); }

// Clears both pin bits before setting the requested one, so the item never carries both; ASSERT
// here only returns from this helper, though the failure is still recorded.
void SetPin(const std::string& path, DWORD bit) {
  DWORD attributes = Attributes(path) & ~(FILE_ATTRIBUTE_PINNED | FILE_ATTRIBUTE_UNPINNED);
  ASSERT_TRUE(SetFileAttributesW(Wide(path).c_str(), attributes | bit)) << path;
}

std::size_t Count(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  // The search resumes one character after each hit, so overlapping occurrences count too.
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

// ---------------------------------------------------------------------------
// Read cycles with a recording callback.

class ReadCycleTest : public TrackingTest {
 protected:
  // Opens the root for overlapped listing with every share mode, so the test can keep creating,
  // renaming and deleting inside it. It then runs RunReadCycles on its own thread until stop_ is
  // set.
  void StartCycles() {
    watcher_.path = Wide(root_);
    watcher_.notifyBuffer.assign(kNotifyBufferSize, 0);
    watcher_.directory = CreateFileW(watcher_.path.c_str(), FILE_LIST_DIRECTORY,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                                     nullptr);
    ASSERT_TRUE(watcher_.directory.valid());
    // Records each batch and wakes any waiter, then blocks the cycle thread inside the first call
    // until Release clears holdFirst_. Changes made meanwhile find no read under way.
    watcher_.callback = [this](std::vector<std::u16string> paths, Tarnwell_Connection*) {
      std::unique_lock<std::mutex> lock(mutex_);
      batches_.push_back(std::move(paths));
      changed_.notify_all();
      changed_.wait(lock, [this] { return !holdFirst_ || batches_.size() > 1; });
    };
    thread_ = std::thread([this] { RunReadCycles(watcher_, stop_); });
  }
  // Release must come before the join; otherwise the cycle thread stays blocked in the first
  // callback, and join never returns.
  void TearDown() override {
    Release();
    // The test body may already have joined the thread.
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    TrackingTest::TearDown();
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    holdFirst_ = false;
    changed_.notify_all();
  }
  std::vector<std::vector<std::u16string>> Batches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return batches_;
  }

  DirectoryWatcher watcher_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<std::u16string>> batches_;
  bool holdFirst_ = true;
};

TEST_F(ReadCycleTest, ReportsPinChangesOnlyAndFindsLostOnesByTheirAttributes) {
  const std::string one = temp_->WriteFile("root/sub/one.txt", "1");
  std::vector<std::string> burst;
  for (int i = 0; i < 300; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "root/burst/f%03d.dat", i);
    burst.push_back(temp_->WriteFile(name, "x"));
  }
  StartCycles();
  // Gives the first read time to be issued before any change is made.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // Name changes carry no attribute change and are not reported.
  const std::string fresh = temp_->WriteFile("root/fresh.txt", "new");
  fs::rename(fresh, root_ + "/renamed.txt");
  fs::remove(root_ + "/renamed.txt");
  SetPin(one, FILE_ATTRIBUTE_PINNED);
  ASSERT_TRUE(Eventually([&] { return !Batches().empty(); }));
  // The callback now holds the cycle, so the 300 pins below are made while nothing reads.
  EXPECT_EQ(Batches()[0], std::vector<std::u16string>{Wide(root_ + "/sub/one.txt")});

  // While the first batch is being handled, 300 pins pile up: far more than
  // the 1600-byte buffer holds, so their records are lost. The walk that
  // follows reports every pinned item, the first one as well.
  for (const std::string& path : burst) SetPin(path, FILE_ATTRIBUTE_PINNED);
  // Letting the first callback return lets the cycle resume after the burst.
  Release();
  std::set<std::u16string> reported;
  // The set is rebuilt from all batches on every poll; the long limit covers 300 attribute sets
  // and a walk of the whole root.
  ASSERT_TRUE(Eventually([&] {
    reported.clear();
    for (const auto& batch : Batches()) reported.insert(batch.begin(), batch.end());
    return std::all_of(burst.begin(), burst.end(),
                       [&](const std::string& path) { return reported.count(Wide(path)); });
  }, std::chrono::seconds(120))) << reported.size() << " of 300 reported";
  const auto batches = Batches();
  // Skips the first batch. A batch of 301 holding one.txt once is the walk: the 300 burst files
  // plus the file pinned earlier.
  EXPECT_TRUE(std::any_of(batches.begin() + 1, batches.end(), [&](const auto& batch) {
    return std::count(batch.begin(), batch.end(), Wide(one)) == 1 && batch.size() == 301;
  })) << "the lost records are replaced by one walk of the folder";

  // Stopping: the loop notices the flag within a second, the cycle its
  // cancellation at its next time-out.
  testing::internal::CaptureStdout();
  const auto started = steady_clock::now();
  // Set only now, after the burst was reported, so the timing covers only the shutdown.
  stop_ = true;
  thread_.join();
  const auto took = steady_clock::now() - started;
  const std::string out = testing::internal::GetCapturedStdout();
  // 4000 ms leaves room for the one-second flag check plus a pending cycle's time-out.
  EXPECT_LT(took, std::chrono::milliseconds(4000));
  EXPECT_NE(out.find("Canceling watcher\n"), std::string::npos) << out;
  EXPECT_NE(out.find("watcher cancel received\n"), std::string::npos) << out;
}

// ---------------------------------------------------------------------------
// Change processing on an FTP partition (the provider serves the data).

class ChangeTest : public TrackingTest {
 protected:
  void SetUp() override {
    TrackingTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The provider attached here serves the placeholders' data; the FTP connection's port has no
    // server.
    ASSERT_EQ(Connect(), S_OK);
    connection_ = &AddConnection(kTransportFtp);
  }
  // Hands the whole list to ProcessChanges as one batch, as the watcher's callback would.
  void Process(const std::vector<std::string>& paths) {
    std::vector<std::u16string> wide;
    for (const std::string& path : paths) wide.push_back(Wide(path));
    ProcessChanges(wide, connection_);
  }
  Tarnwell_Connection* connection_ = nullptr;
};

TEST_F(ChangeTest, PinnedFolderHydratesEveryFileBelowItAndUnpinningFreesThem) {
  MakeFolderPlaceholder("dir");
  MakeFolderPlaceholder("dir/sub");
  const std::vector<std::string> files = {MakePlaceholder("dir/a.txt", Pattern(5000, 1)),
                                          MakePlaceholder("dir/sub/b.txt", Pattern(9000, 2)),
                                          MakePlaceholder("dir/sub/c.txt", Pattern(100, 3))};
  const std::string dir = root_ + "/dir";
  // Only the folder is pinned; the three files below it keep their own attributes.
  SetPin(dir, FILE_ATTRIBUTE_PINNED);
  testing::internal::CaptureStdout();
  Process({dir});
  std::string out = testing::internal::GetCapturedStdout();
  for (const std::string& file : files) EXPECT_TRUE(HasData(file)) << file;
  // One fetch per file: the 5000-, 9000- and 100-byte files are each fetched once.
  EXPECT_EQ(provider_.fetches(), 3);
  // One call per file, none for the sub-folder; the lines name the folder.
  EXPECT_EQ(Count(out, "Hydrating file " + dir + "\n"), 3u) << out;
  EXPECT_EQ(Count(out, "Processing change for " + dir + "\n"), 1u) << out;

  // Unpinning the same folder reverses it, and all three files lose their data.
  SetPin(dir, FILE_ATTRIBUTE_UNPINNED);
  testing::internal::CaptureStdout();
  Process({dir});
  out = testing::internal::GetCapturedStdout();
  for (const std::string& file : files) EXPECT_FALSE(HasData(file)) << file;
  EXPECT_EQ(Count(out, "Dehydrating file " + dir + "\n"), 3u) << out;
  // Neither pass raises a balloon.
  EXPECT_TRUE(status_.balloons().empty());
}

TEST_F(ChangeTest, AVanishedItemIsPassedOverAndTheRestOfTheBatchHandled) {
  const std::string first = MakePlaceholder("first.txt", Pattern(3000, 4));
  const std::string third = MakePlaceholder("third.txt", Pattern(3000, 5));
  SetPin(first, FILE_ATTRIBUTE_PINNED);
  SetPin(third, FILE_ATTRIBUTE_PINNED);
  testing::internal::CaptureStdout();
  // gone.txt never existed and sits between two pinned files; both of them still get their data.
  Process({first, root_ + "/gone.txt", third});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(HasData(first));
  EXPECT_TRUE(HasData(third)) << out;
  // The vanished path is still logged as processed.
  EXPECT_NE(out.find("Processing change for " + root_ + "/gone.txt\n"), std::string::npos);
}

TEST_F(ChangeTest, UnpinningAFileOpenElsewhereWarnsOnceAndKeepsItLocal) {
  const std::string path = MakePlaceholder("busy.txt", Pattern(20000, 6));
  // Hydrates the whole file first, so the unpin below has data to free.
  HANDLE handle = OpenItem(path);
  LARGE_INTEGER start{}, length{};
  length.QuadPart = kWholeFileLength;
  ASSERT_EQ(CfHydratePlaceholder(handle, start, length, CF_HYDRATE_FLAG_NONE, nullptr), S_OK);
  CfCloseHandle(handle);
  // The holder runs as uid 0 and keeps the file open until the test ends, which makes freeing its
  // space fail.
  Holder holder(path);
  ASSERT_TRUE(holder.opened());

  SetPin(path, FILE_ATTRIBUTE_UNPINNED);
  Process({path});
  const std::string message =
      "Не удалось освободить пространство занимаемое файлом busy.txt: Файл занят другой программой.";
  // The balloon and the log carry the same single message.
  EXPECT_EQ(status_.balloons(), std::vector<std::string>{message});
  EXPECT_EQ(LogMessages(*connection_), std::vector<std::string>{message});
  // Both pin bits end up cleared even though the data stays.
  EXPECT_EQ(Attributes(path) & (FILE_ATTRIBUTE_UNPINNED | FILE_ATTRIBUTE_PINNED), 0u);
  EXPECT_TRUE(HasData(path));
  // Clearing the bit is itself an attribute change; it finds neither bit.
  Process({path});
  // Still one balloon and one log line, so the second pass does nothing.
  EXPECT_EQ(status_.balloons().size(), 1u);
  EXPECT_EQ(LogMessages(*connection_).size(), 1u);
}

// ---------------------------------------------------------------------------
// Connection start and the watcher thread.

TEST_F(ChangeTest, StartedWatcherHydratesPinnedFilesAndFreesUnpinnedOnes) {
  std::vector<std::string> files;
  for (int i = 0; i < 300; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "many/f%03d.bin", i);
    // The folder placeholder is made once, before its first file.
    if (i == 0) MakeFolderPlaceholder("many");
    // Each file differs in size, 4096 + i bytes, so 4096 to 4395.
    files.push_back(MakePlaceholder(name, Pattern(4096 + i, 10 + i)));
  }
  // The server cannot be reached: population ends at once, the watcher runs.
  StartConnection(*connection_);
  // A running watcher thread is the only visible effect of the start here.
  ASSERT_TRUE(connection_->watcherThread.joinable());
  // Lets the watcher's first read get under way before any pin.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));

  std::vector<std::string> pin = {NIMBREL_INSPECT, "pin"};
  pin.insert(pin.end(), files.begin(), files.end());
  // All 300 files are pinned by one outside process run as uid 0, so the watcher sees changes made
  // outside the test.
  ASSERT_EQ(RunAs(0, 0, pin).exitCode, 0);
  EXPECT_TRUE(Eventually([&] {
    return std::all_of(files.begin(), files.end(), [](const std::string& f) { return HasData(f); });
  }, std::chrono::seconds(120))) << std::count_if(files.begin(), files.end(), [](const std::string& f) { return HasData(f); })
      << " of 300 hydrated";

  // Unpinning one file from outside frees its data, and the state line then reports it as not on
  // disk.
  ASSERT_EQ(RunAs(0, 0, {NIMBREL_INSPECT, "unpin", files[7]}).exitCode, 0);
  EXPECT_TRUE(Eventually([&] { return !HasData(files[7]); }));
  const ChildResult state = RunAs(0, 0, {NIMBREL_INSPECT, "state", files[7]});
  EXPECT_NE(state.output.find(" ondisk=0 "), std::string::npos) << state.output;
}

TEST_F(ChangeTest, SecondStartEndsTheRunningWatcherFirstAndStopEndsItSoon) {
  StartConnection(*connection_);
  testing::internal::CaptureStdout();
  // A second start on the same connection prints the cancel line of the running watcher before
  // starting another.
  StartConnection(*connection_);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Canceling watcher\n"), std::string::npos) << out;
  ASSERT_TRUE(connection_->watcherThread.joinable());

  // The new watcher works (once its first read is under way).
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // Placed after the restart, so only the new watcher can hydrate it.
  const std::string file = MakePlaceholder("after.txt", Pattern(6000, 7));
  SetPin(file, FILE_ATTRIBUTE_PINNED);
  EXPECT_TRUE(Eventually([&] { return HasData(file); }));

  const auto started = steady_clock::now();
  // stopWatching returns within four seconds and leaves no joinable thread.
  connection_->stopWatching();
  EXPECT_LT(steady_clock::now() - started, std::chrono::milliseconds(4000));
  EXPECT_FALSE(connection_->watcherThread.joinable());
}

TEST_F(ChangeTest, WatcherOfAMissingFolderEndsAndOtherKindsStartNone) {
  testing::internal::CaptureStdout();
  // A separate connection, id 5, on a folder that does not exist; its watcher thread logs and ends
  // by itself, which the join waits for.
  Tarnwell_Connection missing;
  PartitionConfig config = connection_->config;
  config.localPath = Wide(root_ + "/not-there");
  missing.initialise(5, config);
  StartConnection(missing);
  missing.watcherThread.join();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Could not init directory watcher.\n"), std::string::npos) << out;

  // Unlike FTP with kAppliedFolders, none of these pairings of transport and kind starts a watcher
  // thread.
  for (auto [transport, applied] : {std::pair{kTransportHttp, kAppliedFolders},
                                    std::pair{kTransportFtp, kAppliedOrvaneVault},
                                    std::pair{kTransportFs, kAppliedOpenCde}}) {
    Tarnwell_Connection other;
    // Restores the real root, since config still points at the missing folder.
    config.localPath = connection_->config.localPath;
    config.transport = transport;
    config.applied = applied;
    other.initialise(6, config);
    StartConnection(other);
    EXPECT_FALSE(other.watcherThread.joinable()) << transport << "/" << applied;
  }
}

// ---------------------------------------------------------------------------
// "fs" partitions: local files only, marked in sync.

TEST_F(TrackingTest, LocalPartitionConvertsEveryFileAndClearsAPinAtOnce) {
  const std::string top = temp_->WriteFile("root/top.txt", "top");
  const std::string deep = temp_->WriteFile("root/d/e/deep.txt", "deep");
  // Starting an fs partition converts the files already there: in sync, hydrated, each identity
  // relative to the root with backslashes.
  Tarnwell_Connection& connection = AddConnection(kTransportFs);
  StartConnection(connection);
  for (const auto& [path, identity] : {std::pair{top, std::string("top.txt")},
                                       std::pair{deep, std::string("d\\e\\deep.txt")}}) {
    const ChildResult state = RunAs(0, 0, {NIMBREL_INSPECT, "state", path});
    EXPECT_NE(state.output.find("placeholder=yes hydrated=yes insync=yes"), std::string::npos)
        << state.output;
    EXPECT_NE(state.output.find("identity=" + identity + "\n"), std::string::npos) << state.output;
  }

  // Pinning on a local partition is undone: the bit goes, the file stays in sync, and its identity
  // becomes its full path.
  SetPin(deep, FILE_ATTRIBUTE_PINNED);
  EXPECT_TRUE(Eventually([&] { return !(Attributes(deep) & FILE_ATTRIBUTE_PINNED); }));
  EXPECT_TRUE(InSync(deep));
  // Marked with its full path as identity; nothing more happens after that.
  EXPECT_TRUE(Eventually([&] {
    return RunAs(0, 0, {NIMBREL_INSPECT, "state", deep}).output.find("identity=" + deep + "\n") !=
           std::string::npos;
  }));
  std::ifstream in(deep);
  // The contents are unchanged after conversion and re-marking.
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "deep");
}

}  // namespace
}  // namespace nimbrel::test

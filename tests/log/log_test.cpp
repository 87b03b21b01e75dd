// The event log against real files beside a fake executable path, with the
// clock injected and the local time zone pinned to UTC.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/connection.h"
#include "ftp_fixture.h"
#include "log/log.h"
#include "platform/win32/module.h"
#include "platform/win32/strings.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// 2021-12-14 10:20:30 UTC.
constexpr std::time_t kDec14 = 1639477230;
// Seconds in one day (86400); added to a time to move it by exactly one calendar day, since the
// zone is pinned to UTC.
constexpr std::time_t kDay = 24 * 60 * 60;

using nimbrel::test::ReadFile;

// Each test gets a fresh temporary folder, a fake executable at bin/nimbrel inside it, and a fixed
// clock at kDec14, so log files land in bin/Log and every time stamp is predictable.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With TZ set to UTC0 and applied by tzset, the log's local-time conversion gives UTC, so
    // stamps and file-name dates don't depend on the host's zone.
    setenv("TZ", "UTC0", 1);
    tzset();
    // Log files go into a Log folder beside the executable path, so this override keeps all output
    // inside the temporary folder.
    platform::SetExecutablePathOverride(platform::FromLinuxPath(dir_.Path("bin/nimbrel")));
    SetClock(kDec14);
  }
  void TearDown() override {
    // Resets the injected clock and the path override so neither carries over into the next test.
    SetLogClockForTests(nullptr);
    platform::SetExecutablePathOverride(u"");
  }

  // The lambda captures t by value, so every log call sees that same instant until SetClock is
  // called again.
  void SetClock(std::time_t t) {
    SetLogClockForTests([t] { return t; });
  }
  std::string LogDir() const { return dir_.Path("bin/Log"); }
  std::string LogFile(const std::string& name) const { return LogDir() + "/" + name; }

  nimbrel::test::TempDir dir_{"nimbrel-log"};
};

// The connection is initialised but OpenLog is never called, so WriteLog has no path: the message
// is dropped, and not even the bin folder is created.
TEST_F(LogTest, NeverStartedConnectionDropsTheMessageAndCreatesNothing) {
  Tarnwell_Connection connection;
  connection.initialise(0, PartitionConfig{});
  WriteLog(connection, u"Соединение установлено.");
  EXPECT_FALSE(fs::exists(dir_.Path("bin")));
  EXPECT_TRUE(connection.logFilePath.empty());
}

TEST_F(LogTest, FileNameIsDateThenId) {
  struct Case {
    std::time_t when;
    std::int32_t id;
    std::string name;
  };
  // Names are day-month-year with two digits each, then an underscore and the id, which may be
  // negative; 1231113600 gives 05-01-09, showing zero padding.
  const Case cases[] = {
      {kDec14, 0, "14-12-21_0.log.txt"},
      {kDec14, 12, "14-12-21_12.log.txt"},
      {kDec14, -1, "14-12-21_-1.log.txt"},
      {1231113600 /* 2009-01-05 00:00:00 */, 3, "05-01-09_3.log.txt"},
  };
  for (const Case& c : cases) {
    SetClock(c.when);
    Tarnwell_Connection connection;
    connection.id = c.id;
    // OpenLog works on a connection that was never initialised, and it creates the file empty
    // (size 0) before any line is written.
    ASSERT_TRUE(OpenLog(connection)) << c.name;
    EXPECT_EQ(platform::WideToUtf8(connection.logFilePath), LogFile(c.name));
    EXPECT_TRUE(fs::is_regular_file(LogFile(c.name))) << c.name;
    EXPECT_EQ(fs::file_size(LogFile(c.name)), 0u) << c.name;
  }
}

TEST_F(LogTest, LinesAreTimeStampedUtf8WithCrLfAndNoBom) {
  Tarnwell_Connection connection;
  connection.initialise(0, PartitionConfig{});
  ASSERT_TRUE(OpenLog(connection));
  WriteLog(connection, u"Соединение установлено.");
  // 10:20:30 plus 13 h and 5 s gives 23:20:35; the stamp follows the clock on every write.
  SetClock(kDec14 + 3600 * 13 + 5);  // 23:20:35
  WriteLog(connection, u"first\nsecond");
  WriteLog(connection, u"");
  // An embedded newline is kept as it is, an empty message still gets a stamp and CRLF, and
  // Cyrillic text is written as plain UTF-8 bytes with no byte-order mark.
  EXPECT_EQ(ReadFile(LogFile("14-12-21_0.log.txt")),
            "[10:20:30] \xD0\xA1\xD0\xBE\xD0\xB5\xD0\xB4\xD0\xB8\xD0\xBD\xD0\xB5\xD0\xBD\xD0\xB8"
            "\xD0\xB5 \xD1\x83\xD1\x81\xD1\x82\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xBB\xD0\xB5"
            "\xD0\xBD\xD0\xBE.\r\n"
            "[23:20:35] first\nsecond\r\n"
            "[23:20:35] \r\n");
}

TEST_F(LogTest, RestartOnTheSameDayAppendsAndNeverTruncates) {
  Tarnwell_Connection connection;
  connection.initialise(0, PartitionConfig{});
  ASSERT_TRUE(OpenLog(connection));
  WriteLog(connection, u"one");
  const std::u16string first = connection.logFilePath;
  SetClock(kDec14 + 60);
  // Reopening on the same day returns the same path and appends, so the earlier line survives.
  ASSERT_TRUE(OpenLog(connection));
  EXPECT_EQ(connection.logFilePath, first);
  WriteLog(connection, u"two");
  EXPECT_EQ(ReadFile(LogFile("14-12-21_0.log.txt")), "[10:20:30] one\r\n[10:21:30] two\r\n");
}

TEST_F(LogTest, RunPastMidnightKeepsItsFileUntilTheNextStart) {
  Tarnwell_Connection connection;
  connection.initialise(0, PartitionConfig{});
  // kDec14 minus 10:20:30 is midnight of the 14th; one day less one second gives 23:59:59, and one
  // day plus one second gives 00:00:01 on the 15th.
  SetClock(kDec14 - 10 * 3600 - 20 * 60 - 30 + kDay - 1);  // 14th 23:59:59
  ASSERT_TRUE(OpenLog(connection));
  WriteLog(connection, u"before");
  SetClock(kDec14 - 10 * 3600 - 20 * 60 - 30 + kDay + 1);  // 15th 00:00:01
  // WriteLog keeps the path chosen by the last OpenLog, so a line written after midnight still
  // goes to the 14th's file.
  WriteLog(connection, u"after");
  EXPECT_EQ(ReadFile(LogFile("14-12-21_0.log.txt")), "[23:59:59] before\r\n[00:00:01] after\r\n");
  EXPECT_FALSE(fs::exists(LogFile("15-12-21_0.log.txt")));

  ASSERT_TRUE(OpenLog(connection));
  WriteLog(connection, u"next day");
  EXPECT_EQ(ReadFile(LogFile("15-12-21_0.log.txt")), "[00:00:01] next day\r\n");
}

TEST_F(LogTest, TwoConnectionsWriteTwoFiles) {
  Tarnwell_Connection a, b;
  a.initialise(0, PartitionConfig{});
  b.initialise(1, PartitionConfig{});
  ASSERT_TRUE(OpenLog(a));
  ASSERT_TRUE(OpenLog(b));
  WriteLog(a, u"a");
  WriteLog(b, u"b");
  EXPECT_EQ(ReadFile(LogFile("14-12-21_0.log.txt")), "[10:20:30] a\r\n");
  EXPECT_EQ(ReadFile(LogFile("14-12-21_1.log.txt")), "[10:20:30] b\r\n");
}

TEST_F(LogTest, DeletedFileLosesLinesUntilTheNextStartCreatesItAgain) {
  Tarnwell_Connection connection;
  connection.initialise(0, PartitionConfig{});
  ASSERT_TRUE(OpenLog(connection));
  WriteLog(connection, u"kept");
  // Once the file is removed, WriteLog doesn't recreate it and the line is lost; only the next
  // OpenLog creates the file again.
  fs::remove(LogFile("14-12-21_0.log.txt"));
  WriteLog(connection, u"lost");
  EXPECT_FALSE(fs::exists(LogFile("14-12-21_0.log.txt")));
  ASSERT_TRUE(OpenLog(connection));
  WriteLog(connection, u"again");
  EXPECT_EQ(ReadFile(LogFile("14-12-21_0.log.txt")), "[10:20:30] again\r\n");
}

TEST_F(LogTest, UnconvertibleTimeWritesInvalidDateTime) {
  // The largest time_t can't be turned into a calendar date, so both the date in the name and the
  // line stamp become "Invalid DateTime", and the stamp then has neither brackets nor a trailing
  // space.
  SetClock(std::numeric_limits<std::time_t>::max());
  Tarnwell_Connection connection;
  connection.initialise(2, PartitionConfig{});
  ASSERT_TRUE(OpenLog(connection));
  EXPECT_EQ(platform::WideToUtf8(connection.logFilePath), LogFile("Invalid DateTime2.log.txt"));
  WriteLog(connection, u"x");
  EXPECT_EQ(ReadFile(LogFile("Invalid DateTime2.log.txt")), "Invalid DateTimex\r\n");
}

TEST_F(LogTest, FolderThatCannotBeCreatedKeepsThePreviousPath) {
  Tarnwell_Connection connection;
  connection.initialise(0, PartitionConfig{});
  ASSERT_TRUE(OpenLog(connection));
  const std::u16string previous = connection.logFilePath;

  // The executable's "folder" is a regular file: no "Log" can go below it.
  dir_.WriteFile("plainfile", "x");
  platform::SetExecutablePathOverride(platform::FromLinuxPath(dir_.Path("plainfile/nimbrel")));
  // The clock moves a day forward so OpenLog would pick a new name; it fails, returns false and
  // leaves the old path, to which lines still go.
  SetClock(kDec14 + kDay);
  EXPECT_FALSE(OpenLog(connection));
  EXPECT_EQ(connection.logFilePath, previous);
  WriteLog(connection, u"still here");
  EXPECT_EQ(ReadFile(LogFile("14-12-21_0.log.txt")), "[10:20:30] still here\r\n");
}

TEST_F(LogTest, ExistingLogEntryThatIsAFolderDropsLines) {
  Tarnwell_Connection connection;
  connection.initialise(0, PartitionConfig{});
  // A folder is placed where the log file should be: OpenLog still succeeds, and WriteLog must
  // fail quietly.
  dir_.MakeDir("bin/Log/14-12-21_0.log.txt");
  ASSERT_TRUE(OpenLog(connection));
  WriteLog(connection, u"dropped");  // must neither throw nor create anything
  EXPECT_TRUE(fs::is_directory(LogFile("14-12-21_0.log.txt")));
}

// 8 threads each write 200 lines of over 300 characters to one connection; every line must come
// out whole, and each thread's lines must stay in the order it wrote them.
TEST_F(LogTest, ConcurrentWritersNeitherInterleaveNorLoseLines) {
  Tarnwell_Connection connection;
  connection.initialise(0, PartitionConfig{});
  ASSERT_TRUE(OpenLog(connection));
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // Long lines make a torn write visible.
  const std::string padding(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
// GCC 12 takes "literal" + std::string&& for an overlapping copy (a false -Wrestrict).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
      for (int i = 0; i < kLines; ++i)
        WriteLog(connection, platform::Utf8ToWide("t" + std::to_string(t) + "-" + std::to_string(i) +
                                                  "-" + padding + "-Ж"));
#pragma GCC diagnostic pop
    });
  }
  for (auto& thread : threads) thread.join();

  const std::string content = ReadFile(LogFile("14-12-21_0.log.txt"));
  // Each line must match in full: the stamp, thread number, index, exactly 300 padding characters,
  // then the UTF-8 bytes of the final letter.
  const std::regex line("\\[10:20:30\\] t(\\d+)-(\\d+)-p{300}-\xD0\x96");
  // operator[] starts each thread at 0, so a thread's first line found must have index 0.
  std::map<int, int> nextPerThread;
  std::size_t count = 0;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find("\r\n", start);
    // The last line must end with CRLF too, or the test fails here.
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    std::smatch m;
    const std::string text = content.substr(start, end - start);
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    const int thread = std::stoi(m[1]);
    const int index = std::stoi(m[2]);
    EXPECT_EQ(index, nextPerThread[thread]) << "lines of one writer out of order";
    nextPerThread[thread] = index + 1;
    ++count;
    start = end + 2;
  }
  // 8 × 200 = 1600 lines in total, so none was lost.
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
}

TEST_F(LogTest, LinesAreAppendedToAWriteOnlyFileAndNeverOverwriteAnotherWriter) {
  Tarnwell_Connection connection;
  connection.initialise(0, PartitionConfig{});
  ASSERT_TRUE(OpenLog(connection));
  const std::string file = LogFile("14-12-21_0.log.txt");

  // Another program appends to the same file at the same time.
  const std::string other(200, 'o');
  // A forked child appends 3000 lines of 200 characters through its own O_APPEND descriptor while
  // the parent logs; if open fails it writes nothing and the count of its lines fails.
  nimbrel::test::Forked writer([&](int, int) {
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
    const std::string line = other + "\r\n";
    for (int i = 0; fd >= 0 && i < 3000; ++i) (void)!::write(fd, line.data(), line.size());
    return 0;
  });
  // Both writers must land intact, which needs every write to append at the current end of the
  // file, not at an offset worked out earlier.
  for (int i = 0; i < 3000; ++i) WriteLog(connection, u"mine");
  writer.Wait();
  const std::string content = ReadFile(file);
  std::size_t mine = 0, theirs = 0, start = 0;
  while (start < content.size()) {
    std::size_t end = content.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    const std::string text = content.substr(start, end - start);
    // Any line that is neither writer's exact text counts as damage.
    if (text == "[10:20:30] mine") ++mine;
    else if (text == other) ++theirs;
    else ADD_FAILURE() << "damaged line: " << text.substr(0, 80);
    start = end + 2;
  }
  EXPECT_EQ(mine, 3000u);
  EXPECT_EQ(theirs, 3000u);

  // A file its user may write but not read (the lines come from a process
  // of that user: root reads anything).
  ASSERT_EQ(::truncate(file.c_str(), 0), 0);
  // Mode 0222 makes the file writable but not readable, and 0755 on the temporary folder lets
  // another user reach it.
  ASSERT_EQ(::chmod(file.c_str(), 0222), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  nimbrel::test::Forked user([&](int, int) {
    // The child drops to uid and gid 65534 and returns 2 if that fails, which fails the
    // exit-status check below.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
    // This write only succeeds if WriteLog opens the file for writing alone, without asking for
    // read access.
    WriteLog(connection, u"write-only");
    return 0;
  });
  const int status = user.Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(file), "[10:20:30] write-only\r\n");
}

}  // namespace

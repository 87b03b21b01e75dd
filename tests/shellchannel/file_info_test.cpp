// The file information panes and the read and write probes, against real
// FTP servers on loopback and real files.
#include "shellchannel/file_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "test_util.h"
#include "ftp_connection.h"
#include "ftp_fixture.h"
#include "platform/win32/strings.h"

namespace {

using nimbrel::test::FtpServer;
using nimbrel::test::TempDir;

std::u16string W(const std::string& text) { return platform::Utf8ToWide(text); }

// Goes through the same Unix-to-ticks-to-FILETIME conversions as real file times, so the expected
// strings follow the formatter's time zone handling.
std::u16string TimeOf(std::int64_t unixSeconds) {
  return FormatInfoTime(platform::TicksToFileTime(platform::UnixToTicks(unixSeconds)));
}

constexpr std::int64_t kServerTime = 1700000000;  // 14.11.23 22:13:20 UTC

class FileInfoTest : public testing::Test {
 protected:
  // The connection table is shared by the whole process, so it is emptied before and after each
  // test. A connection left over would add a block to every later server pane.
  void SetUp() override { ResetConnectionTableForTests(); }
  void TearDown() override { ResetConnectionTableForTests(); }

  Tarnwell_Connection& Connect(const std::u16string& name, const std::string& local,
                               std::uint16_t port, const std::u16string& login = u"user") {
    return AddFtpConnection(name, local, port, login);
  }

  // A file on the server with a known modification time.
  std::string ServerFile(const TempDir& root, const std::string& relative) {
    std::string path = root.WriteFile(relative, "server content");
    // Access and modification time both become kServerTime, which is why Block shows that one time
    // for created, opened and changed.
    struct utimbuf times {kServerTime, kServerTime};
    ::utime(path.c_str(), &times);
    return path;
  }

  static std::u16string Block(const std::u16string& name, const std::u16string& fileName,
                              const char16_t* read, const char16_t* write) {
    // No line break follows the write line, so the blocks of several connections join with nothing
    // between them, as the two-owner test expects.
    return u"Подключение:\r\n\r\nURL: 127.0.0.1\r\nИмя: " + name +
           u"\r\n\r\nФайл на сервере:\r\n\r\nИмя: " + fileName + u"\r\nСоздан: " +
           TimeOf(kServerTime) + u"\r\nОткрыт: " + TimeOf(kServerTime) + u"\r\nИзменен: " +
           TimeOf(kServerTime) + u"\r\n" + read + u"\r\n" + write;
  }

  TempDir local_{"info-local"};
  TempDir server_{"info-server"};
};

TEST_F(FileInfoTest, TimesUseTheDayMonthYearFormatInLocalTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(TimeOf(kServerTime), u"14.11.23 22:13:20");
  // A zero file time is 1 January 1601; a local date before it has no form.
  EXPECT_EQ(FormatInfoTime(FILETIME{}), u"01.01.01 00:00:00");
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  // New York is five hours behind UTC in November. The zero time therefore falls before 1601 and
  // gets the fallback text, while 22:13:20 becomes 17:13:20.
  EXPECT_EQ(FormatInfoTime(FILETIME{}), u"Invalid DateTime");
  EXPECT_EQ(TimeOf(kServerTime), u"14.11.23 17:13:20");
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(FileInfoTest, LocalOnlyFileFillsTheLocalPaneOnly) {
  const std::string file = local_.WriteFile("пример.txt", "x");
  struct utimbuf times {1600000000, 1650000000};
  ::utime(file.c_str(), &times);
  struct statx st {};
  ASSERT_EQ(::statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME, &st), 0);
  // statx reports a birth time only on file systems that keep one. Otherwise the expected created
  // time falls back to the modification time set above: actime 1600000000 is shown as opened and
  // modtime 1650000000 as changed.
  const std::u16string created = (st.stx_mask & STATX_BTIME) ? TimeOf(st.stx_btime.tv_sec)
                                                             : TimeOf(1650000000);
  EXPECT_EQ(ComposeLocalPane(W(file)),
            u"Локальный файл:\r\n\r\nИмя: пример.txt\r\nСоздан: " + created +
                u"\r\nОткрыт: " + TimeOf(1600000000) + u"\r\nИзменен: " + TimeOf(1650000000));
  // With no connection in the table, the server pane stays empty, even for a path that does not
  // exist.
  EXPECT_EQ(ComposeServerPane(W(file)), u"");
  EXPECT_EQ(ComposeServerPane(W(local_.Path("missing"))), u"");
}

TEST_F(FileInfoTest, AFolderAndAFileHeldOpenShowZeroTimes) {
  const std::u16string zero = FormatInfoTime(FILETIME{});
  const std::u16string zeroTimes =
      u"\r\nСоздан: " + zero + u"\r\nОткрыт: " + zero + u"\r\nИзменен: " + zero;
  FtpServer server({.root = server_.path()});
  Connect(u"part", local_.path(), server.port());
  const std::string folder = local_.MakeDir("sub");
  // A folder inside the connection's local folder still shows zero times locally and only the
  // absent marker in the server pane, with no connection block.
  EXPECT_EQ(ComposeLocalPane(W(folder)), u"Локальный файл:\r\n\r\nИмя: sub" + zeroTimes);
  EXPECT_EQ(ComposeServerPane(W(folder)), u"\r\nОтсутствует");
  // Another program has the file open: the dialog asks for it without
  // sharing and gets nothing.
  const std::string file = local_.WriteFile("open.txt", "x");
  // The child keeps its descriptor open until it reads a line from the parent, so the file stays
  // open while the pane is composed.
  nimbrel::test::Forked holder([&](int in, int out) {
    int fd = ::open(file.c_str(), O_RDONLY);
    nimbrel::test::WriteLine(out, fd >= 0 ? "open" : "failed");
    nimbrel::test::ReadLineFrom(in);
    return 0;
  });
  ASSERT_EQ(holder.ReadLine(), "open");
  EXPECT_EQ(ComposeLocalPane(W(file)), u"Локальный файл:\r\n\r\nИмя: open.txt" + zeroTimes);
}

TEST_F(FileInfoTest, AServerFileGetsItsBlockWithBothRights) {
  ServerFile(server_, "docs/отчёт 1.txt");
  const std::string file = local_.WriteFile("docs/отчёт 1.txt", "local");
  FtpServer server({.root = server_.path()});
  Connect(u"Раздел", local_.path(), server.port());
  // The local and the server copy both sit under docs/, and a server with default options grants
  // read and write, so both lines read Да.
  EXPECT_EQ(ComposeServerPane(W(file)), Block(u"Раздел", u"отчёт 1.txt", u"Чтение: Да", u"Запись: Да"));
  // The probes changed nothing on the server.
  EXPECT_EQ(nimbrel::test::ReadFile(server_.Path("docs/отчёт 1.txt")), "server content");
}

TEST_F(FileInfoTest, MissingAndUnreachableGiveAbsentBlocks) {
  const std::string file = local_.WriteFile("only-here.txt", "x");
  FtpServer server({.root = server_.path()});
  Connect(u"up", local_.path(), server.port());
  Connect(u"down", local_.path(), nimbrel::test::UnusedPort());
  // A connection whose folder is gone owns nothing and costs the pane
  // nothing.
  Connect(u"gone", local_.Path("no-such-folder"), server.port());
  // Entry "up" (file absent on the server) and entry "down" (nothing listening) each give a header
  // and Отсутствует, with nothing between the blocks. Entry "gone" adds no text at all.
  EXPECT_EQ(ComposeServerPane(W(file)),
            u"Подключение:\r\n\r\nURL: 127.0.0.1\r\nИмя: up\r\n\r\nОтсутствует"
            u"Подключение:\r\n\r\nURL: 127.0.0.1\r\nИмя: down\r\n\r\nОтсутствует");
  // Entries 0 and 1 are up and down, in the order they were added, and no probe succeeds for
  // either.
  EXPECT_FALSE(CanReadRemote(ConnectionTable.at(0), W(file)));
  EXPECT_FALSE(CanWriteRemote(ConnectionTable.at(0), W(file)));
  EXPECT_FALSE(CanReadRemote(ConnectionTable.at(1), W(file)));
  EXPECT_FALSE(CanWriteRemote(ConnectionTable.at(1), W(file)));
}

TEST_F(FileInfoTest, TwoOwningConnectionsGiveTwoBlocksBackToBack) {
  // Nested partitions: the outer folder's server holds the file under
  // "inner/", the inner folder's server at its root.
  ServerFile(server_, "inner/a.txt");
  TempDir innerServer("info-inner-server");
  ServerFile(innerServer, "a.txt");
  const std::string file = local_.WriteFile("inner/a.txt", "x");
  FtpServer outer({.root = server_.path()});
  FtpServer inner({.root = innerServer.path(), .perm = "elr"});
  Connect(u"outer", local_.path(), outer.port());
  Connect(u"inner", local_.Path("inner"), inner.port());
  // Blocks follow the order in which connections were added. Only the inner server, started with
  // perm "elr", denies write.
  EXPECT_EQ(ComposeServerPane(W(file)),
            Block(u"outer", u"a.txt", u"Чтение: Да", u"Запись: Да") +
                Block(u"inner", u"a.txt", u"Чтение: Да", u"Запись: Нет"));
}

TEST_F(FileInfoTest, WriteRightComesFromTheListingNeverFromAWrite) {
  const std::string server = ServerFile(server_, "f.txt");
  const std::string file = local_.WriteFile("f.txt", "x");
  struct Case {
    const char* name;
    nimbrel::test::FtpServerOptions options;
    mode_t mode;
    bool writable;
  };
  const Case cases[] = {
      {"MLST perm with w", {.root = server_.path()}, 0644, true},
      {"MLST perm without w", {.root = server_.path(), .perm = "elr"}, 0666, false},
      // pyftpdlib's LIST names the owner "owner", never the login: the
      // others' bit decides.
      {"LIST others may write", {.root = server_.path(), .mlsd = false}, 0666, true},
      {"LIST others may not write", {.root = server_.path(), .mlsd = false}, 0664, false},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty table and a fresh server, so the server file's mode is the
    // only thing that changes before the probe.
    ResetConnectionTableForTests();
    ASSERT_EQ(::chmod(server.c_str(), c.mode), 0);
    FtpServer ftp(c.options);
    Tarnwell_Connection& connection = Connect(u"p", local_.path(), ftp.port());
    // With MLST, the perm fact decides even against a mode of 0666. With LIST, only the mode bits
    // can decide.
    EXPECT_EQ(CanWriteRemote(connection, W(file)), c.writable) << c.name;
    EXPECT_TRUE(CanReadRemote(connection, W(file))) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(server.c_str(), &st), 0);
    // An unchanged modification time and content show that the write probe only read a listing and
    // never wrote the file.
    EXPECT_EQ(st.st_mtime, kServerTime) << c.name;
    EXPECT_EQ(nimbrel::test::ReadFile(server), "server content") << c.name;
  }
}

TEST_F(FileInfoTest, WriteRightFromCannedUnixAndDosListings) {
  const std::string file = local_.WriteFile("f.txt", "x");
  struct Case {
    const char* listing;
    const char16_t* login;
    bool writable;
  };
  // When the listed owner is the login, the owner's write bit decides, so the second line is
  // refused despite the group and others bits. For another owner, the others' bit decides. A line
  // without a group column still parses, and the DOS line gives no write right.
  const Case cases[] = {
      {"-rw-r--r--   1 user group 5 Jan 01  2020 f.txt\r\n", u"user", true},
      {"-r--rw-rw-   1 user group 5 Jan 01  2020 f.txt\r\n", u"user", false},
      {"-rw-rw-r--   1 other group 5 Jan 01  2020 f.txt\r\n", u"user", false},
      {"-rw-rw-rw-   1 other 5 Jan 01 10:00 f.txt\r\n", u"user", true},
      {"01-01-20  10:00AM  5 f.txt\r\n", u"user", false},
  };
  for (const Case& c : cases) {
    ResetConnectionTableForTests();
    const std::string canned = server_.WriteFile("canned", c.listing);
    FtpServer ftp({.password = "pass", .mode = "canned_list", .canned = canned});
    Tarnwell_Connection& connection = Connect(u"p", local_.path(), ftp.port(), c.login);
    EXPECT_EQ(CanWriteRemote(connection, W(file)), c.writable) << c.listing;
  }
}

TEST(WriteRight, FactsAndListLines) {
  // Fact names match regardless of case, so PERM=r parses and gives false. A record without a perm
  // fact gives no answer rather than false.
  EXPECT_EQ(WriteRightFromFacts("type=file;size=3;perm=adfrw;"), std::optional<bool>(true));
  EXPECT_EQ(WriteRightFromFacts("Type=file;PERM=r;modify=20200101000000;"),
            std::optional<bool>(false));
  EXPECT_EQ(WriteRightFromFacts("type=file;size=3;"), std::nullopt);
  struct Case {
    const char* line;
    std::optional<bool> right;
    const char* name;
  };
  // Lines parse past a trailing + on the mode, keep blanks inside names, cut a link name before "
  // -> " and tolerate a missing group column. A total line, a DOS line and a size that is not a
  // number give no answer.
  const Case cases[] = {
      {"-rw-r--r--+  1 me staff 12 Mar  3 12:00 with blanks .txt", true, "with blanks .txt"},
      {"lrwxrwxrwx 1 root root 7 Mar  3  2021 link -> target", true, "link"},
      {"-rw-------    1 me 12 Mar  3 12:00 nogroup", true, "nogroup"},
      {"total 12", std::nullopt, ""},
      {"01-02-24  03:04PM  <DIR>  name", std::nullopt, ""},
      {"-rw-r--r-- 1 me staff twelve Mar 3 12:00 x", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    std::string name;
    EXPECT_EQ(WriteRightFromListLine(c.line, "me", &name), c.right) << c.line;
    if (c.right) {
      EXPECT_EQ(name, c.name);
    }
  }
}

}  // namespace

// The listing parsers, table-driven over listing lines as real servers
// send them (vsftpd, ProFTPD, pure-ftpd, IIS, pyftpdlib), and the reply
// parsers of passive mode.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/strings.h"
#include "platform/wininet/ftp_data.h"
#include "platform/wininet/ftp_listing.h"
#include "platform/wininet/wininet.h"

namespace {

using platform::ftp::ListEntry;

// 2024-06-15 12:00:00 UTC.
constexpr std::int64_t kNow = 1718452800;

struct Case {
  const char* line;
  bool parsed;
  const char* name;
  bool directory;
  std::uint64_t size;
  std::uint64_t modified;  // FILETIME ticks
};

// FILETIME ticks of a Unix time. Expected dates are written as literal Unix
// times (with the date beside them), never computed by the calendar
// arithmetic under test.
constexpr std::uint64_t U(std::int64_t unixSeconds) {
  return static_cast<std::uint64_t>(unixSeconds + 11644473600LL) * 10000000ULL;
}

void Check(const Case& c, const std::optional<ListEntry>& e) {
  SCOPED_TRACE(c.line);
  ASSERT_EQ(e.has_value(), c.parsed);
  if (!e) return;
  EXPECT_EQ(e->name, c.name);
  EXPECT_EQ(e->directory, c.directory);
  EXPECT_EQ(e->size, c.size);
  EXPECT_EQ(e->modified, c.modified);
}

TEST(ListingParsers, UnixLines) {
  const Case cases[] = {
      {"-rw-r--r--    1 1000     1000         1234 Mar 01 10:15 report.pdf", true,
       "report.pdf", false, 1234, U(1709288100) /* 2024-03-01 10:15 */},
      // Recent date later in the year than now: last year.
      {"-rw-r--r--    1 ftp      ftp            10 Dec 24 18:00 xmas.txt", true, "xmas.txt",
       false, 10, U(1703440800) /* 2023-12-24 18:00 */},
      // Tomorrow still counts as this year (clock skew between hosts).
      {"-rw-r--r--    1 ftp      ftp            10 Jun 16 09:00 soon.txt", true, "soon.txt",
       false, 10, U(1718528400) /* 2024-06-16 09:00 */},
      {"drwxr-xr-x    2 owner    group        4096 Jan 02  2019 Old Folder", true,
       "Old Folder", true, 0, U(1546387200) /* 2019-01-02 */},
      {"-rw-rw-rw-   1 owner   group    7045120 Sep 02  2003 music.mp3", true, "music.mp3",
       false, 7045120, U(1062460800) /* 2003-09-02 */},
      // Over 4 GiB.
      {"-rw-r--r--   1 user  staff  5368709120 Feb 29  2020 disk.img", true, "disk.img", false,
       5368709120ull, U(1582934400) /* 2020-02-29 */},
      // Blanks inside and in front of the name are kept.
      {"-rw-r--r--   1 u g 5 May 05  2021  two  blanks ", true, " two  blanks ", false, 5,
       U(1620172800) /* 2021-05-05 */},
      // Symbolic link: the link's own name.
      {"lrwxrwxrwx   1 root root   11 Apr 10  2022 latest -> release-1.2", true, "latest",
       false, 11, U(1649548800) /* 2022-04-10 */},
      // No group column (some embedded servers), ACL marker after the mode.
      {"-rw-r--r--+  1 owner 77 Jul 07  2017 nogroup.txt", true, "nogroup.txt", false, 77,
       U(1499385600) /* 2017-07-07 */},
      {"drwxr-xr-x   3 owner    group        4096 Jun 01 08:00 .", false, "", false, 0, 0},
      {"drwxr-xr-x   3 owner    group        4096 Jun 01 08:00 ..", false, "", false, 0, 0},
      {"total 24", false, "", false, 0, 0},
      {"", false, "", false, 0, 0},
      {"-rw-r--r-- garbage without a date", false, "", false, 0, 0},
      {"-rw-r--r--   1 u g 5 Foo 05  2021 badmonth", false, "", false, 0, 0},
      {"-rw-r--r--   1 u g 5 May 05  2021", false, "", false, 0, 0},
      // Days that do not exist are refused, never moved into the next month.
      {"-rw-r--r--   1 u g 5 Feb 30  2021 feb30", false, "", false, 0, 0},
      {"-rw-r--r--   1 u g 5 Feb 29  2021 feb29", false, "", false, 0, 0},
      {"-rw-r--r--   1 u g 5 Apr 31 10:00 apr31", false, "", false, 0, 0},
  };
  for (const Case& c : cases) Check(c, platform::ftp::ParseListLine(c.line, kNow));
}

// A recent date ("Mon DD HH:MM") gets the year that puts it closest to the
// client's clock, allowing the server a day ahead, across New Year too.
TEST(ListingParsers, RecentDatesAroundTheYearBoundary) {
  struct Clock {
    std::int64_t now;
    const char* date;
    std::uint64_t expected;  // 0: the line is refused
  };
  const Clock cases[] = {
      // 2026-12-31 20:00: tomorrow morning is next year's.
      {1798747200, "Jan 01 06:00", U(1798783200) /* 2027-01-01 06:00 */},
      {1798747200, "Dec 31 19:00", U(1798743600) /* 2026-12-31 19:00 */},
      // 2027-01-01 02:00: last night was last year's.
      {1798768800, "Dec 31 23:00", U(1798758000) /* 2026-12-31 23:00 */},
      {1798768800, "Jan 01 01:00", U(1798765200) /* 2027-01-01 01:00 */},
      // More than a day ahead: a year ago.
      {1798768800, "Jan 02 03:00", U(1767322800) /* 2026-01-02 03:00 */},
      // 2026-06-15 12:00.
      {1781524800, "Jun 16 09:00", U(1781600400) /* 2026-06-16 09:00 */},
      {1781524800, "Jun 17 13:00", U(1750165200) /* 2025-06-17 13:00 */},
      // Feb 29 exists in 2028 only: dated then, refused in 2027.
      {1836259200 /* 2028-03-10 */, "Feb 29 10:00", U(1835431200) /* 2028-02-29 10:00 */},
      {1804636800 /* 2027-03-10 */, "Feb 29 10:00", 0},
  };
  for (const Clock& c : cases) {
    const std::string line = std::string("-rw-r--r--   1 u g 5 ") + c.date + " f";
    SCOPED_TRACE(line + " at " + std::to_string(c.now));
    const auto entry = platform::ftp::ParseListLine(line, c.now);
    ASSERT_EQ(entry.has_value(), c.expected != 0);
    if (entry) {
      EXPECT_EQ(entry->modified, c.expected);
    }
  }
}

TEST(ListingParsers, DosLines) {
  const Case cases[] = {
      {"01-15-24  03:45PM       <DIR>          Reports 2024", true, "Reports 2024", true, 0,
       U(1705333500) /* 2024-01-15 15:45 */},
      {"12-31-99  12:05AM                 1024 old.txt", true, "old.txt", false, 1024,
       U(946598700) /* 1999-12-31 00:05 */},
      {"06-01-2023  11:59                 5368709120 big.iso", true, "big.iso", false,
       5368709120ull, U(1685620740) /* 2023-06-01 11:59 */},
      {"02-03-21  12:00PM                 1,234 comma.txt", true, "comma.txt", false, 1234,
       U(1612353600) /* 2021-02-03 12:00 */},
      {"02-03-21  13:00PM                 5 bad-hour.txt", false, "", false, 0, 0},
      {"13-40-21  10:00AM                 5 bad-date.txt", false, "", false, 0, 0},
      {"02-03-21  10:00AM       <DIR>          ..", false, "", false, 0, 0},
      {"02-30-21  10:00AM                 5 feb30.txt", false, "", false, 0, 0},
      {"02-29-21  10:00AM                 5 feb29.txt", false, "", false, 0, 0},
      {"02-29-24  10:00AM                 5 leap.txt", true, "leap.txt", false, 5,
       U(1709200800) /* 2024-02-29 10:00 */},
  };
  for (const Case& c : cases) Check(c, platform::ftp::ParseListLine(c.line, kNow));
}

TEST(ListingParsers, MlsdLines) {
  const Case cases[] = {
      {"modify=20240102030405;perm=r;size=12;type=file;unique=801g2; a b.txt", true, "a b.txt",
       false, 12, U(1704164645) /* 2024-01-02 03:04:05 */},
      {"Type=DIR;Modify=19991231235959.123;Perm=el; Sub", true, "Sub", true, 0,
       U(946684799) /* 1999-12-31 23:59:59 */},
      {"type=file;size=6442450944; huge.bin", true, "huge.bin", false, 6442450944ull, 0},
      {"type=OS.unix=slink:/x;size=3;  leading", true, " leading", false, 3, 0},
      {"type=cdir;modify=20240102030405; .", false, "", false, 0, 0},
      {"type=pdir;modify=20240102030405; ..", false, "", false, 0, 0},
      {"type=file;size=1; ..", false, "", false, 0, 0},
      {"type=file;size=1; a/b", false, "", false, 0, 0},
      {"type=file;size=1;modify=2024; badtime", true, "badtime", false, 1, 0},
      {"no-space-at-all", false, "", false, 0, 0},
  };
  for (const Case& c : cases) Check(c, platform::ftp::ParseMlsdLine(c.line));
}

TEST(ListingParsers, FindDataFromEntry) {
  ListEntry e;
  e.name = "\xcf\xf0\xee\xe5\xea\xf2.txt";  // "Проект.txt" in cp1251
  e.size = 0x123456789ull;
  e.modified = U(1704164645) /* 2024-01-02 03:04:05 */;
  WIN32_FIND_DATAW d;
  ASSERT_TRUE(platform::ftp::ToFindData(e, &d));
  EXPECT_EQ(std::u16string(d.cFileName), u"Проект.txt");
  EXPECT_EQ(d.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(d.nFileSizeHigh, 1u);
  EXPECT_EQ(d.nFileSizeLow, 0x23456789u);
  EXPECT_EQ(platform::FileTimeToTicks(d.ftLastWriteTime), e.modified);
  EXPECT_EQ(platform::FileTimeToTicks(d.ftCreationTime), e.modified);
  EXPECT_EQ(platform::FileTimeToTicks(d.ftLastAccessTime), e.modified);
  // 2024-01-02 03:04:05 UTC as a FILETIME.
  EXPECT_EQ(e.modified, 133486382450000000ull);

  e.directory = true;
  e.created = U(1577836800) /* 2020-01-01 */;
  ASSERT_TRUE(platform::ftp::ToFindData(e, &d));
  EXPECT_EQ(d.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(platform::FileTimeToTicks(d.ftCreationTime), e.created);

  e.name = std::string(259, 'n');
  EXPECT_TRUE(platform::ftp::ToFindData(e, &d));
  EXPECT_EQ(std::u16string(d.cFileName).size(), 259u);
  e.name = std::string(260, 'n');
  EXPECT_FALSE(platform::ftp::ToFindData(e, &d));
}

// Links as the three servers list them: the entry is the link itself (its
// own size, never a folder), named without the target, and reported to
// the caller as a symbolic link.
TEST(ListingParsers, LinksAreReportedAsLinks) {
  struct LinkCase {
    const char* line;
    bool mlsd;
    const char* name;
    const char* target;
    std::uint64_t size;
  };
  const LinkCase cases[] = {
      {"modify=20261215125430;perm=adfrw;size=9;type=OS.unix=symlink;unique=FE00U10436D; link.txt",
       true, "link.txt", "", 9},
      {"type=OS.unix=slink:/home/u/sub;size=3;modify=20261215125430; linkdir", true, "linkdir",
       "/home/u/sub", 3},
      {"TYPE=os.UNIX=SLINK:small.txt;size=9; x", true, "x", "small.txt", 9},
      {"lrwxrwxrwx    1 1001     1001            9 Dec 15 12:54 link.txt -> small.txt", false,
       "link.txt", "small.txt", 9},
      {"lrwxrwxrwx    1 u        u               3 Dec 15 12:54 a -> b -> c", false, "a",
       "b -> c", 3},
      {"lrwxrwxrwx    1 u        u               7 Dec 15 12:54 odd", false, "odd", "", 7},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<ListEntry> e = c.mlsd ? platform::ftp::ParseMlsdLine(c.line)
                                              : platform::ftp::ParseUnixListLine(c.line, kNow);
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->link);
    EXPECT_FALSE(e->directory);
    EXPECT_EQ(e->name, c.name);
    EXPECT_EQ(e->linkTarget, c.target);
    EXPECT_EQ(e->size, c.size);
    WIN32_FIND_DATAW d;
    ASSERT_TRUE(platform::ftp::ToFindData(*e, &d));
    EXPECT_EQ(d.dwFileAttributes, FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(d.dwReserved0, IO_REPARSE_TAG_SYMLINK);
  }
  // A plain file is no link.
  const std::optional<ListEntry> file =
      platform::ftp::ParseMlsdLine("type=file;size=1; OS.unix=symlink");
  ASSERT_TRUE(file.has_value());
  EXPECT_FALSE(file->link);
}

// Whether the login may read a file, where the listing tells: MLSD's perm
// fact, LIST's read bits when owner, group and others agree. Folders and
// links never carry it; the find record marks only the unreadable.
TEST(ListingParsers, ReadabilityFromPermFactsAndModeBits) {
  struct ReadCase {
    const char* line;
    bool mlsd;
    std::optional<bool> readable;
  };
  const std::vector<ReadCase> cases = {
      {"type=file;perm=adfrw;size=1; a", true, true},
      {"type=file;Perm=R;size=1; a", true, true},
      {"type=file;perm=adfw;size=1; a", true, false},
      {"type=file;perm=; a", true, false},
      {"type=file;size=1; a", true, std::nullopt},
      {"type=dir;perm=el; d", true, std::nullopt},
      {"-rw-r--r--    1 ftp ftp  1 Jun 01 10:00 a", false, true},
      {"----------    1 ftp ftp  1 Jun 01 10:00 a", false, false},
      {"--w--w--w-    1 ftp ftp  1 Jun 01 10:00 a", false, false},
      {"-rw-------    1 ftp ftp  1 Jun 01 10:00 a", false, std::nullopt},
      {"-rw-r-----    1 ftp ftp  1 Jun 01 10:00 a", false, std::nullopt},
      {"d---------    2 ftp ftp  6 Jun 01 10:00 d", false, std::nullopt},
      {"l---------    1 ftp ftp  3 Jun 01 10:00 l -> a", false, std::nullopt},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<ListEntry> e = c.mlsd ? platform::ftp::ParseMlsdLine(c.line)
                                              : platform::ftp::ParseUnixListLine(c.line, kNow);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->readable, c.readable);
    WIN32_FIND_DATAW data;
    ASSERT_TRUE(platform::ftp::ToFindData(*e, &data));
    EXPECT_EQ((data.dwReserved1 & FIND_DATA_NOT_READABLE) != 0, c.readable == false);
  }
}

TEST(ListingParsers, Patterns) {
  struct P {
    const char* name;
    const char* pattern;
    bool match;
  };
  const P cases[] = {{"a.txt", "*", true},     {"noext", "*.*", true},  {"a.txt", "*.txt", true},
                     {"a.txt", "?.txt", true}, {"ab.txt", "?.txt", false}, {"a.txt", "a.txt", true},
                     {"a.txt", "b*", false},   {"abcabd", "*abd", true}};
  for (const P& p : cases) {
    EXPECT_EQ(platform::ftp::MatchesPattern(p.name, p.pattern), p.match) << p.name << " " << p.pattern;
  }
}

TEST(PassiveReplies, PortsAreReadOrRefused) {
  EXPECT_EQ(platform::ftp::ParseEpsvPort("229 Entering Extended Passive Mode (|||6446|)"), 6446);
  EXPECT_EQ(platform::ftp::ParseEpsvPort("229 ok (!!!65535!)"), 65535);
  EXPECT_EQ(platform::ftp::ParseEpsvPort("229 ok (|||65536|)"), 0);
  EXPECT_EQ(platform::ftp::ParseEpsvPort("229 ok (|||abc|)"), 0);
  EXPECT_EQ(platform::ftp::ParseEpsvPort("229 ok"), 0);
  EXPECT_EQ(platform::ftp::ParsePasvPort("227 Entering Passive Mode (192,168,1,2,19,137)"),
            19 * 256 + 137);
  EXPECT_EQ(platform::ftp::ParsePasvPort("227 =10,0,0,1,4,1"), 1025);
  EXPECT_EQ(platform::ftp::ParsePasvPort("227 (1,2,3,4,256,1)"), 0);
  EXPECT_EQ(platform::ftp::ParsePasvPort("227 (1,2,3,4)"), 0);
}

}  // namespace

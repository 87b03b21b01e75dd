// The listing parsers, table-driven over listing lines as real servers
// send them (vsftpd, ProFTPD, pure-ftpd, IIS, pyftpdlib), and the reply
// parsers of passive mode.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/win32/strings.h"
#include "platform/wininet/ftp_data.h"
#include "platform/wininet/ftp_listing.h"

namespace {

using platform::ftp::CivilToTicks;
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

std::uint64_t T(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return CivilToTicks(y, mo, d, h, mi, s);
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
       "report.pdf", false, 1234, T(2024, 3, 1, 10, 15)},
      // Recent date later in the year than now: last year.
      {"-rw-r--r--    1 ftp      ftp            10 Dec 24 18:00 xmas.txt", true, "xmas.txt",
       false, 10, T(2023, 12, 24, 18, 0)},
      // Tomorrow still counts as this year (clock skew between hosts).
      {"-rw-r--r--    1 ftp      ftp            10 Jun 16 09:00 soon.txt", true, "soon.txt",
       false, 10, T(2024, 6, 16, 9, 0)},
      {"drwxr-xr-x    2 owner    group        4096 Jan 02  2019 Old Folder", true,
       "Old Folder", true, 0, T(2019, 1, 2)},
      {"-rw-rw-rw-   1 owner   group    7045120 Sep 02  2003 music.mp3", true, "music.mp3",
       false, 7045120, T(2003, 9, 2)},
      // Over 4 GiB.
      {"-rw-r--r--   1 user  staff  5368709120 Feb 29  2020 disk.img", true, "disk.img", false,
       5368709120ull, T(2020, 2, 29)},
      // Blanks inside and in front of the name are kept.
      {"-rw-r--r--   1 u g 5 May 05  2021  two  blanks ", true, " two  blanks ", false, 5,
       T(2021, 5, 5)},
      // Symbolic link: the link's own name.
      {"lrwxrwxrwx   1 root root   11 Apr 10  2022 latest -> release-1.2", true, "latest",
       false, 11, T(2022, 4, 10)},
      // No group column (some embedded servers), ACL marker after the mode.
      {"-rw-r--r--+  1 owner 77 Jul 07  2017 nogroup.txt", true, "nogroup.txt", false, 77,
       T(2017, 7, 7)},
      {"drwxr-xr-x   3 owner    group        4096 Jun 01 08:00 .", false, "", false, 0, 0},
      {"drwxr-xr-x   3 owner    group        4096 Jun 01 08:00 ..", false, "", false, 0, 0},
      {"total 24", false, "", false, 0, 0},
      {"", false, "", false, 0, 0},
      {"-rw-r--r-- garbage without a date", false, "", false, 0, 0},
      {"-rw-r--r--   1 u g 5 Foo 05  2021 badmonth", false, "", false, 0, 0},
      {"-rw-r--r--   1 u g 5 May 05  2021", false, "", false, 0, 0},
  };
  for (const Case& c : cases) Check(c, platform::ftp::ParseListLine(c.line, kNow));
}

TEST(ListingParsers, DosLines) {
  const Case cases[] = {
      {"01-15-24  03:45PM       <DIR>          Reports 2024", true, "Reports 2024", true, 0,
       T(2024, 1, 15, 15, 45)},
      {"12-31-99  12:05AM                 1024 old.txt", true, "old.txt", false, 1024,
       T(1999, 12, 31, 0, 5)},
      {"06-01-2023  11:59                 5368709120 big.iso", true, "big.iso", false,
       5368709120ull, T(2023, 6, 1, 11, 59)},
      {"02-03-21  12:00PM                 1,234 comma.txt", true, "comma.txt", false, 1234,
       T(2021, 2, 3, 12, 0)},
      {"02-03-21  13:00PM                 5 bad-hour.txt", false, "", false, 0, 0},
      {"13-40-21  10:00AM                 5 bad-date.txt", false, "", false, 0, 0},
      {"02-03-21  10:00AM       <DIR>          ..", false, "", false, 0, 0},
  };
  for (const Case& c : cases) Check(c, platform::ftp::ParseListLine(c.line, kNow));
}

TEST(ListingParsers, MlsdLines) {
  const Case cases[] = {
      {"modify=20240102030405;perm=r;size=12;type=file;unique=801g2; a b.txt", true, "a b.txt",
       false, 12, T(2024, 1, 2, 3, 4, 5)},
      {"Type=DIR;Modify=19991231235959.123;Perm=el; Sub", true, "Sub", true, 0,
       T(1999, 12, 31, 23, 59, 59)},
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
  e.modified = T(2024, 1, 2, 3, 4, 5);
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
  e.created = T(2020, 1, 1);
  ASSERT_TRUE(platform::ftp::ToFindData(e, &d));
  EXPECT_EQ(d.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(platform::FileTimeToTicks(d.ftCreationTime), e.created);

  e.name = std::string(259, 'n');
  EXPECT_TRUE(platform::ftp::ToFindData(e, &d));
  EXPECT_EQ(std::u16string(d.cFileName).size(), 259u);
  e.name = std::string(260, 'n');
  EXPECT_FALSE(platform::ftp::ToFindData(e, &d));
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

/*
 * Turns one line of an FTP directory listing into a ListEntry, and a ListEntry into a
 * WIN32_FIND_DATAW record. ParseMlsdLine reads "key=value;" facts. ParseListLine sends a line that
 * starts with a digit to the DOS parser and any other line to the Unix parser. Both cut the line
 * into blank-separated tokens whose positions let the name be copied verbatim from the line. Dates
 * go through CivilToTicks, which returns 0 for any impossible field, and every parser reads that 0
 * as a refusal or as "no time". Calls share no state.
 */
#include "platform/wininet/ftp_listing.h"

#include <charconv>
#include <cstring>
#include <vector>

#include "platform/win32/strings.h"
#include "platform/wininet/wininet.h"

namespace platform::ftp {

namespace {

// ASCII-only lowering: bytes outside 'A'..'Z', including those of other code pages, are left as
// they are.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Empty input counts as not a number, so ParseNumber refuses "" and any sign, which
// std::from_chars would otherwise accept for signed types.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Succeeds only when every character was consumed and the value fits T; "99999999999999999999"
// overflows uint64_t and fails with result_out_of_range.
template <typename T>
bool ParseNumber(std::string_view s, T* value) {
  if (!AllDigits(s)) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *value);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Rejects names that cannot be one path component: empty, "." and "..", or holding "/" or NUL.
bool UsableName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Days from 1970-01-01 to a proleptic Gregorian date, counting years from March so that the leap
// day falls at the end of a year. For example (1970, 1, 1) becomes y = 1969, era 4, yoe 369, doy
// 306, doe 135080, and the result is 0.
std::int64_t DaysFromCivil(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil, so 0 gives 1970-01-01. The month is derived in the same March-based
// count, so mp 10 and 11 become January and February of the following year.
void CivilFromDays(std::int64_t z, int* year, unsigned* month, unsigned* day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int>(yoe + era * 400) + (*month <= 2);
}

// Expects month 1..12; CivilToTicks checks the month before it calls this, so kDays is not read
// out of range.
int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Returns 1 for "jan" through 12 for "dec", in any letter case, and 0 for anything else, which
// callers read as "not a month".
int MonthIndex(std::string_view token) {
  static const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                  "jul", "aug", "sep", "oct", "nov", "dec"};
  if (token.size() != 3) return 0;
  for (int i = 0; i < 12; ++i) {
    if (EqualsNoCase(token, kMonths[i])) return i + 1;
  }
  return 0;
}

// "HH:MM" -> hour and minute.
bool ParseClock(std::string_view s, int* hour, int* minute) {
  // Accepts one or two hour digits and exactly two minute digits: "3:04" and "15:04" pass, while
  // "015:04", "15:4" and "24:00" fail.
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  return ParseNumber(s.substr(0, colon), hour) && ParseNumber(s.substr(colon + 1), minute) &&
         *hour < 24 && *minute < 60 && colon <= 2 && s.size() - colon - 1 == 2;
}

// Half-open byte range [begin, end) of a token within the line.
struct Token {
  std::size_t begin;
  std::size_t end;
};

// Blank-separated tokens with their positions, so that the name can be taken
// from the original line with its inner and leading blanks.
std::vector<Token> Tokenize(std::string_view line, std::size_t maxTokens) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  // Stops after maxTokens tokens, so the rest of the line stays unsplit and a name with blanks in
  // it survives.
  while (i < line.size() && tokens.size() < maxTokens) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    tokens.push_back({start, i});
  }
  return tokens;
}

// Checks a Unix mode column: one type character, then nine permission characters, as in
// "drwxr-xr-x"; only "+", "@" or "." may follow, as in "-rw-r--r--+".
bool IsUnixMode(std::string_view s) {
  if (s.size() < 10) return false;
  if (std::strchr("-dlbcpsD", s[0]) == nullptr) return false;
  for (std::size_t i = 1; i < 10; ++i) {
    if (std::strchr("rwxsStTlL-", s[i]) == nullptr) return false;
  }
  // ACL or extended-attribute markers may follow ("+", "@", ".").
  for (std::size_t i = 10; i < s.size(); ++i) {
    if (std::strchr("+@.", s[i]) == nullptr) return false;
  }
  return true;
}

}  // namespace

// Fields are checked first, so DaysFromCivil only sees real dates; a second of 60 is allowed.
// Example: (2024, 2, 30, ...) fails DaysInMonth, which gives 29, and returns 0.
std::uint64_t CivilToTicks(int year, int month, int day, int hour, int minute, int second) {
  if (year < 1601 || year > 30000 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 60) {
    return 0;
  }
  std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  return platform::UnixToTicks(seconds);
}

// The facts end at the first space, and everything after that one space is the name, so a name may
// begin with blanks or contain them.
std::optional<ListEntry> ParseMlsdLine(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view facts = line.substr(0, space);
  ListEntry entry;
  entry.name = std::string(line.substr(space + 1));
  while (!facts.empty()) {
    auto semi = facts.find(';');
    std::string_view fact = facts.substr(0, semi);
    facts = semi == std::string_view::npos ? std::string_view() : facts.substr(semi + 1);
    auto eq = fact.find('=');
    // A fact without "=" is skipped; facts has already moved past it, so the loop still ends.
    if (eq == std::string_view::npos) continue;
    std::string_view key = fact.substr(0, eq);
    std::string_view value = fact.substr(eq + 1);
    if (EqualsNoCase(key, "type")) {
      // The listed directory and its parent are not entries, so the whole line is dropped at once.
      if (EqualsNoCase(value, "cdir") || EqualsNoCase(value, "pdir")) return std::nullopt;
      entry.directory = EqualsNoCase(value, "dir");
      constexpr std::string_view kSymlink = "OS.unix=symlink";
      constexpr std::string_view kSlink = "OS.unix=slink";
      // substr is clamped to the value's length, so a value shorter than "OS.unix=slink" just
      // fails the comparison.
      if (EqualsNoCase(value, kSymlink) || EqualsNoCase(value.substr(0, kSlink.size()), kSlink)) {
        entry.link = true;
        // A target is kept only when at least one character follows "slink:"; a bare
        // "OS.unix=slink:" gives a link with an empty target.
        if (value.size() > kSlink.size() + 1 && value[kSlink.size()] == ':') {
          entry.linkTarget = std::string(value.substr(kSlink.size() + 1));
        }
      }
    } else if (EqualsNoCase(key, "perm")) {
      // Any "r" in perm sets true and a perm without one sets false; with no perm fact, readable
      // stays unset.
      entry.readable = value.find_first_of("rR") != std::string_view::npos;
    } else if (EqualsNoCase(key, "size") || EqualsNoCase(key, "sizd")) {
      std::uint64_t size = 0;
      // An unparsable size leaves the entry's size at 0.
      if (ParseNumber(value, &size)) entry.size = size;
    } else if (EqualsNoCase(key, "modify") || EqualsNoCase(key, "create")) {
      // YYYYMMDDHHMMSS[.sss], always UTC.
      std::string_view digits = value.substr(0, value.find('.'));
      // The fraction is dropped, so "20240102030405.123" gives 2024-01-02 03:04:05. A malformed
      // value skips the fact, while a well-formed but impossible date stores the 0 from
      // CivilToTicks.
      int y, mo, d, h, mi, s;
      if (digits.size() != 14 || !AllDigits(digits) || !ParseNumber(digits.substr(0, 4), &y) ||
          !ParseNumber(digits.substr(4, 2), &mo) || !ParseNumber(digits.substr(6, 2), &d) ||
          !ParseNumber(digits.substr(8, 2), &h) || !ParseNumber(digits.substr(10, 2), &mi) ||
          !ParseNumber(digits.substr(12, 2), &s)) {
        continue;
      }
      std::uint64_t ticks = CivilToTicks(y, mo, d, h, mi, s);
      (EqualsNoCase(key, "modify") ? entry.modified : entry.created) = ticks;
    }
  }
  if (!UsableName(entry.name)) return std::nullopt;
  if (entry.directory) {
    entry.size = 0;
    entry.readable.reset();  // a folder's "perm" speaks of listing, not RETR
  }
  return entry;
}

// Tries the month column at tokens 3, 4 and 5 (no owner or group, one of them, or both). It takes
// the first position where the month, a day of 1 to 31, a size before it, and a valid time or year
// after it all parse. In "drwxr-xr-x 2 owner group 4096 Jan 02 03:04 name", tokens 3 and 4 are not
// months and token 5 matches.
std::optional<ListEntry> ParseUnixListLine(std::string_view line, std::int64_t nowUnix) {
  // Mode, links, owner, [group,] size, month, day, time-or-year: at most 8
  // tokens before the name.
  std::vector<Token> t = Tokenize(line, 9);
  auto text = [&](std::size_t i) { return line.substr(t[i].begin, t[i].end - t[i].begin); };
  // Seven tokens is the shortest line with mode, links, size, month, day, time and a name; "total
  // 12" fails here.
  if (t.size() < 7 || !IsUnixMode(text(0))) return std::nullopt;
  for (std::size_t m = 3; m + 2 < t.size() && m <= 5; ++m) {
    int month = MonthIndex(text(m));
    int day = 0;
    std::uint64_t size = 0;
    if (month == 0 || !ParseNumber(text(m + 1), &day) || day < 1 || day > 31 ||
        !ParseNumber(text(m - 1), &size)) {
      continue;
    }
    std::string_view when = text(m + 2);
    int year = 0, hour = 0, minute = 0;
    std::uint64_t modified = 0;
    if (ParseClock(when, &hour, &minute)) {
      // A recent date carries no year: take the year that puts it closest
      // to now without more than a day in the future (the server's clock may
      // run a little ahead). Around New Year that may be next year's date;
      // a year in which the date does not exist (Feb 29) is passed over.
      int nowYear;
      unsigned nowMonth, nowDay;
      // A negative nowUnix is treated as 1970-01-01.
      CivilFromDays(nowUnix >= 0 ? nowUnix / 86400 : 0, &nowYear, &nowMonth, &nowDay);
      const std::uint64_t latest = platform::UnixToTicks(nowUnix + 86400);
      // Tries next year, this year, then last year, and keeps the first that is at most a day past
      // now. With now at 2024-01-01 12:00 UTC, "Jan 02 03:04" gives 2024, because 2025 is too
      // late, and "Dec 31 23:00" gives 2023.
      for (int candidate = nowYear + 1; candidate >= nowYear - 1 && modified == 0; --candidate) {
        std::uint64_t ticks = CivilToTicks(candidate, month, day, hour, minute, 0);
        if (ticks != 0 && ticks <= latest) modified = ticks;
      }
    } else if (when.size() == 4 && ParseNumber(when, &year)) {
      // An entry shown with a four-digit year gets midnight UTC as its time.
      modified = CivilToTicks(year, month, day, 0, 0, 0);
    }
    // An impossible date (Feb 30, Apr 31) is refused, never shifted.
    if (modified == 0) continue;
    // Exactly one blank separates the date from the name; further blanks
    // belong to the name.
    std::size_t nameStart = t[m + 2].end + 1;
    // Returns instead of trying the next column: nothing follows the single separator, so the line
    // has no name.
    if (nameStart >= line.size()) return std::nullopt;
    std::string name(line.substr(nameStart));
    char type = text(0)[0];
    ListEntry entry;
    if (type == 'l') {
      entry.link = true;
      auto arrow = name.find(" -> ");
      if (arrow != std::string::npos) {
        // The target is all the text after the arrow; a link line without an arrow keeps its full
        // name and no target.
        entry.linkTarget = name.substr(arrow + 4);
        name.resize(arrow);
      }
    }
    if (!UsableName(name)) return std::nullopt;
    entry.name = std::move(name);
    entry.directory = type == 'd' || type == 'D';
    // Read bits of owner, group and others: clear only when they agree.
    const std::string_view mode = text(0);
    // Only files whose three read bits agree get a value: "-rw-r--r--" gives true, and
    // "-rw-------" leaves readable unset. Directories and links never get one.
    if (!entry.directory && !entry.link && mode[1] == mode[4] && mode[4] == mode[7]) {
      entry.readable = mode[1] == 'r';
    }
    entry.size = entry.directory ? 0 : size;
    entry.modified = modified;
    return entry;
  }
  return std::nullopt;
}

std::optional<ListEntry> ParseDosListLine(std::string_view line) {
  // Three tokens: date, time and the start of the size column; the size and the name are then
  // rescanned from the line by position.
  std::vector<Token> t = Tokenize(line, 3);
  auto text = [&](std::size_t i) { return line.substr(t[i].begin, t[i].end - t[i].begin); };
  if (t.size() < 3) return std::nullopt;
  // Date: MM-DD-YY or MM-DD-YYYY ("/" also seen).
  std::string_view date = text(0);
  if (date.size() != 8 && date.size() != 10) return std::nullopt;
  // Both separators must be the same character: "01-02-24" and "01/02/24" pass, "01-02/24" fails.
  // Month and day ranges are left to CivilToTicks.
  if ((date[2] != '-' && date[2] != '/') || date[5] != date[2]) return std::nullopt;
  int month, day, year;
  if (!ParseNumber(date.substr(0, 2), &month) || !ParseNumber(date.substr(3, 2), &day) ||
      !ParseNumber(date.substr(6), &year)) {
    return std::nullopt;
  }
  // Two-digit years: "24" becomes 2024 and "85" becomes 1985.
  if (date.size() == 8) year += year < 70 ? 2000 : 1900;
  // Time: HH:MM with an optional AM/PM suffix.
  std::string_view clock = text(1);
  int hour, minute;
  bool pm = false, am = false;
  // The suffix is looked for only when the token is longer than two characters, so a bare "PM" is
  // never stripped.
  if (clock.size() > 2) {
    std::string_view suffix = clock.substr(clock.size() - 2);
    pm = EqualsNoCase(suffix, "PM");
    am = EqualsNoCase(suffix, "AM");
    if (pm || am) clock.remove_suffix(2);
  }
  if (!ParseClock(clock, &hour, &minute)) return std::nullopt;
  if (am || pm) {
    if (hour < 1 || hour > 12) return std::nullopt;
    // Converts a 12-hour clock to 24 hours: 12:30AM becomes 0:30, 3:04PM becomes 15:04, and
    // 12:30PM stays 12:30. Hours 0 and 13 to 23 with a suffix are refused.
    hour = hour % 12 + (pm ? 12 : 0);
  }
  // "<DIR>" or the size, then the name after the blanks.
  std::size_t rest = t[1].end;
  while (rest < line.size() && (line[rest] == ' ' || line[rest] == '\t')) ++rest;
  std::size_t sizeEnd = rest;
  while (sizeEnd < line.size() && line[sizeEnd] != ' ' && line[sizeEnd] != '\t') ++sizeEnd;
  std::string_view sizeText = line.substr(rest, sizeEnd - rest);
  ListEntry entry;
  if (EqualsNoCase(sizeText, "<DIR>")) {
    entry.directory = true;
  } else {
    // Grouping commas are dropped, so "1,234" becomes 1234; any other non-digit refuses the line.
    std::string digits;
    for (char c : sizeText) {
      if (c != ',') digits.push_back(c);
    }
    if (!ParseNumber(std::string_view(digits), &entry.size)) return std::nullopt;
  }
  std::size_t nameStart = sizeEnd;
  while (nameStart < line.size() && (line[nameStart] == ' ' || line[nameStart] == '\t')) {
    ++nameStart;
  }
  // Unlike the Unix parser, every blank before the name is skipped, so a DOS name loses its
  // leading blanks.
  entry.name = std::string(line.substr(nameStart));
  if (!UsableName(entry.name)) return std::nullopt;
  // Month and day are range-checked only here, so "13-01-24" is refused at this point.
  entry.modified = CivilToTicks(year, month, day, hour, minute, 0);
  if (entry.modified == 0) return std::nullopt;
  return entry;
}

std::optional<ListEntry> ParseListLine(std::string_view line, std::int64_t nowUnix) {
  // A Unix mode column begins with a type letter or "-", never a digit, so a leading digit selects
  // the DOS parser.
  if (!line.empty() && line[0] >= '0' && line[0] <= '9') return ParseDosListLine(line);
  return ParseUnixListLine(line, nowUnix);
}

bool ToFindData(const ListEntry& entry, WIN32_FIND_DATAW* data) {
  std::u16string wide = platform::ToWide(entry.name, CP_ACP);
  // Keeps one element for the terminator written at cFileName[wide.size()]; an empty widening also
  // refuses the entry.
  if (wide.empty() || wide.size() > MAX_PATH - 1) return false;
  *data = WIN32_FIND_DATAW{};
  // The checks are ordered, so a link never also gets FILE_ATTRIBUTE_DIRECTORY.
  data->dwFileAttributes = entry.link        ? FILE_ATTRIBUTE_REPARSE_POINT
                           : entry.directory ? FILE_ATTRIBUTE_DIRECTORY
                                             : FILE_ATTRIBUTE_NORMAL;
  if (entry.link) data->dwReserved0 = IO_REPARSE_TAG_SYMLINK;
  // Comparing the optional with false holds only when readable holds false; an unset value adds no
  // flag.
  if (entry.readable == false) data->dwReserved1 |= FIND_DATA_NOT_READABLE;
  if (!entry.addressable) data->dwReserved1 |= FIND_DATA_NAME_NOT_ADDRESSABLE;
  data->ftLastWriteTime = platform::TicksToFileTime(entry.modified);
  data->ftCreationTime =
      platform::TicksToFileTime(entry.created != 0 ? entry.created : entry.modified);
  data->ftLastAccessTime =
      platform::TicksToFileTime(entry.accessed != 0 ? entry.accessed : entry.modified);
  // Example: a size of 0x100000005 gives nFileSizeHigh 1 and nFileSizeLow 5.
  data->nFileSizeHigh = static_cast<DWORD>(entry.size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(entry.size & 0xFFFFFFFFu);
  std::copy(wide.begin(), wide.end(), data->cFileName);
  data->cFileName[wide.size()] = 0;
  return true;
}

// Characters compare byte for byte, so letter case matters outside "*" and "?".
bool MatchesPattern(std::string_view name, std::string_view pattern) {
  if (pattern == "*" || pattern == "*.*") return true;
  // Iterative glob with single-star backtracking: linear in practice.
  std::size_t n = 0, p = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    // Trace of "ab.txt" against "*.txt": the star records p = 0 and n = 0. "." then fails against
    // "a" and "b", so the star absorbs each in turn, and from n = 2 ".txt" matches to the end.
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match the empty rest, so "abc" matches "abc*".
  return p == pattern.size();
}

}  // namespace platform::ftp

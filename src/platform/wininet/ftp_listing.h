// Parsers for FTP directory listings: MLSD/MLST fact lines (RFC 3659) and the
// two LIST formats servers use in practice, Unix "ls -l" and DOS/IIS. Pure
// functions on one line each (the line without its CR LF); thread-safe.
//
// Names stay the bytes the server sent; the caller widens them through the
// ANSI code page. Entries that the layer never reports give std::nullopt:
// "." and "..", names holding "/" or NUL (no file name can hold them, so such
// a line is damaged or hostile), summary lines such as "total 12", and lines
// that match no format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win32/types.h"

namespace platform::ftp {

struct ListEntry {
  std::string name;
  bool directory = false;
  std::uint64_t size = 0;
  // FILETIME ticks (100 ns since 1601, UTC); 0 when the server gave none.
  std::uint64_t modified = 0;
  std::uint64_t created = 0;
  std::uint64_t accessed = 0;
  // A symbolic link on the server: `directory` is false and `size` is the
  // link's own, whatever it leads to; the server tells that when asked about
  // the link's path. `linkTarget` is the text the listing gave after " -> "
  // or "slink:" (empty when it gave none).
  bool link = false;
  std::string linkTarget;
  // Whether the login may read the file, where the listing says so: MLSD's
  // "perm" fact ("r": RETR allowed), or LIST's mode bits when owner, group
  // and others agree (the listing does not say which of them the login
  // is). nullopt where the listing does not tell.
  std::optional<bool> readable;
  // False when the name cannot be handed back to the server as the listing
  // gave it: a line feed in it that the listing or the server cannot carry,
  // or a name that stands twice in one listing (part of another's name).
  // Such an entry carries FIND_DATA_NAME_NOT_ADDRESSABLE.
  bool addressable = true;
};

// "type=file;size=12;modify=20240102030405; name". Fact names are case-
// insensitive; type=cdir/pdir entries are dropped; without a type fact the
// entry is a file. "type=OS.unix=symlink" (proftpd) and
// "type=OS.unix=slink:<target>" (pure-ftpd) are links.
std::optional<ListEntry> ParseMlsdLine(std::string_view line);

// "drwxr-xr-x 2 owner group 4096 Jan 02 03:04 name" (recent: the year is
// the one of nowUnix's year, the year before or the year after that puts the
// date closest before nowUnix + one day) or "... Jan 02  2023 name". The
// group column may be missing. A date that does not exist refuses the line.
// A symbolic link "name -> target" gives a link entry named "name" (the
// first " -> " ends the name).
std::optional<ListEntry> ParseUnixListLine(std::string_view line, std::int64_t nowUnix);

// "01-02-24  03:04PM  <DIR>  name" or "01-02-2024  15:04  1234 name".
// Two-digit years below 70 are 20xx.
std::optional<ListEntry> ParseDosListLine(std::string_view line);

// Either LIST format, whichever matches.
std::optional<ListEntry> ParseListLine(std::string_view line, std::int64_t nowUnix);

// FILETIME ticks of a UTC calendar time; 0 when a field is out of range or
// the day does not exist in that month (Feb 30, Feb 29 of a common year).
std::uint64_t CivilToTicks(int year, int month, int day, int hour, int minute, int second);

// Fills a find record: attributes, the three times (the last write time
// stands in for creation and access times the server did not give), the
// size halves, and cFileName as the name widened through the ANSI code page.
// A link is FILE_ATTRIBUTE_REPARSE_POINT alone, with dwReserved0
// IO_REPARSE_TAG_SYMLINK, as Windows reports a symbolic link. A file the
// listing says the login cannot read carries FIND_DATA_NOT_READABLE in
// dwReserved1.
// Returns false when the name does not fit in MAX_PATH - 1 characters; such
// an entry is skipped, never truncated.
bool ToFindData(const ListEntry& entry, WIN32_FIND_DATAW* data);

// Windows-style pattern match of a name ("*" and "?"; "*.*" matches all).
bool MatchesPattern(std::string_view name, std::string_view pattern);

}  // namespace platform::ftp

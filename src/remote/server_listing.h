// The server tree of a partition read into memory in one pass.
//
// ListServerTree uses its caller's FTP connection handle and so runs on the
// thread that owns that handle; a ServerListing is a plain value owned by its
// caller and not synchronised.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/wininet/wininet.h"

// Server path of an entry (decoded, "/" separated, beginning with "/") to the
// directory entry the server reported for it. Keys order by UTF-16 code
// units, so a directory's key comes before the keys of everything inside it.
using ServerListing = std::map<std::u16string, WIN32_FIND_DATAW>;

// Deepest directory level below the starting directory that is listed. A
// server tree that loops back into itself (a link to a parent folder) would
// otherwise be walked without end; directories deeper than this are left out.
constexpr std::size_t kMaxListingDepth = 256;

// The longest local name and path a placeholder can have on Linux, in UTF-8
// bytes (NAME_MAX, and PATH_MAX without its terminating zero).
constexpr std::size_t kMaxLocalNameBytes = 255;
constexpr std::size_t kMaxLocalPathBytes = 4095;

// How far a walk of the server tree got. A listing that is not complete
// lacks items the server has: code that compares it with the local items
// must never take an item missing from an incomplete listing as deleted on
// the server.
struct ServerListingResult {
  // Every directory was listed to its end, and none was left out below the
  // depth bound.
  bool complete = true;
  // The first failure: its error code (GetLastError of the failed call,
  // ERROR_FILENAME_EXCED_RANGE for folders below the depth bound,
  // ERROR_NOT_ENOUGH_MEMORY when memory ran out) and the server path of the
  // directory it struck, decoded, with a trailing "/".
  DWORD error = ERROR_SUCCESS;
  std::u16string failedDirectory;
  // Entries left out because they can never become local items; these do
  // not make the listing incomplete.
  std::size_t leftOut = 0;
};

// Fills `listing` with every entry below `directory` (a server path in wire
// form; empty text stands for "/"), descending into every subdirectory in the
// order the server reported them, each listed with the raw names the server
// returned. An entry whose key is already present is dropped (the first one
// stays). A directory that cannot be listed contributes nothing, and one
// whose enumeration breaks off with an error other than ERROR_NO_MORE_FILES
// keeps the entries read so far but none of its subdirectories are visited;
// the result then says that the listing is incomplete. Names that the server
// reports as "", "." or "..", or that hold "/" or "\", are dropped: they
// would name something outside the directory being listed. An entry whose
// name does not decode losslessly (bytes that are no UTF-8 under encoding
// 65001: they would all read as U+FFFD and collide), whose decoded name is
// longer than kMaxLocalNameBytes, or whose local path (the
// partition folder `localRoot` followed by the key; the key alone when
// `localRoot` is empty) is longer than kMaxLocalPathBytes, can never become
// a placeholder: it is left out, not descended into, and counted in
// leftOut. This bounds the memory of a deep tree of long names. Nothing is
// thrown: running out of memory ends the walk with an incomplete result.
ServerListingResult ListServerTree(HINTERNET connection, ServerListing& listing,
                                   std::u16string directory, std::int32_t encoding,
                                   const std::u16string& localRoot = {});

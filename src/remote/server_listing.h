// The server tree of a partition read into memory in one pass.
//
// ListServerTree uses its caller's FTP connection handle and so runs on the
// thread that owns that handle; further connections of a parallel walk are
// opened and used on threads of the walk's own, which end before it returns.
// A ServerListing is a plain value owned by its caller and not synchronised.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/wininet/wininet.h"

class FtpSession;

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
  // Symbolic links left out because they lead nowhere (the server can
  // neither enter nor size what they name).
  std::size_t danglingLinks = 0;

  // One line's worth of what went wrong with an item, for the partition's
  // log and the diagnostics: a folder the server refused to list, an entry
  // left out, a dangling link. `path` is the decoded server path (a folder's
  // with a trailing "/"); `reply` the server's reply to the question that
  // failed, CR LF removed (empty when the server was not asked).
  struct Note {
    enum class Kind { FolderRefused, NameLeftOut, DanglingLink };
    Kind kind;
    std::u16string path;
    std::u16string reply;
  };
  // The first kMaxListingNotes notes in the order of the walk; the counts
  // above go on beyond them.
  std::vector<Note> notes;
};

constexpr std::size_t kMaxListingNotes = 1000;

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
// leftOut. So is an entry the FTP layer marks
// FIND_DATA_NAME_NOT_ADDRESSABLE (a line feed in a name that the listing
// cannot delimit or the server cannot take back): its name would address
// another file, or none. This bounds the memory of a deep tree of long names. A name that
// holds "\" is left out and counted the same way (no file identity can
// name it).
//
// Symbolic links (entries the FTP layer reports with IO_REPARSE_TAG_SYMLINK)
// are resolved by asking the server about the link's path once the folder's
// search is closed: a link the server can enter (CWD) is a folder, one it
// can size (SIZE) a file of its target's size, and one it can do neither
// with is left out and counted in danglingLinks. A folder link is entered
// with the link's own path; it is listed as a folder but not descended into
// when the folder it leads to (the server's PWD inside it) is the folder
// holding the link or one of the folders the walk came through, or lies
// above one of them. The walk leaves the connection's current folder
// changed.
//
// Every server path is asked for below `serverBase`, the login folder in
// wire form without a trailing "/" (empty: the server's root); keys and
// `directory` are paths below it. Nothing is thrown: running out of memory
// ends the walk with an incomplete result.
ServerListingResult ListServerTree(HINTERNET connection, ServerListing& listing,
                                   std::u16string directory, std::int32_t encoding,
                                   const std::u16string& localRoot = {},
                                   const std::u16string& serverBase = {});

// The connections a walk lists folders with at once.
struct ListingConnections {
  // The caller's connection, used on the calling thread.
  HINTERNET first = nullptr;
  // Connections at most, `first` included; 1 walks on `first` alone.
  std::int32_t count = 1;
  // Opens one more logged-in connection, on the thread that calls it (the
  // walk's own); null when none can be had now. Called count - 1 times.
  std::function<std::unique_ptr<FtpSession>()> open;
};

// Takes the entries of one listed folder (its direct entries, in key
// order). Called under the walk's lock, one call at a time, and for a
// folder's parent before the folder itself; should return soon.
using FolderSink = std::function<void(ServerListing&& folderEntries)>;

// The walk above on several connections at once: each free connection
// lists the next folder waiting. The entries, the result's counts and
// failure rules are those of the walk on one connection (a folder that
// fails makes the result incomplete); the notes and the first failure may
// come in another order. With a sink, every folder's entries go to the sink
// as soon as the folder is listed and `listing` stays empty; without one
// they fill `listing`. A connection that drops fails the folders listed on
// it, as it would alone.
ServerListingResult ListServerTree(const ListingConnections& connections, ServerListing& listing,
                                   std::u16string directory, std::int32_t encoding,
                                   const std::u16string& localRoot,
                                   const std::u16string& serverBase, const FolderSink& sink = {});

// A partition's connections for a walk: `first` (a session's connection
// the caller holds), and up to CONNECTION.LISTING_CONNECTIONS in all, each
// more taken only when a slot of the partition's cap is free right away (a
// walk never waits for connections others hold). `config` must outlive the
// walk.
ListingConnections PartitionListingConnections(HINTERNET first, const PartitionConfig& config);

// The partition log's line for a note (Russian, as the log is written);
// control characters of the path show as \xNN, so the note stays one line.
std::u16string NoteLogLine(const ServerListingResult::Note& note);
// The diagnostic line for a note (English, UTF-8, ending in a line feed).
std::string NoteDiagnosticLine(const ServerListingResult::Note& note);

// What the file information dialog shows: the local facts of a path and,
// for every connection whose folder holds it, the server's facts and the
// logged-in user's rights on the server file. Gathered once; nothing is
// changed anywhere, on the server least of all.
//
// Thread-safety: the functions touch no shared state except reading
// ConnectionTable (fixed once the connections exist) and may run on any
// thread; the dialog calls them on the user-interface thread. Every server
// question opens its own FTP connection and closes it before returning.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/connection.h"
#include "platform/win32/types.h"

// "%d.%m.%y %H:%M:%S" of the file time in local time, or "Invalid DateTime"
// when it has no local calendar date.
std::u16string FormatInfoTime(const FILETIME& time);

// The left pane: the name and the three times of the local file (zero times
// when it cannot be opened for reading without sharing: a folder, or a file
// another program holds open). Lines end with CR LF.
std::u16string ComposeLocalPane(const std::u16string& targetPath);

// The right pane: empty when the path's attributes cannot be read or no
// connection owns it; for a folder a line end and "Отсутствует"; otherwise
// one block per owning connection in ascending id order (a partition with
// CONNECTION.TLS 1 has the line "TLS: Да" after its URL). A connection whose
// folder cannot be walked owns nothing here.
std::u16string ComposeServerPane(const std::u16string& targetPath);

// Whether the server lets the connection's login read the file: it is found
// and a download of it can be opened (and is abandoned at once).
bool CanReadRemote(const Tarnwell_Connection& connection, const std::u16string& localPath);

// Whether the server lets the connection's login write the file, judged
// from the permissions the server reports for it, never by writing:
// - the "perm" fact of MLST (RFC 3659): the right to store over the file is
//   "w";
// - without MLST or without that fact, the Unix form of LIST: the owner's
//   write bit when the owner column is the login, otherwise the write bit
//   for others (the login's group memberships are unknown, so the group bit
//   gives nothing);
// - any other listing form says nothing about rights: false.
bool CanWriteRemote(const Tarnwell_Connection& connection, const std::u16string& localPath);

// The write right from the facts of an MLST entry ("type=file;perm=rw;
// size=1;"); nothing when they hold no perm fact.
std::optional<bool> WriteRightFromFacts(std::string_view facts);

// The write right from a line of a Unix LIST for the given login (bytes as
// on the wire); nothing when the line is no Unix listing line. *name gets
// the entry's name.
std::optional<bool> WriteRightFromListLine(std::string_view line, std::string_view login,
                                           std::string* name);

// The in-sync rule, in one place. A file is in sync only when the server
// holds exactly its bytes. Two things make it so: a completed download into
// it (the platform marks that itself) and a completed upload of content that
// did not change while it was sent (BeginUpload, then MarkInSync with the
// USN it gave). On a local partition ("fs") the folder is its own server:
// its files are in sync. Nothing else turns a file that is not in sync into
// one that is: renames and moves keep an item's state (RenewIdentity), and
// population and Update bring a file up to date with its server entry only
// where no local data can be lost (AdoptServerEntry). Folders hold no content
// of their own and are marked in sync whenever they are adopted.
//
// Thread-safety: every function may run on any thread (callbacks, watcher,
// commands); each works on the one item it is given.
#pragma once

#include <optional>
#include <string>

#include "config/connection.h"
#include "platform/cldapi/cldapi.h"
#include "platform/win32/types.h"

// Makes the existing item at localPath an in-sync placeholder with the given
// identity: converts it, or updates it when it is a placeholder already, then
// sets it in sync and, when that worked, applies its item properties. With a
// contentUsn other than 0 (from BeginUpload) the item is marked only while
// its content is still the one of that USN. Returns whether it was marked;
// an item that cannot be opened is left alone. Never throws.
bool MarkInSync(std::u16string localPath, std::u16string fileIdentity,
                const Tarnwell_Connection& connection, USN contentUsn = 0);

// Before an upload of the item at localPath: makes it a placeholder with the
// given identity that is not in sync (what is being sent is not on the
// server yet) and returns the USN of its content now, or 0 when that fails.
USN BeginUpload(const std::u16string& localPath, const std::u16string& fileIdentity);

// After a rename or move: the item carries its new identity and keeps its
// in-sync state. An item that is no placeholder is left as it is.
void RenewIdentity(const std::u16string& localPath, const std::u16string& fileIdentity);

// Population of an item that exists locally and on the server (entry, from
// the server listing), by the rule above:
// - a folder becomes (or stays) an in-sync placeholder;
// - a file that is no placeholder becomes one, not in sync (the server's
//   copy is another file as far as anyone knows);
// - a placeholder whose server entry is unchanged (size and modification
//   time) keeps its state;
// - a dehydrated placeholder whose server entry changed gets the new size
//   and times;
// - a file in sync, unchanged since it was marked, whose server entry
//   changed, is dehydrated with the new size and times, and downloaded
//   again when it is pinned;
// - a file changed on both sides keeps its content, is not in sync, and
//   the connection's log names the conflict.
// Every file also gets its new identity and item properties. Items of
// another kind than their server entry (a file where the server has a
// folder) are left as they are. Never throws.
void AdoptServerEntry(const std::u16string& localPath, const std::u16string& fileIdentity,
                      const WIN32_FIND_DATAW& entry, const Tarnwell_Connection& connection);

// What the standard placeholder record says of an item (a handle from
// CreateFileW), from the fixed part that came back; nothing when no record
// came back (no placeholder). The 64-byte buffer holds the fixed part and
// the start of the identity; a longer identity is reported with
// ERROR_MORE_DATA, with the fixed part in.
std::optional<CF_PLACEHOLDER_STANDARD_INFO> PlaceholderStandardInfo(HANDLE handle);

// The log line of a file changed both here and on the server.
std::u16string ConflictMessage(const std::u16string& fileName);

// Change processing: what the folder watcher does with the items whose
// attributes changed. On an FTP partition a pinned item is hydrated (a pinned
// folder: every file below it) and an unpinned one dehydrated; on an "fs"
// partition both bits are cleared again and the item is marked in sync. No
// server call is made here; hydration fetches through the provider's
// download on the platform's callback threads.
//
// Thread-safety: runs on the watcher's read-cycle thread; one connection's
// batches never overlap (the next read is issued after it returns), batches
// of different connections run side by side. Notifications go out through
// ShowBalloon and WriteLog, which any thread may call.
#pragma once

#include <string>
#include <vector>

#include "config/connection.h"

// The whole file: hydration and dehydration always cover offset 0 to here.
constexpr long long kWholeFileLength = 0x7FFFFFFFFFFFFFFFLL;

// Handles each changed path in list order. Paths are absolute (the watched
// folder, "/", the name relative to it). A path whose attributes cannot be
// read (the item is gone) is passed over, and an error while walking one
// pinned or unpinned folder ends that folder's walk only: the rest of the
// batch is still handled. Errors are written as diagnostic lines.
void ProcessChanges(std::vector<std::u16string> paths, Tarnwell_Connection* connection);

// True for "fs" partitions that mirror folders: their files are only marked
// in sync, never fetched.
bool IsLocalFolderPartition(const PartitionConfig& config);

// True for the partitions whose files come from an FTP server as placeholders.
bool IsServerFolderPartition(const PartitionConfig& config);

// Renames and deletions made in a partition's folder, carried to its server.
//
// Both run on the platform's callback threads (the rename-completion and the
// delete notifications), possibly beside the connection's watcher and other
// callbacks; each opens its own FTP session. Nothing is locked. The local
// change always stands, whatever the server answers.
#pragma once

#include "config/connection.h"
#include "platform/cldapi/cldapi.h"

// After a completed local rename or move: gives the item (and, for a folder,
// every placeholder below it) its identity under the new path, keeping its
// in-sync state, and, for an "ftp"
// partition, renames the old server path to the new one. The old location
// is the rename's source path (params->RenameCompletion.SourcePath), so a
// move between folders renames the right server file; without a source path
// the old name is taken from the item's file identity, in the new folder.
// Log lines name the old and the new name. Throws
// std::filesystem::filesystem_error ("status", or the walk's own step) when
// the item under its new name cannot be examined; callers keep it from
// leaving the callback.
void RenameOnServer(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params,
                    const Tarnwell_Connection& connection);

// For a local item that is being deleted: removes it on the server of an
// "ftp" partition (a folder with RMD only, which a server refuses for a
// non-empty folder) and writes the outcome to the log; other partitions only
// log the deletion. Never throws.
void DeleteOnServer(const CF_CALLBACK_INFO* info, const Tarnwell_Connection& connection);

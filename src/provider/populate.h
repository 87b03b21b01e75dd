// Placeholder population from the server.
//
// Thread-safety: PopulatePlaceholders runs on the thread of the Start or
// Update command, before the connection's watcher starts; the listing runs
// on threads of its own that end before it returns.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "config/connection.h"
#include "remote/server_listing.h"

// Lists the server tree below serverRoot ("/") (on up to
// CONNECTION.LISTING_CONNECTIONS connections at once) and brings localRoot
// (config.localPath) into line while the listing goes on: each folder as
// soon as it is listed, its entries in key order. Every server entry that is missing locally
// becomes a placeholder (size, times, attributes, identity, in sync; folders
// fully populated) with its item properties; every one that exists locally
// is brought up to date with its entry where no local data can be lost
// (AdoptServerEntry, syncstate/in_sync.h). Local items the server lacks are
// left alone, and so is an existing local ".directory" (the folder-icon file). An unreachable
// server ends the pass silently. Any other error writes "Could not create
// cloud file placeholders in the sync root with %08x" and is thrown again.
// An entry whose placeholder cannot be created is left out with a log line
// and a diagnostic line naming the error; a refusal that holds for every
// file throws PlaceholdersRefused.
void PopulatePlaceholders(std::u16string serverRoot, std::u16string localRoot,
                          const Tarnwell_Connection& connection);

// A partition whose placeholders the filter service cannot hold at all (the
// service refuses the root or its marks, or the file system its extended
// attributes, for a reason that holds for every file: EOPNOTSUPP): its start fails as a whole, no file is left out one
// by one. Thrown by ConnectSyncRoot and PopulatePlaceholders.
struct PlaceholdersRefused : std::runtime_error {
  explicit PlaceholdersRefused(std::u16string folderPath)
      : std::runtime_error("placeholders refused by the filter service"), folder(std::move(folderPath)) {}
  std::u16string folder;
};

// The text of the refusal, for the balloon, the status and the log.
std::u16string PlaceholdersRefusedText(const std::u16string& folder);

// What a walk of the server could not take (folders refused, names left
// out): one line each in the partition's log and the diagnostics.
void ReportListingNotes(const ServerListingResult& walk, const Tarnwell_Connection& connection);

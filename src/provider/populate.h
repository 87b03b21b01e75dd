// Placeholder population from the server, and marking one local item in
// sync.
//
// Thread-safety: PopulatePlaceholders runs on the thread of the Start or
// Update command, before the connection's watcher starts. MarkInSync may run
// on any thread (callbacks, watcher, commands).
#pragma once

#include <string>

#include "config/connection.h"

// Lists the server tree below serverRoot ("/") and brings localRoot
// (config.localPath) into line: every server entry that is missing locally
// becomes a placeholder (size, times, attributes, identity, in sync; folders
// fully populated) with its item properties; every one that exists locally
// is marked in sync. Local items the server lacks are left alone, and so is
// an existing local ".directory" (the folder-icon file). An unreachable
// server ends the pass silently. Any other error writes "Could not create
// cloud file placeholders in the sync root with %08x" and is thrown again.
void PopulatePlaceholders(std::u16string serverRoot, std::u16string localRoot,
                          const Tarnwell_Connection& connection);

// Makes the existing item at localPath an in-sync placeholder with the given
// identity (its path relative to config.localPath, "\" separated): converts
// it, or updates it when it is a placeholder already, then sets it in sync
// and, when that worked, applies its item properties. An item that cannot be
// opened is left alone. Never throws.
void MarkInSync(std::u16string localPath, std::u16string fileIdentity,
                const Tarnwell_Connection& connection);

// Starting a connection: preparing its local folder and, once the watcher
// exists, starting the connection's watcher thread.
//
// Thread-safety: runs on the thread of the Start and Update commands, one
// connection at a time, while the connection's watcher thread is stopped.
#pragma once

#include "config/connection.h"

// Clears stopRequested and, for an "ftp" partition with "folders", fills the
// local folder from the server (PopulatePlaceholders("/", config.localPath)).
// Errors leave as exceptions to the calling command.
void StartConnection(Tarnwell_Connection& connection);

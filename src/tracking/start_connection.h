// Starting a connection: preparing its local folder, then starting the
// connection's watcher thread.
//
// Thread-safety: runs on the thread of the Start and Update commands, one
// connection at a time. A watcher thread of the connection that still runs
// is stopped and joined first, so a connection never has two.
#pragma once

#include "config/connection.h"

// Stops a running watcher of the connection, replaces its watcher record and
// clears stopRequested. Then by partition kind: "ftp" with "folders" fills the
// local folder from the server (PopulatePlaceholders("/", config.localPath));
// "fs" with "folders" turns every local file into an in-sync placeholder (its
// path relative to the folder as identity, with its item properties), with the
// backup privilege enabled; then the watcher thread starts (WatchLoop). Other
// kinds start nothing. Errors (the privilege not held, a failed walk, a failed
// population, no thread) leave as exceptions to the calling command.
void StartConnection(Tarnwell_Connection& connection);

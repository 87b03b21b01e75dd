// The folder watcher of a started connection: its thread body and its read
// cycles.
//
// The watcher thread runs WatchLoop. Each read cycle runs as a task of its
// own thread, bound to the watcher record's cancellation token: it asks for
// the attribute changes below the watched folder (a 1600-byte record
// buffer), waits for them in 1000 ms steps and hands the changed paths to the
// record's callback (change processing), on the cycle's thread. The watcher
// thread meanwhile waits for the cycle in steps of at most 1000 ms and checks
// the connection's stopRequested after each; once it is set, the token is
// cancelled and the cycle ends at its next time-out, so the thread ends within
// about 2 s plus the time of a change batch under way.
//
// When the changes of one read do not fit the buffer (they arrive as a
// completion of 0 bytes and are lost), the cycle walks the watched folder
// once and hands on every item that carries the pinned or unpinned
// attribute, so that a burst of pins is not dropped.
//
// Thread-safety: WatchLoop owns the connection's watcher record while it
// runs; the record is replaced only after the thread has been joined
// (StartConnection stops an old watcher first). stopRequested is the only
// field another thread writes meanwhile.
#pragma once

#include <string>
#include <vector>

#include "config/connection.h"

// The body of the watcher thread: sets up connection->watcher (owner, path =
// config.localPath, buffer, callback = ProcessChanges, the folder opened for
// overlapped reads) and runs read cycles until stopRequested is set. Writes
// "Could not init directory watcher.\n" and returns when the folder cannot be
// opened.
void WatchLoop(Tarnwell_Connection* connection);

// Runs read cycles on the watcher record as WatchLoop does after its set-up;
// for callers that set up a record of their own.
void RunReadCycles(DirectoryWatcher& watcher, const std::atomic<bool>& stopRequested);

// Every item below folder (the folder itself excluded) whose attributes carry
// the pinned or unpinned bit, in walk order. Items that vanish or cannot be
// read during the walk are left out; a folder that cannot be walked gives
// what was found so far.
std::vector<std::u16string> ItemsWithPinState(const std::u16string& folder);

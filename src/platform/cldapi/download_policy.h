// The on-demand download policy of the layer's sync roots: programs whose
// reads of a dehydrated file fail at once (EPERM, ERROR_ACCESS_DENIED)
// instead of downloading it. Meant for background readers (desktop
// indexers, thumbnailers) that would otherwise fetch a whole server.
//
// Mechanism: the list goes to the filter service with each connect; the
// filter names the reading process by its executable's base name
// (/proc/PID/exe; the reader's own process, not the shell that started
// it) and refuses the access before the provider hears of it, so nothing
// is fetched and the file stays dehydrated. The generic KDE workers
// (kioworker, kioslave5) that are listed count only while their command
// line names the thumbnail plugin: they also copy files for the user.
// Metadata (stat, directory listings) never fetches, for any program;
// hydrated and pinned files read as local files for every program.
//
// Thread-safety: every function may be called from any thread. The handler
// runs on a connection's content thread; it must return soon.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/cldapi/cldapi.h"

namespace platform::cf {

// The programs for sync roots connected from now on (base names, UTF-8).
// Names that are empty, hold '/' or a line break, or are longer than 255
// bytes are left out, as is every name after the 64th. Empty by default:
// every program fetches.
void SetNoDownloadPrograms(std::vector<std::string> names);
std::vector<std::string> NoDownloadPrograms();

// Told of every read the policy refused: the connection, the program and
// the file's path. An empty function stops the reports.
using BlockedReadHandler =
    std::function<void(CF_CONNECTION_KEY key, const std::string& program, const std::string& path)>;
void SetBlockedReadHandler(BlockedReadHandler handler);

}  // namespace platform::cf

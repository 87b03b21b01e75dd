// Placeholder state and refresh: the reconciliation of a connection's local
// folder with its server that the Update command runs before it starts the
// connection again, and the readability probe it uses.
//
// Thread-safety: RefreshPlaceholders runs on the thread of the Update
// command, after the connection's watcher has been stopped and before it is
// started again. IsRemoteFileReadable and a RemoteReadProbe take FTP
// sessions from the partition's pool (TakeSession) and may run on any
// thread; one probe object belongs to one thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "config/connection.h"
#include "remote/session_pool.h"

// What the server says about one file.
enum class RemoteReadability {
  Readable,     // the server opened it for reading
  Unreadable,   // the server, reached, could not open it
  Unreachable,  // no session with the server could be opened
};

// Probes server files for readability through one FTP session, taken at
// the first probe and kept for the next ones: a file is opened for reading
// and closed at once, without reading. A probe that fails on a session used
// before is asked again on a fresh session (the old one may have dropped),
// so every answer is the one a session of its own would give.
class RemoteReadProbe {
 public:
  explicit RemoteReadProbe(const Tarnwell_Connection& connection);

  // The server file of localPath (a path below config.localPath).
  RemoteReadability Probe(const std::u16string& localPath);

 private:
  RemoteReadability OpenOnce(const std::u16string& wirePath, bool& sessionWasUsed);

  const Tarnwell_Connection& connection_;
  std::optional<PooledSession> session_;
  bool used_ = false;
};

// Whether the server file of localPath can be opened for reading now, with
// a session of its own; false as well when the server cannot be reached.
bool IsRemoteFileReadable(const Tarnwell_Connection& connection, std::u16string localPath);

// Visits every file below config.localPath (folders, "desktop.ini" and the
// folder-icon file ".directory" are passed over). On an FTP partition a file
// that the server cannot open is marked not in sync when it holds local data
// and deleted when it is a placeholder without data; a file the server opens,
// and one that is no placeholder, stay as they are. When the server cannot be
// reached at all, nothing more is changed: the connection's folder is left as
// it is and a balloon and a log line say so. On an "fs" partition every file
// is marked in sync with its full path as identity. Throws
// std::filesystem::filesystem_error when the walk cannot start or an item's
// status cannot be read (other than for its absence).
void RefreshPlaceholders(Tarnwell_Connection& connection);

// Calls visit with the path ("/" separated) of every item below folder that
// is not a folder, at every depth (folder links are not followed). Items
// whose names hold a "\" are passed over, folders with all they hold: their
// wide paths would name other items. Throws
// std::filesystem::filesystem_error when the walk cannot start or an item's
// status cannot be read for another reason than its absence ("status"); an
// item that vanished is passed over. visit may remove the item it is given.
void ForEachLocalFile(const std::u16string& folder,
                      const std::function<void(const std::u16string& path)>& visit);

// The balloon and log text of a refresh that could not reach the server.
std::u16string RefreshUnreachableMessage(const Tarnwell_Connection& connection);

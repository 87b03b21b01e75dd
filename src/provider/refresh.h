// Placeholder state and refresh: the reconciliation of a connection's local
// folder with its server that the Update command runs before it starts the
// connection again, and the readability it takes from the server's listing.
//
// Thread-safety: RefreshPlaceholders runs on the thread of the Update
// command, after the connection's watcher has been stopped and before it is
// started again; its listing runs on threads of its own that end before it
// returns. IsRemoteFileReadable takes an FTP session from the partition's
// pool (TakeSession) and may run on any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "config/connection.h"
#include "platform/wininet/wininet.h"

// Whether the server file of localPath (a path below config.localPath) can
// be read, as the server's listing of it says: present as a file, and not
// marked unreadable (FIND_DATA_NOT_READABLE). Asks for that one entry
// (MLST, or LIST of its folder) on a session of the partition's pool; no
// transfer is started. False as well when the server cannot be reached.
bool IsRemoteFileReadable(const Tarnwell_Connection& connection, std::u16string localPath);

// Whether a listed server entry is a file the login can read.
bool IsReadableEntry(const WIN32_FIND_DATAW& entry);

// Visits every file below config.localPath (folders, "desktop.ini" and the
// folder-icon file ".directory" are passed over). On an FTP partition the
// server's tree is listed once (as population lists it, on up to
// CONNECTION.LISTING_CONNECTIONS connections) and a file is readable when
// the listing holds it as a file the login can read (IsReadableEntry); no
// file is opened on the server. A file that is not readable is marked not
// in sync when it holds local data and deleted when it is a placeholder
// without data; a readable file, and one that is no placeholder, stay as
// they are. When the server cannot be reached at all, or its listing is not
// complete (a folder it refused to list, a connection that broke off),
// nothing is changed: the connection's folder is left as it is and a
// balloon and a log line say so. On an "fs" partition every file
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
// The balloon and log text of a refresh whose listing of the server was not
// complete.
std::u16string RefreshIncompleteMessage(const Tarnwell_Connection& connection);

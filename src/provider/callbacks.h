// The provider's connection to the cloud-files platform: the callback
// table shared by all connections, connect and disconnect, the callbacks
// themselves, and the stop-all routine.
//
// Thread-safety: the callbacks run on the platform's worker and
// notification threads, several at once; they find their connection in
// ConnectionTable without a lock (the table does not change once created).
// ConnectSyncRoot runs on the thread of the Start command. StopAllConnections
// runs on the thread of Stop/Exit or on the console-signal thread; two
// overlapping runs are serialised.
#pragma once

#include <cstdint>
#include <string>

#include "config/connection.h"
#include "provider/populate.h"
#include "platform/cldapi/cldapi.h"

// FETCH_DATA, CANCEL_FETCH_DATA, NOTIFY_RENAME_COMPLETION, NOTIFY_DELETE,
// NOTIFY_DELETE_COMPLETION, then the end marker.
extern const CF_CALLBACK_REGISTRATION ProviderCallbackTable[];

// The first connection, in id order, whose connectionKey is key; null if none.
Tarnwell_Connection* FindConnectionByKey(CF_CONNECTION_KEY key);

// Applies the download policy (ProcessSettings.noDownloadPrograms, refusals
// reported to OnBlockedRead), connects the callbacks to the folder's sync
// root and stores the key in connection.connectionKey. On failure: "Could not connect to sync root,
// hr %08x" (the key then stands for no connection).
void ConnectSyncRoot(std::u16string folder, Tarnwell_Connection& connection);


// "Shutting down", then the disconnect; on failure "Could not disconnect the
// sync root, hr %08x".
void DisconnectSyncRoot(CF_CONNECTION_KEY connectionKey);

// A read the download policy (PARAMETERS.NO_DOWNLOAD_PROGRAMS) refused:
// counted per connection and program; the first of each pair gets one line
// on standard output and in the connection's log. Any thread.
void OnBlockedRead(CF_CONNECTION_KEY key, const std::string& program, const std::string& path);
// The reads counted for a connection id and program.
std::uint64_t BlockedReadCount(std::int32_t connectionId, const std::string& program);

// The callbacks of ProviderCallbackTable.
void OnFetchData(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params);
void OnCancelFetchData(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params);
void OnNotifyRenameCompletion(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params);
void OnNotifyDelete(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params);
void OnNotifyDeleteCompletion(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params);

// Takes every connection offline, in id order: stops its watcher and, if
// connected, disconnects and unregisters its sync root and puts the
// standard folder icon back (when the partition has an icon file), then
// clears `connected`. Finally resets uploadCount and downloadCount. The
// argument (a console control event) is ignored; returns TRUE.
BOOL StopAllConnections(DWORD signal);

// Sets the createConnections hook so that StopAllConnections becomes the
// process's console control handler when the connections are created.
void InstallStopAllConnectionsHook();

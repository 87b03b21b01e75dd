/*
 * Connects the provider's callbacks to each partition's sync root and answers what the platform
 * asks: fetches go to DownloadFile, completed renames and deletions by other programs are carried
 * to the server, and cancels are only printed. Each callback looks up its connection by the
 * platform's connection key and returns without action when no connection matches. ConnectSyncRoot
 * installs the download policy and its refusal handler before connecting. OnBlockedRead counts
 * refusals so that each connection and program pair is reported once. StopAllConnections becomes
 * the console control handler through the hook and takes every connection offline under a mutex.
 */
#include "provider/callbacks.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "log/log.h"
#include "notifications/notifications.h"
#include "platform/cldapi/download_policy.h"
#include "platform/cldapi/filter_status.h"
#include "platform/shell/folder_settings.h"
#include "platform/win32/process.h"
#include "platform/win32/strings.h"
#include "provider/download.h"
#include "provider/registration.h"
#include "remote/rename_delete.h"
#include "remote/session_pool.h"

namespace {

// Two runs of the stop-all routine (a console signal during Stop or Exit)
// must not disconnect and unregister the same connection twice at once.
std::mutex gStopAllMutex;

// Reads the download policy refused, by connection id and program.
std::mutex gBlockedMutex;
// Keyed by connection id and program name. Entries are only ever added or incremented, never
// removed, so a pair's count keeps growing for the life of the process.
std::map<std::pair<std::int32_t, std::string>, std::uint64_t> gBlockedReads;

// Full local path for messages: the volume's DOS name joined to the normalized path, each
// converted to UTF-8.
std::string PathText(const CF_CALLBACK_INFO* info) {
  return platform::WideToUtf8(info->VolumeDosName) + platform::WideToUtf8(info->NormalizedPath);
}

// High and Low split a 64-bit value into its two 32-bit halves for the "%08x`%08x" format. For
// example, 0x100000010 prints as 00000001`00000010.
unsigned High(LONGLONG value) { return static_cast<unsigned>(static_cast<ULONGLONG>(value) >> 32); }
unsigned Low(LONGLONG value) { return static_cast<unsigned>(static_cast<ULONGLONG>(value)); }

// Acts only when the partition's configured icon resolves to a path; the folder's icon is then
// forced back to SHELL32.dll, index 3.
void ResetFolderIcon(const Tarnwell_Connection& connection) {
  if (resolveIconPath(connection.config.partitionIcon).empty()) return;
  WCHAR iconFile[] = u"C:\\Windows\\System32\\SHELL32.dll";
  SHFOLDERCUSTOMSETTINGS settings{};
  settings.dwSize = sizeof(SHFOLDERCUSTOMSETTINGS);
  settings.dwMask = FCSM_ICONFILE;
  settings.pszIconFile = iconFile;
  settings.cchIconFile = 0;
  settings.iIconIndex = 3;
  SHGetSetFolderCustomSettings(&settings, connection.config.localPath.c_str(), FCS_FORCEWRITE);
}

}  // namespace

// CfConnectSyncRoot reads this table up to the CF_CALLBACK_TYPE_NONE entry, so that entry must
// stay last.
const CF_CALLBACK_REGISTRATION ProviderCallbackTable[] = {
    {CF_CALLBACK_TYPE_FETCH_DATA, OnFetchData},
    {CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, OnCancelFetchData},
    {CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION, OnNotifyRenameCompletion},
    {CF_CALLBACK_TYPE_NOTIFY_DELETE, OnNotifyDelete},
    {CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION, OnNotifyDeleteCompletion},
    {CF_CALLBACK_TYPE_NONE, nullptr},
};

Tarnwell_Connection* FindConnectionByKey(CF_CONNECTION_KEY key) {
  for (auto& [id, connection] : ConnectionTable) {
    if (connection.connectionKey == key) return &connection;
  }
  return nullptr;
}

// The policy and the handler are set before CfConnectSyncRoot, so no callback from this root runs
// without them. Both come from process-wide settings, so every partition's call sets the same
// values.
void ConnectSyncRoot(std::u16string folder, Tarnwell_Connection& connection) {
  platform::cf::SetNoDownloadPrograms(ProcessSettings.noDownloadPrograms);
  platform::cf::SetBlockedReadHandler(OnBlockedRead);
  const HRESULT hr = CfConnectSyncRoot(folder.c_str(), ProviderCallbackTable, nullptr,
                                       CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH,
                                       &connection.connectionKey);
  if (FAILED(hr)) {
    std::printf("Could not connect to sync root, hr %08x\n", static_cast<unsigned>(hr));
    // Only ERROR_NOT_SUPPORTED becomes an exception for the caller. Any other failure is printed
    // and returns, leaving connectionKey as CfConnectSyncRoot left it.
    if (hr == HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)) throw PlaceholdersRefused(folder);
    return;
  }
  // Once per partition: how a read of one of its placeholders waits for
  // its download.
  const std::string mode = platform::cf::SyncRootEventMode(connection.connectionKey);
  // The mode "open" is printed as "open-permission"; any other mode is printed as it stands.
  std::printf("Sync root %s: placeholders held by %s events\n", platform::WideToUtf8(folder).c_str(),
              mode == "open" ? "open-permission" : mode.c_str());
}

void DisconnectSyncRoot(CF_CONNECTION_KEY connectionKey) {
  std::printf("Shutting down\n");
  const HRESULT hr = CfDisconnectSyncRoot(connectionKey);
  if (FAILED(hr)) {
    std::printf("Could not disconnect the sync root, hr %08x\n", static_cast<unsigned>(hr));
  }
}

void OnBlockedRead(CF_CONNECTION_KEY key, const std::string& program, const std::string& path) {
  Tarnwell_Connection* connection = FindConnectionByKey(key);
  if (connection == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(gBlockedMutex);
    // The increment happens under the lock, but only the call that brings the count to 1 goes on.
    // It prints and logs after the lock is released, so slow output does not block other counting
    // threads.
    if (++gBlockedReads[{connection->id, program}] != 1) return;
  }
  const std::string line = "Reads by " + program +
                           " do not download files that are not local; the first refused: " + path;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  WriteLog(*connection, platform::Utf8ToWide(line));
}

std::uint64_t BlockedReadCount(std::int32_t connectionId, const std::string& program) {
  std::lock_guard<std::mutex> lock(gBlockedMutex);
  auto it = gBlockedReads.find({connectionId, program});
  return it == gBlockedReads.end() ? 0 : it->second;
}

void OnFetchData(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params) {
  Tarnwell_Connection* connection = FindConnectionByKey(info->ConnectionKey);
  if (connection == nullptr) return;
  DownloadFile(info, params, *connection);
}

// Only prints the cancelled range; nothing here stops a download that DownloadFile is running.
void OnCancelFetchData(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params) {
  const LONGLONG offset = params->Cancel.FetchData.FileOffset.QuadPart;
  const LONGLONG length = params->Cancel.FetchData.Length.QuadPart;
  std::printf("[%04x:%04x] - Cancelling read for %s, offset %08x`%08x length %08x`%08x\n",
              static_cast<unsigned>(GetCurrentProcessId()),
              static_cast<unsigned>(GetCurrentThreadId()), PathText(info).c_str(), High(offset),
              Low(offset), High(length), Low(length));
}

void OnNotifyRenameCompletion(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params) {
  Tarnwell_Connection* connection = FindConnectionByKey(info->ConnectionKey);
  if (connection == nullptr) return;
  try {
    RenameOnServer(info, params, *connection);
  } catch (...) {
    // The local rename stands; the error must not reach the platform's thread.
    std::printf("Could not carry the rename of %s to the server, hr %08x\n",
                PathText(info).c_str(),
                static_cast<unsigned>(platform::HResultFromCurrentException()));
  }
}

// The delete is always acknowledged. The status is STATUS_SUCCESS unless DeleteOnServer threw,
// including when no connection matches the key or the request is the program's own.
void OnNotifyDelete(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params) {
  CF_OPERATION_INFO operation{};
  operation.StructSize = sizeof(CF_OPERATION_INFO);
  operation.Type = CF_OPERATION_TYPE_ACK_DELETE;
  operation.ConnectionKey = info->ConnectionKey;
  operation.TransferKey = info->TransferKey;
  operation.RequestKey = CF_REQUEST_KEY_DEFAULT;
  CF_OPERATION_PARAMETERS parameters{};
  parameters.ParamSize = sizeof(CF_OPERATION_PARAMETERS);
  parameters.AckDelete.Flags = CF_OPERATION_ACK_DELETE_FLAG_NONE;
  parameters.AckDelete.CompletionStatus = STATUS_SUCCESS;

  // Only deletions made by other programs reach the server (the low half of
  // the request key is 1); the program's own deletions are local matters.
  if ((static_cast<ULONGLONG>(info->RequestKey) & 0xFFFFFFFFu) == 1) {
    if (Tarnwell_Connection* connection = FindConnectionByKey(info->ConnectionKey)) {
      try {
        DeleteOnServer(info, *connection);
      } catch (...) {
        parameters.AckDelete.CompletionStatus = STATUS_UNSUCCESSFUL;
      }
    }
  }
  const HRESULT hr = CfExecute(&operation, &parameters);
  if (FAILED(hr)) {
    std::printf("Could not acknowledge the delete of %s, hr %08x\n", PathText(info).c_str(),
                static_cast<unsigned>(hr));
  }
}

// Registered in the table but has nothing to do.
void OnNotifyDeleteCompletion(const CF_CALLBACK_INFO*, const CF_CALLBACK_PARAMETERS*) {}

// Every connection's watcher is stopped, even one not connected. For connected ones the sync root
// is disconnected before it is unregistered. Returning TRUE tells the console that the signal was
// handled.
BOOL StopAllConnections(DWORD) {
  std::lock_guard<std::mutex> lock(gStopAllMutex);
  for (auto& [id, connection] : ConnectionTable) {
    connection.stopWatching();
    if (!connection.connected) continue;
    DisconnectSyncRoot(connection.connectionKey);
    UnregisterSyncRoot(connection);
    ResetFolderIcon(connection);
    CloseIdleSessions(connection.config);
    connection.connected = false;
  }
  uploadCount = 0;
  downloadCount = 0;
  std::fflush(stdout);
  return TRUE;
}

// Only stores the lambda. SetConsoleCtrlHandler runs later, when InstallStopAllHandler is invoked.
void InstallStopAllConnectionsHook() {
  InstallStopAllHandler = [] { SetConsoleCtrlHandler(StopAllConnections, TRUE); };
}

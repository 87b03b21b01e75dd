#include "provider/refresh.h"

#include <filesystem>
#include <system_error>

#include "log/log.h"
#include "notifications/notifications.h"
#include "platform/cldapi/cldapi.h"
#include "platform/win32/files.h"
#include "platform/win32/strings.h"
#include "platform/wininet/wininet.h"
#include "remote/path_mapping.h"
#include "syncstate/in_sync.h"

namespace fs = std::filesystem;

namespace {

constexpr DWORD kProbeFlags =
    INTERNET_FLAG_RELOAD | INTERNET_FLAG_NEED_FILE | FTP_TRANSFER_TYPE_BINARY;

// A refusal for good (a 5xx reply: no such file, no permission) rather than a
// session in trouble.
bool ServerRefusedForGood(DWORD error) {
  if (error != ERROR_INTERNET_EXTENDED_ERROR) return false;
  DWORD code = 0;
  char16_t reply[1000] = {};
  DWORD length = 1000;
  if (!InternetGetLastResponseInfoW(&code, reply, &length)) return false;
  return reply[0] == u'5';
}

// A file the refresh does not probe: the folder-icon files.
bool IsFolderSettingsFile(const std::u16string& path) {
  const std::u16string name = path.substr(path.find_last_of(u'/') + 1);
  return name == u"desktop.ini" || name == u".directory";
}

void RefreshServerFile(const std::u16string& path) {
  HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return;
  const std::optional<CF_PLACEHOLDER_STANDARD_INFO> info = PlaceholderStandardInfo(handle);
  if (info && info->OnDiskDataSize.QuadPart != 0) {
    // Local content the server no longer has: kept, and offered for upload.
    CfSetInSyncState(handle, CF_IN_SYNC_STATE_NOT_IN_SYNC, CF_SET_IN_SYNC_FLAG_NONE, nullptr);
  } else if (info) {
    // Nothing local and nothing on the server: the placeholder goes.
    CfCloseHandle(handle);
    std::error_code ignored;
    fs::remove(platform::ToLinuxPath(path), ignored);
    return;
  }
  CfCloseHandle(handle);
}

}  // namespace

RemoteReadProbe::RemoteReadProbe(const Tarnwell_Connection& connection) : connection_(connection) {}

RemoteReadability RemoteReadProbe::OpenOnce(const std::u16string& wirePath, bool& sessionWasUsed) {
  sessionWasUsed = used_;
  if (!session_) {
    session_.emplace(TakeSession(connection_.config));
    used_ = false;
    sessionWasUsed = false;
  }
  if (!*session_) {
    session_.reset();
    return RemoteReadability::Unreachable;
  }
  used_ = true;
  PooledSession& session = *session_;
  HINTERNET file = FtpOpenFileW(session->connection(), session->Path(wirePath).c_str(),
                                GENERIC_READ, kProbeFlags, 0);
  if (file == nullptr) return RemoteReadability::Unreadable;
  InternetCloseHandle(file);
  session.Keep();
  return RemoteReadability::Readable;
}

RemoteReadability RemoteReadProbe::Probe(const std::u16string& localPath) {
  const std::u16string wirePath = ToWireForm(
      RootedServerPath(ToServerPath(localPath, connection_.config.localPath)),
      connection_.config.encoding);
  bool sessionWasUsed = false;
  RemoteReadability result = OpenOnce(wirePath, sessionWasUsed);
  if (result != RemoteReadability::Unreadable || !sessionWasUsed) return result;
  if (ServerRefusedForGood(GetLastError())) return result;
  // The session served earlier probes and may have dropped since: the
  // answer of a fresh one counts.
  session_.reset();
  return OpenOnce(wirePath, sessionWasUsed);
}

bool IsRemoteFileReadable(const Tarnwell_Connection& connection, std::u16string localPath) {
  return RemoteReadProbe(connection).Probe(localPath) == RemoteReadability::Readable;
}

std::u16string RefreshUnreachableMessage(const Tarnwell_Connection& connection) {
  return u"Обновление не выполнено: не удалось установить соединение с сервером " +
         connection.config.url + u". Файлы в папке " + connection.config.localPath +
         u" оставлены без изменений.";
}

void ForEachLocalFile(const std::u16string& folder,
                      const std::function<void(const std::u16string& path)>& visit) {
  for (fs::recursive_directory_iterator it(platform::ToLinuxPath(folder)), end; it != end; ++it) {
    if (platform::IsLinuxOnlyName(it->path().filename().string())) {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code error;
    const fs::file_status status = fs::status(it->path(), error);
    if (error && error != std::errc::no_such_file_or_directory) {
      throw fs::filesystem_error("status", it->path(), error);
    }
    if (error || status.type() == fs::file_type::directory) continue;
    visit(platform::FromLinuxPath(it->path().string()));
  }
}

namespace {

// Thrown out of the walk when the server cannot be reached.
struct ServerUnreachable {};

}  // namespace

void RefreshPlaceholders(Tarnwell_Connection& connection) {
  const bool localPartition =
      connection.config.transport == kTransportFs && connection.config.applied == kAppliedFolders;
  std::optional<RemoteReadProbe> probe;
  if (!localPartition) probe.emplace(connection);
  try {
    ForEachLocalFile(connection.config.localPath, [&](const std::u16string& path) {
      if (IsFolderSettingsFile(path)) return;
      if (localPartition) {
        MarkInSync(path, path, connection);
        return;
      }
      switch (probe->Probe(path)) {
        case RemoteReadability::Readable:
          break;
        case RemoteReadability::Unreadable:
          RefreshServerFile(path);
          break;
        case RemoteReadability::Unreachable:
          throw ServerUnreachable{};
      }
    });
  } catch (const ServerUnreachable&) {
    // Without the server nothing can be told about the files; deleting or
    // flagging them all would lose the folder's state for nothing.
    const std::u16string message = RefreshUnreachableMessage(connection);
    ShowBalloon(message);
    WriteLog(connection, message);
  }
}

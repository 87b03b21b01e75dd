#include "remote/upload.h"

#include <mutex>
#include <set>

#include "log/log.h"
#include "notifications/notifications.h"
#include "platform/win32/files.h"
#include "platform/wininet/wininet.h"
#include "remote/ftp_session.h"
#include "remote/path_mapping.h"
#include "remote/session_pool.h"
#include "syncstate/in_sync.h"

namespace {

void Report(const Tarnwell_Connection& connection, const std::u16string& message) {
  WriteLog(connection, message);
  ShowBalloon(message);
}

std::u16string LastElement(const std::u16string& path) {
  const std::size_t slash = path.find_last_of(u"/\\");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// Why the item at localPath must not be sent; empty when it may. Whatever a
// link names (a file the user would never publish, one that only this
// program's rights can read) stays here: the item itself is no link, and its
// real path lies below the partition folder's.
std::u16string LeavesPartition(const Tarnwell_Connection& connection, const std::u16string& localPath) {
  const std::u16string name = LastElement(localPath);
  if (platform::IsSymbolicLink(localPath)) return name + u" is a symbolic link; links are not uploaded.";
  const std::u16string root = platform::RealPath(connection.config.localPath);
  const std::u16string real = platform::RealPath(localPath);
  if (root.empty() || real.empty()) return u"The real path of " + name + u" cannot be found; it is not uploaded.";
  const std::u16string inside = root == u"/" ? root : root + u'/';
  if (real.compare(0, inside.size(), inside) != 0) {
    return u"The real path of " + name + u", " + real + u", lies outside the partition folder " + root +
           u"; it is not uploaded.";
  }
  return {};
}

// Servers (by address, port and login) that refused to rename an upload
// over its target: they get the file stored under its own name directly.
std::mutex gDirectLock;
std::set<std::u16string> gDirectServers;

std::u16string ServerKey(const PartitionConfig& config) {
  const std::string port = std::to_string(config.port);
  return config.url + u'\n' + std::u16string(port.begin(), port.end()) + u'\n' + config.login;
}

bool StoresDirectly(const PartitionConfig& config) {
  std::lock_guard<std::mutex> lock(gDirectLock);
  return gDirectServers.count(ServerKey(config)) != 0;
}

// Remembers the server as one that stores directly; true the first time.
bool LearnStoresDirectly(const PartitionConfig& config) {
  std::lock_guard<std::mutex> lock(gDirectLock);
  return gDirectServers.insert(ServerKey(config)).second;
}

// The name a file is sent under before it replaces its target: in the same
// server folder, hidden from ordinary listings.
std::u16string TemporaryName(const std::u16string& serverPath) {
  const std::size_t slash = serverPath.rfind(u'/');
  const std::size_t start = slash == std::u16string::npos ? 0 : slash + 1;
  return serverPath.substr(0, start) + u"." + serverPath.substr(start) + u".nimbrel-upload";
}

// Stores the file at serverPath so that a transfer that breaks off never
// takes the place of the server's earlier copy: it goes to a temporary name
// first and is renamed over the target once the server has confirmed every
// byte. A server that refuses the rename gets the file under its own name
// (said once in the log); the temporary file is deleted whenever it is not
// renamed. True when the server holds the whole file under serverPath.
bool StoreReplacing(const Tarnwell_Connection& connection, FtpSession& session,
                    const std::u16string& localPath, const std::u16string& serverPath) {
  HINTERNET ftp = session.connection();
  if (!StoresDirectly(connection.config)) {
    const std::u16string temporary = TemporaryName(serverPath);
    if (!FtpPutFileW(ftp, localPath.c_str(), session.Path(temporary).c_str(), FTP_TRANSFER_TYPE_BINARY, 0)) {
      const DWORD error = GetLastError();
      FtpDeleteFileW(ftp, session.Path(temporary).c_str());
      SetLastError(error);
      return false;
    }
    if (FtpRenameFileW(ftp, session.Path(temporary).c_str(), session.Path(serverPath).c_str())) return true;
    const DWORD error = GetLastError();
    FtpDeleteFileW(ftp, session.Path(temporary).c_str());
    // Only a refusal in words says the server cannot rename; a connection
    // that broke says nothing about it.
    if (error != ERROR_INTERNET_EXTENDED_ERROR) {
      SetLastError(error);
      return false;
    }
    if (LearnStoresDirectly(connection.config)) {
      WriteLog(connection, u"The server refused to rename an uploaded file over its target; uploads to it "
                           u"now store each file under its own name directly.");
    }
  }
  return FtpPutFileW(ftp, localPath.c_str(), session.Path(serverPath).c_str(), FTP_TRANSFER_TYPE_BINARY, 0);
}

}  // namespace

bool RefuseItemOutsidePartition(const Tarnwell_Connection& connection, const std::u16string& localPath) {
  const std::u16string reason = LeavesPartition(connection, localPath);
  if (reason.empty()) return false;
  Report(connection, u"Ошибка загрузки файла " + LastElement(localPath) + u".");
  WriteLog(connection, reason);
  return true;
}

void UploadFile(const Tarnwell_Connection& connection, std::u16string localPath) {
  const std::u16string name = LastElement(localPath);
  if (RefuseItemOutsidePartition(connection, localPath)) {
    ShowActiveStatus(u"Активно");
    return;
  }
  PooledSession session = TakeSession(connection.config);
  if (!session) {
    Report(connection, u"Ошибка загрузки файла " + name +
                           u". Не удалось устпновить соединение с сервером.");
    return;
  }
  const std::u16string serverPath = ToWireForm(ToServerPath(localPath, connection.config.localPath),
                                               connection.config.encoding);
  const std::size_t parentEnd = serverPath.rfind(u'/');
  const std::u16string parent = parentEnd == std::u16string::npos ? u"" : serverPath.substr(0, parentEnd);
  // Usually there already; a missing grandparent is not created, and the
  // transfer then fails.
  FtpCreateDirectoryW(session->connection(), session->Path(parent).c_str());
  // What is sent is noted before the transfer: content changed while it was
  // sent is not what the server got, and the file stays not in sync (a
  // second send uploads the new content).
  // A file that cannot be a placeholder (outside every sync root, so no USN)
  // is only stored.
  const USN sent = BeginUpload(localPath, serverPath);
  // A transfer that failed is not repeated: it is the caller's to send
  // again (only a server that refused the rename gets a second, direct one).
  const bool stored = StoreReplacing(connection, *session, localPath, serverPath);
  session.KeepIfInStep(stored);
  if (stored && (sent == 0 || MarkInSync(localPath, serverPath, connection, sent))) {
    Report(connection, u"Файл " + name + u" успешно загружен на сервер.");
    ++uploadCount;
  } else {
    Report(connection, u"Ошибка загрузки файла " + name + u".");
  }
  ShowActiveStatus(u"Активно");
}

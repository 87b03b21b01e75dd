#include "remote/upload.h"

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
  // Sent once only: a transfer that failed is the caller's to send again.
  const bool stored = FtpPutFileW(session->connection(), localPath.c_str(),
                                  session->Path(serverPath).c_str(), FTP_TRANSFER_TYPE_BINARY, 0);
  session.KeepIfInStep(stored);
  if (stored && (sent == 0 || MarkInSync(localPath, serverPath, connection, sent))) {
    Report(connection, u"Файл " + name + u" успешно загружен на сервер.");
    ++uploadCount;
  } else {
    Report(connection, u"Ошибка загрузки файла " + name + u".");
  }
  ShowActiveStatus(u"Активно");
}

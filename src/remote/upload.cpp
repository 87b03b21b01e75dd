#include "remote/upload.h"

#include "log/log.h"
#include "notifications/notifications.h"
#include "platform/wininet/wininet.h"
#include "remote/ftp_session.h"
#include "remote/path_mapping.h"
#include "syncstate/in_sync.h"

namespace {

void Report(const Tarnwell_Connection& connection, const std::u16string& message) {
  WriteLog(connection, message);
  ShowBalloon(message);
}

}  // namespace

void UploadFile(const Tarnwell_Connection& connection, std::u16string localPath) {
  const std::size_t slash = localPath.find_last_of(u"/\\");
  const std::u16string name = slash == std::u16string::npos ? localPath : localPath.substr(slash + 1);
  FtpSession session(connection.config);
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
  FtpCreateDirectoryW(session.connection(), session.Path(parent).c_str());
  // What is sent is noted before the transfer: content changed while it was
  // sent is not what the server got, and the file stays not in sync (a
  // second send uploads the new content).
  const USN sent = BeginUpload(localPath, serverPath);
  if (sent != 0 &&
      FtpPutFileW(session.connection(), localPath.c_str(), session.Path(serverPath).c_str(),
                  FTP_TRANSFER_TYPE_BINARY, 0) &&
      MarkInSync(localPath, serverPath, connection, sent)) {
    Report(connection, u"Файл " + name + u" успешно загружен на сервер.");
    ++uploadCount;
  } else {
    Report(connection, u"Ошибка загрузки файла " + name + u".");
  }
  ShowActiveStatus(u"Активно");
}

#include "provider/download.h"

#include <cstdio>
#include <memory>
#include <string>

#include "log/log.h"
#include "notifications/notifications.h"
#include "platform/win32/strings.h"
#include "remote/ftp_session.h"
#include "remote/session_pool.h"
#include "remote/path_mapping.h"

namespace {

constexpr DWORD kBlockSize = 4096;

std::function<void(LONGLONG, LONGLONG)> gBlockObserver;

// Closes an FTP file handle at the end of its scope.
struct RemoteFile {
  HINTERNET handle = nullptr;
  ~RemoteFile() {
    if (handle != nullptr) InternetCloseHandle(handle);
  }
};

// One TRANSFER_DATA answer for the request: a block (STATUS_SUCCESS) or a
// failure status for a range.
HRESULT Transfer(const CF_CALLBACK_INFO* info, NTSTATUS status, const void* buffer,
                 LARGE_INTEGER offset, LARGE_INTEGER length) {
  CF_OPERATION_INFO operation{};
  operation.StructSize = sizeof(CF_OPERATION_INFO);
  operation.Type = CF_OPERATION_TYPE_TRANSFER_DATA;
  operation.ConnectionKey = info->ConnectionKey;
  operation.TransferKey = info->TransferKey;
  operation.CorrelationVector = nullptr;
  operation.SyncStatus = nullptr;
  operation.RequestKey = CF_REQUEST_KEY_DEFAULT;
  CF_OPERATION_PARAMETERS parameters{};
  parameters.ParamSize = sizeof(CF_OPERATION_PARAMETERS);
  parameters.TransferData.Flags = CF_OPERATION_TRANSFER_DATA_FLAG_NONE;
  parameters.TransferData.CompletionStatus = status;
  parameters.TransferData.Buffer = buffer;
  parameters.TransferData.Offset = offset;
  parameters.TransferData.Length = length;
  return CfExecute(&operation, &parameters);
}

HRESULT SendBlock(const CF_CALLBACK_INFO* info, const void* buffer, LONGLONG offset,
                  LONGLONG length) {
  if (gBlockObserver) gBlockObserver(offset, length);
  LARGE_INTEGER at, size;
  at.QuadPart = offset;
  size.QuadPart = length;
  return Transfer(info, STATUS_SUCCESS, buffer, at, size);
}

// Whether the remote file has ended: a read returns nothing with no error
// (or nothing twice, whatever the last-error value says).
bool AtEnd(HINTERNET file) {
  BYTE probe;
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD read = 0;
    SetLastError(ERROR_SUCCESS);
    if (!InternetReadFile(file, &probe, 1, &read) || read != 0) return false;
    if (GetLastError() == ERROR_SUCCESS) return true;
  }
  return true;
}

std::u16string Decimal(LONGLONG value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

// A download that failed: one line in the partition's log and one
// diagnostic line, each naming the file and the server's last reply (or the
// error when the server gave none), whether the server refused the file,
// broke it off, or could not be reached or logged in to at all.
void ReportFailedDownload(const Tarnwell_Connection& connection, const std::u16string& serverPath,
                          DWORD error) {
  std::u16string reply = LastServerReply();
  if (reply.empty() || (error != ERROR_INTERNET_EXTENDED_ERROR && error != ERROR_SUCCESS)) {
    const std::u16string code = u"error " + Decimal(error);
    reply = reply.empty() ? code : reply + u" (" + code + u")";
  }
  WriteLog(connection,
           u"Не удалось скачать файл " + serverPath + u" с сервера. Ответ сервера: " + reply);
  const std::string line = "Could not download " + platform::WideToUtf8(serverPath) +
                           " from the server: " + platform::WideToUtf8(reply) + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// The server's file is not the size of the placeholder: shorter (its end
// came at `got` bytes) or longer (`got` -1).
void ReportSizeMismatch(const Tarnwell_Connection& connection, const std::u16string& serverPath,
                        LONGLONG got, LONGLONG size) {
  const std::u16string what = got >= 0 ? u"ended after " + Decimal(got) + u" bytes"
                                       : u"holds more than " + Decimal(size) + u" bytes";
  const std::u16string logWhat = got >= 0 ? u"короче ожидаемого" : u"длиннее ожидаемого";
  WriteLog(connection, u"Не удалось скачать файл " + serverPath + u" с сервера: файл на сервере " +
                           logWhat + u" (" + Decimal(size) + u" байт).");
  const std::string line = "Could not download " + platform::WideToUtf8(serverPath) +
                           " from the server: the file " + platform::WideToUtf8(what) +
                           ", the placeholder holds " + std::to_string(size) + " bytes\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

void SetBlockObserverForTests(std::function<void(LONGLONG, LONGLONG)> observer) {
  gBlockObserver = std::move(observer);
}

void FailTransfer(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params,
                  NTSTATUS status) {
  Transfer(info, status, nullptr, params->FetchData.RequiredFileOffset,
           params->FetchData.RequiredLength);
}

void DownloadFile(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params,
                  const Tarnwell_Connection& connection) {
  std::u16string partitionPath;
  try {
    const PartitionConfig& config = connection.config;
    const std::u16string localPath =
        std::u16string(info->VolumeDosName) + std::u16string(info->NormalizedPath);
    partitionPath = ToServerPath(localPath, config.localPath);
    PooledSession session = TakeSession(config);
    if (!session) {
      ReportFailedDownload(connection, partitionPath, GetLastError());
      FailTransfer(info, params, STATUS_UNSUCCESSFUL);
      return;
    }
    const std::u16string serverPath = session->Path(ToWireForm(partitionPath, config.encoding));

    // A request that starts past the beginning is served from there: the
    // server is asked to start at the same offset, so every block lands
    // where it belongs.
    LONGLONG offset = params->FetchData.OptionalFileOffset.QuadPart;
    if (offset < 0 ||
        (offset > 0 && !FtpCommandW(session->connection(), FALSE, FTP_TRANSFER_TYPE_BINARY,
                                    (u"REST " + Decimal(offset)).c_str(), 0, nullptr))) {
      ReportFailedDownload(connection, partitionPath,
                           offset < 0 ? ERROR_INVALID_PARAMETER : GetLastError());
      FailTransfer(info, params, STATUS_UNSUCCESSFUL);
      return;
    }

    RemoteFile file;
    file.handle = FtpOpenFileW(session->connection(), serverPath.c_str(), GENERIC_READ,
                               FTP_TRANSFER_TYPE_BINARY, 0);
    if (file.handle == nullptr) {
      ReportFailedDownload(connection, partitionPath, GetLastError());
      FailTransfer(info, params, STATUS_UNSUCCESSFUL);
      return;
    }

    const LONGLONG size = info->FileSize.QuadPart;
    auto buffer = std::make_unique<BYTE[]>(kBlockSize);
    bool emptyBlockSent = false;
    for (;;) {
      DWORD read = 0;
      // The last-error value tells the end of the file from a read that
      // merely returned nothing; a value left over from an earlier call
      // must not count.
      SetLastError(ERROR_SUCCESS);
      if (!InternetReadFile(file.handle, buffer.get(), kBlockSize, &read)) {
        // Broken off part-way: the reader gets an error at once rather than
        // waiting for the platform's time-out over a file never completed.
        ReportFailedDownload(connection, partitionPath, GetLastError());
        FailTransfer(info, params, STATUS_UNSUCCESSFUL);
        break;
      }
      // A second empty read in a row is the end of the file whatever the
      // last-error value says, so zero-length blocks cannot loop forever.
      if (read == 0 && (GetLastError() == ERROR_SUCCESS || emptyBlockSent)) {
        // The server's file is shorter than the placeholder: the rest would
        // never come. (Complete files end below, at their last block.)
        ReportSizeMismatch(connection, partitionPath, offset, size);
        FailTransfer(info, params, STATUS_UNSUCCESSFUL);
        break;
      }
      // The block that fills the placeholder completes the file for the
      // platform: the server's file must end there too. A longer one is
      // another file than the placeholder stands for, and handing out its
      // first bytes as the whole would truncate it.
      const bool last = offset + static_cast<LONGLONG>(read) == size && read > 0;
      if (offset + static_cast<LONGLONG>(read) > size || (last && !AtEnd(file.handle))) {
        ReportSizeMismatch(connection, partitionPath, -1, size);
        FailTransfer(info, params, STATUS_UNSUCCESSFUL);
        break;
      }
      emptyBlockSent = read == 0;
      if (SendBlock(info, buffer.get(), offset, read) != S_OK) {
        FailTransfer(info, params, STATUS_CANCELLED);
        break;
      }
      offset += read;
      if (last) {
        // Complete and confirmed: the connection may serve the next read.
        session.Keep();
        ++downloadCount;
        ShowActiveStatus(u"Активно");
        break;
      }
    }
  } catch (...) {
    try {
      ReportFailedDownload(connection, partitionPath, ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
    }
    FailTransfer(info, params, STATUS_UNSUCCESSFUL);
  }
}

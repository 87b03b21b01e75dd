#include "remote/ftp_session.h"

FtpSession::FtpSession(const PartitionConfig& config) {
  internet_ = InternetOpenW(nullptr, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  if (internet_ == nullptr) return;
  // The configuration accepts only ports 1 to 65535.
  connection_ = InternetConnectW(internet_, config.url.c_str(),
                                 static_cast<INTERNET_PORT>(config.port), config.login.c_str(),
                                 config.password.c_str(), INTERNET_SERVICE_FTP,
                                 INTERNET_FLAG_PASSIVE, 0);
}

FtpSession::~FtpSession() { Close(); }

void FtpSession::Close() {
  // Closing must not change the last error a caller is about to read.
  const DWORD error = GetLastError();
  if (connection_ != nullptr) InternetCloseHandle(connection_);
  if (internet_ != nullptr) InternetCloseHandle(internet_);
  connection_ = nullptr;
  internet_ = nullptr;
  SetLastError(error);
}

// One FTP session with a partition's server: an Internet handle and a
// logged-in connection handle, opened together and closed together (the
// connection first), as every server operation opens its own.
//
// InternetOpenW: no agent, direct access. InternetConnectW: config.url on
// config.port (the partition's CONNECTION.PORT, 21 unless configured),
// config.login and config.password, the FTP service, passive mode.
//
// Thread-safety: a session belongs to the thread that opened it; sessions of
// different threads run side by side.
#pragma once

#include "config/config.h"
#include "platform/wininet/wininet.h"

class FtpSession {
 public:
  explicit FtpSession(const PartitionConfig& config);
  ~FtpSession();
  FtpSession(const FtpSession&) = delete;
  FtpSession& operator=(const FtpSession&) = delete;

  // Null when the server cannot be reached or refuses the login; the
  // thread's last error then says why.
  HINTERNET connection() const { return connection_; }
  explicit operator bool() const { return connection_ != nullptr; }

  // Closes the connection handle and the Internet handle now (the
  // destructor does it otherwise).
  void Close();

 private:
  HINTERNET internet_ = nullptr;
  HINTERNET connection_ = nullptr;
};

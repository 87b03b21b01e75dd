// The exception that carries a WinINet error inside the FTP client; every
// exported call catches it at its boundary and turns it into the thread's
// last error. Its text never holds a password.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/win32/types.h"

constexpr DWORD ERROR_HTTP_INVALID_SERVER_RESPONSE_ = 12152;

namespace platform::ftp {

class FtpError : public std::runtime_error {
 public:
  FtpError(DWORD code, const std::string& what) : std::runtime_error(what), code_(code) {}
  DWORD code() const { return code_; }

 private:
  DWORD code_;
};

}  // namespace platform::ftp

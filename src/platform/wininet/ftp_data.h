// The FTP data connection: passive-mode opening and buffered reading.
//
// Passive mode asks EPSV first and falls back to PASV (remembering a refused
// EPSV for the rest of the connection). The data connection always goes to
// the control connection's peer: the address a PASV reply names is ignored,
// so a server (or someone in between) cannot point the client at another
// host, and servers behind NAT that announce private addresses still work.
//
// One thread uses a reader at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wininet/ftp_control.h"
#include "platform/wininet/ftp_socket.h"

namespace platform::ftp {

// Throws FtpError(ERROR_FTP_NO_PASSIVE_MODE) when the server offers neither
// form, or the socket errors of Socket::ConnectAddress.
Socket OpenPassive(ControlConnection& control);

// Parses "229 ... (|||port|)" and "227 ... (h1,h2,h3,h4,p1,p2)"; 0 when the
// text holds no valid port.
int ParseEpsvPort(std::string_view text);
int ParsePasvPort(std::string_view text);

constexpr std::size_t kMaxListingLine = 8192;

class DataReader {
 public:
  explicit DataReader(Socket socket);

  // Up to size bytes; 0 at the end of the data. Large socket reads fill an
  // internal buffer, so many small calls stay cheap. Throws FtpError when the
  // connection breaks or stays silent past the data time-out.
  std::size_t Read(void* destination, std::size_t size);
  // Reads to the end, calling onLine for every line (CR LF removed). Lines
  // longer than kMaxListingLine are skipped. Returns the bytes after the last
  // line feed (a last line without one), for the caller to judge.
  std::string ReadLines(const std::function<void(std::string_view)>& onLine);

  // Waits for the first data (or the end of it) without consuming it.
  void Prefetch() {
    if (pos_ == size_) Fill();
  }
  bool atEnd() const { return end_; }
  void Abort() { socket_.Abort(); }
  void Close() { socket_.Close(); }

 private:
  bool Fill();

  Socket socket_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t size_ = 0;
  bool end_ = false;
};

}  // namespace platform::ftp

// The FTP data connection: passive-mode opening and buffered reading.
//
// Passive mode asks EPSV first and falls back to PASV (remembering a refused
// EPSV for the rest of the connection). The data connection always goes to
// the control connection's peer: the address a PASV reply names is ignored,
// so a server (or someone in between) cannot point the client at another
// host, and servers behind NAT that announce private addresses still work.
//
// On a secured control connection every data connection carries TLS too,
// offering to resume the control connection's session (servers such as
// vsftpd demand it); its handshake runs with the first receive or send,
// under the transfer's pace rules.
//
// One thread uses a reader at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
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
// The two steps of OpenPassive, for a caller that sends its command between
// them (the command and the connect then share one round trip): the port
// the server listens on, and the connection to it.
int PassivePort(ControlConnection& control);
Socket ConnectPassive(const ControlConnection& control, int port);

// Parses "229 ... (|||port|)" and "227 ... (h1,h2,h3,h4,p1,p2)"; 0 when the
// text holds no valid port.
int ParseEpsvPort(std::string_view text);
int ParsePasvPort(std::string_view text);

// The pace rules of one data transfer, from the layer's time limits: no
// silence longer than Timeouts::dataMs, and at least minRateBytes per second
// over every whole window of rateWindowMs. One thread uses a pace at a time.
class TransferPace {
 public:
  TransferPace();
  // How long the next wait for the socket may last.
  int NextWaitMs() const;
  // Records the bytes a wait moved (nullopt: the wait timed out). Throws
  // FtpError(ERROR_INTERNET_TIMEOUT) once either rule is broken.
  void Record(std::optional<std::size_t> bytes);

 private:
  using Clock = std::chrono::steady_clock;
  int silenceMs_;
  std::uint64_t windowMinimum_;  // bytes a whole window must move
  Clock::duration window_;
  Clock::time_point lastProgress_;
  Clock::time_point windowStart_;
  std::uint64_t windowBytes_ = 0;
};

// Sends all of data on a data connection under the pace rules.
void SendPaced(Socket& socket, const char* data, std::size_t size, TransferPace& pace);

constexpr std::size_t kMaxListingLine = 8192;

class DataReader {
 public:
  explicit DataReader(Socket socket);

  // Watches the transfer's control connection while data flows (nullptr:
  // the final reply is in already). Once the final reply has come, the data
  // must end within Timeouts::afterFinalMs; data that keeps coming fails the
  // transfer (ERROR_HTTP_INVALID_SERVER_RESPONSE). The caller judges the
  // final reply (finalReply()) once the data has ended.
  void WatchControl(ControlConnection* control);
  // The final reply, once the reader has seen it.
  const std::optional<Reply>& finalReply() const { return final_; }

  // Up to size bytes; 0 at the end of the data. Large socket reads fill an
  // internal buffer, so many small calls stay cheap. Throws FtpError when the
  // connection breaks or stays silent past the data time-out.
  std::size_t Read(void* destination, std::size_t size);
  // Reads to the end, calling onLine for every line (CR LF removed). A line
  // longer than kMaxListingLine fails the listing
  // (ERROR_HTTP_INVALID_SERVER_RESPONSE). Returns the bytes after the last
  // line feed (a last line without one), for the caller to judge.
  // keepCr: a carriage return before the line feed stays in the line.
  std::string ReadLines(const std::function<void(std::string_view)>& onLine, bool keepCr = false);

  // Waits for the first data (or the end of it) without consuming it.
  void Prefetch() {
    if (pos_ == size_) Fill();
  }
  bool atEnd() const { return end_; }
  void Abort() { socket_.Abort(); }
  void Close() { socket_.Close(); }

 private:
  bool Fill();
  // Receives into destination under the pace rules; 0 at the end.
  std::size_t Receive(void* destination, std::size_t size);

  void StartAfterFinal();

  Socket socket_;
  TransferPace pace_;
  ControlConnection* control_ = nullptr;
  std::optional<Reply> final_;
  bool finalIn_ = false;  // the final reply has come (seen here or before)
  DWORD controlError_ = 0;  // the control connection failed while data flowed
  std::chrono::steady_clock::time_point afterFinalDeadline_{};
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t size_ = 0;
  bool end_ = false;
};

}  // namespace platform::ftp

// A TCP socket with time-outs on every wait, for the FTP client's control
// and data connections. The descriptor is non-blocking; each call waits with
// poll() for at most the given time. Failures throw FtpError with a WinINet
// code: ERROR_INTERNET_NAME_NOT_RESOLVED, ERROR_INTERNET_CANNOT_CONNECT,
// ERROR_INTERNET_TIMEOUT, ERROR_INTERNET_CONNECTION_RESET,
// ERROR_INTERNET_CONNECTION_ABORTED. One thread uses a socket at a time.
//
// A socket may carry TLS (ftp_tls.h): once StartTls or PrepareTls has run,
// every receive and send below goes through the TLS records under the same
// time limits, and the FTP code above reads and writes as before. A TLS
// socket's Close sends close_notify first (bounded by Timeouts::abortMs);
// Abort does not. A receive returns 0 at the end of the stream whether or
// not the server sent close_notify: the transfer's final reply decides
// whether such an end is the end of the data.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/wininet/ftp_tls.h"

namespace platform::ftp {

class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Resolves host (a name, an IPv4 or IPv6 literal, brackets allowed) and
  // connects to the first address that answers within timeoutMs overall.
  static Socket ConnectHost(const std::string& host, std::uint16_t port, int timeoutMs);
  // Connects to a given address (the data connection).
  static Socket ConnectAddress(const sockaddr_storage& address, socklen_t length,
                               int timeoutMs);

  bool valid() const { return fd_ >= 0; }

  // Runs the TLS client handshake now and verifies the server, all within
  // timeoutMs (ERROR_INTERNET_TIMEOUT past it), or throws the TLS failure.
  void StartTls(std::shared_ptr<const TlsContext> context, int timeoutMs);
  // TLS that starts with the first receive or send (a data connection,
  // whose server may wait for the command before its handshake), offering
  // to resume the session of control (a TLS socket).
  void PrepareTls(const Socket& control);
  bool secure() const { return tls_ != nullptr; }

  // Receives up to size bytes; 0 means the peer closed its side.
  std::size_t Receive(void* buffer, std::size_t size, int timeoutMs);
  // The same, but nullopt when nothing came within timeoutMs.
  std::optional<std::size_t> ReceiveWithin(void* buffer, std::size_t size, int timeoutMs);
  // Sends what the socket takes within timeoutMs (nullopt: nothing).
  std::optional<std::size_t> SendWithin(const void* data, std::size_t size, int timeoutMs);
  // Without waiting: the bytes already received (> 0), 0 when the peer has
  // closed its side, -1 when nothing is there.
  long ReceiveNow(void* buffer, std::size_t size);
  void SendAll(const void* data, std::size_t size, int timeoutMs);
  // The orderly end of an upload: close_notify (TLS) and the end of our
  // sending side, then whatever the server still sends is read and dropped
  // until it closes its side. Only then may the socket be closed: closing
  // with unread bytes (a TLS session ticket, the server's close_notify) makes
  // the kernel reset the connection and drop what the server has not read
  // yet, which a server may take for the end of the file. False when the
  // server took no byte or closed nothing for silenceMs; the socket is then
  // left to Abort.
  bool FinishSending(int silenceMs);
  // Closes with a reset, so the peer notices an aborted transfer at once.
  void Abort();
  void Close();

  // The peer's address (the data connection goes to the same host).
  const sockaddr_storage& peer() const { return peer_; }
  socklen_t peerLength() const { return peerLength_; }

 private:
  explicit Socket(int fd) : fd_(fd) {}
  using TimePoint = std::chrono::steady_clock::time_point;
  // Completes the TLS handshake by the deadline; false when it did not.
  bool Handshake(TimePoint deadline);
  // One TLS wait: false when the deadline passed.
  bool WaitTls(bool wantWrite, TimePoint deadline);
  std::optional<std::size_t> ReceiveTls(void* buffer, std::size_t size, TimePoint deadline);
  std::optional<std::size_t> SendTls(const void* data, std::size_t size, TimePoint deadline);

  int fd_ = -1;
  std::unique_ptr<TlsChannel> tls_;
  std::shared_ptr<const TlsContext> tlsContext_;
  sockaddr_storage peer_{};
  socklen_t peerLength_ = 0;
};

}  // namespace platform::ftp

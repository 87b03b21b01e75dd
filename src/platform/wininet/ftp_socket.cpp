/*
 * Gives a non-blocking TCP descriptor, optionally carrying a TLS channel, blocking-style receive
 * and send with millisecond deadlines. Each operation tries the non-blocking call first, then
 * polls until the deadline when the call or a TLS step must wait. Errors become FtpError with a
 * WinINet code, and silence past the deadline becomes std::nullopt or ERROR_INTERNET_TIMEOUT
 * depending on the method. Timeouts live in process-wide atomics. A socket is opened by
 * ConnectHost or ConnectAddress, given TLS by StartTls or by PrepareTls from the control socket,
 * and ended by FinishSending, Close or Abort.
 */
#include "platform/wininet/ftp_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "platform/wininet/ftp_error.h"
#include "platform/wininet/ftp_timeouts.h"
#include "platform/wininet/wininet.h"

namespace platform::ftp {

namespace {

// Process-wide timeouts, starting at Timeouts' defaults; each field is its own atomic, loaded or
// stored one at a time by CurrentTimeouts and SetTimeouts.
std::atomic<int> gConnectMs{Timeouts{}.connectMs};
std::atomic<int> gReplyMs{Timeouts{}.replyMs};
std::atomic<int> gDataMs{Timeouts{}.dataMs};
std::atomic<int> gReplyDeadlineMs{Timeouts{}.replyDeadlineMs};
std::atomic<int> gMinRateBytes{Timeouts{}.minRateBytes};
std::atomic<int> gRateWindowMs{Timeouts{}.rateWindowMs};
std::atomic<int> gAbortMs{Timeouts{}.abortMs};
std::atomic<int> gAfterFinalMs{Timeouts{}.afterFinalMs};

using Clock = std::chrono::steady_clock;

// Clamps a passed deadline to 0, so poll returns at once instead of receiving a negative,
// unbounded wait.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for events on fd until the deadline. Returns false on time-out.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The remaining time is recomputed on every pass, so an EINTR retry does not extend the
    // deadline.
    int n = ::poll(&p, 1, RemainingMs(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the following call report the error
  }
}

// Reset and broken pipe map to a connection reset, a TCP time-out to ERROR_INTERNET_TIMEOUT, and
// every other errno to an abort.
DWORD CodeForErrno(int err) {
  switch (err) {
    case ECONNRESET:
    case EPIPE: return ERROR_INTERNET_CONNECTION_RESET;
    case ETIMEDOUT: return ERROR_INTERNET_TIMEOUT;
    default: return ERROR_INTERNET_CONNECTION_ABORTED;
  }
}

// keepReset: a connection the peer accepted and reset before we looked
// (ECONNRESET; a refusal is ECONNREFUSED) is handed back as connected. A
// data connection's command may go out before the connect completes, and a
// server may send its data and cut the connection before this thread runs
// again: what it sent is still to be read, and the transfer's final reply
// judges the rest.
int TryConnect(const sockaddr* address, socklen_t length, Clock::time_point deadline,
               int* error, bool keepReset = false) {
  // The caller owns the returned descriptor; each failure path closes it and returns -1 with the
  // cause in *error.
  int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  // A non-blocking connect normally reports EINPROGRESS. Writability then marks completion, and
  // SO_ERROR holds the result, 0 on success.
  if (::connect(fd, address, length) != 0) {
    if (errno != EINPROGRESS) {
      *error = errno;
      ::close(fd);
      return -1;
    }
    if (!WaitFor(fd, POLLOUT, deadline)) {
      *error = ETIMEDOUT;
      ::close(fd);
      return -1;
    }
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
    if (soError != 0 && !(keepReset && soError == ECONNRESET)) {
      *error = soError;
      ::close(fd);
      return -1;
    }
  }
  // Nagle's algorithm is turned off so short commands go out at once; a failure to set it is
  // ignored.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

Timeouts CurrentTimeouts() {
  Timeouts t;
  t.connectMs = gConnectMs.load();
  t.replyMs = gReplyMs.load();
  t.dataMs = gDataMs.load();
  t.replyDeadlineMs = gReplyDeadlineMs.load();
  t.minRateBytes = gMinRateBytes.load();
  t.rateWindowMs = gRateWindowMs.load();
  t.abortMs = gAbortMs.load();
  t.afterFinalMs = gAfterFinalMs.load();
  return t;
}

void SetTimeouts(const Timeouts& timeouts) {
  gConnectMs = timeouts.connectMs;
  gReplyMs = timeouts.replyMs;
  gDataMs = timeouts.dataMs;
  gReplyDeadlineMs = timeouts.replyDeadlineMs;
  gMinRateBytes = timeouts.minRateBytes;
  gRateWindowMs = timeouts.rateWindowMs;
  gAbortMs = timeouts.abortMs;
  gAfterFinalMs = timeouts.afterFinalMs;
}

void SetTimeoutsForTesting(const Timeouts& timeouts) { SetTimeouts(timeouts); }

void ResetTimeoutsForTesting() { SetTimeoutsForTesting(Timeouts{}); }

Socket::~Socket() { Close(); }

// The moved-from socket keeps fd_ -1 and empty TLS members, so its destructor's Close does
// nothing.
Socket::Socket(Socket&& other) noexcept
    : fd_(other.fd_),
      tls_(std::move(other.tls_)),
      tlsContext_(std::move(other.tlsContext_)),
      peer_(other.peer_),
      peerLength_(other.peerLength_) {
  other.fd_ = -1;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Self-move does nothing; otherwise this socket's own connection is closed first, with
  // close_notify when it has a TLS channel.
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    tls_ = std::move(other.tls_);
    tlsContext_ = std::move(other.tlsContext_);
    peer_ = other.peer_;
    peerLength_ = other.peerLength_;
    other.fd_ = -1;
  }
  return *this;
}

Socket Socket::ConnectHost(const std::string& hostIn, std::uint16_t port, int timeoutMs) {
  std::string host = hostIn;
  // "[::1]" becomes "::1", so a bracketed IPv6 literal reaches getaddrinfo in the form it accepts.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0 && rc != EAI_SYSTEM) {
    // AI_ADDRCONFIG hides loopback-only families on hosts without a routable
    // address of that family; try once more without it.
    hints.ai_flags = 0;
    rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  }
  if (rc != 0 || list == nullptr) {
    throw FtpError(ERROR_INTERNET_NAME_NOT_RESOLVED, "cannot resolve the server name");
  }
  // One deadline covers every address: a slow first address leaves less time for the next, and the
  // loop stops once no time is left.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int lastError = ECONNREFUSED;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = TryConnect(ai->ai_addr, ai->ai_addrlen, deadline, &lastError);
    if (fd >= 0) {
      Socket s(fd);
      // peer_ records the address actually connected to, copied with that address's own length.
      std::memcpy(&s.peer_, ai->ai_addr, ai->ai_addrlen);
      s.peerLength_ = ai->ai_addrlen;
      ::freeaddrinfo(list);
      return s;
    }
    if (RemainingMs(deadline) == 0) break;
  }
  ::freeaddrinfo(list);
  // lastError is overwritten by each failed attempt, so only a time-out on the last address tried
  // gives ERROR_INTERNET_TIMEOUT.
  if (lastError == ETIMEDOUT) {
    throw FtpError(ERROR_INTERNET_TIMEOUT, "connecting to the server timed out");
  }
  throw FtpError(ERROR_INTERNET_CANNOT_CONNECT, "cannot connect to the server");
}

Socket Socket::ConnectAddress(const sockaddr_storage& address, socklen_t length,
                              int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int error = 0;
  // keepReset is true here: a data connection reset right after the server accepted it is still
  // returned, so data it already sent can be read.
  int fd = TryConnect(reinterpret_cast<const sockaddr*>(&address), length, deadline, &error, true);
  if (fd < 0) {
    if (error == ETIMEDOUT) {
      throw FtpError(ERROR_INTERNET_TIMEOUT, "data connection timed out");
    }
    throw FtpError(ERROR_INTERNET_CANNOT_CONNECT, "cannot open the data connection");
  }
  Socket s(fd);
  s.peer_ = address;
  s.peerLength_ = length;
  return s;
}

std::size_t Socket::Receive(void* buffer, std::size_t size, int timeoutMs) {
  // A return of 0 means the peer closed; only silence past the deadline throws.
  std::optional<std::size_t> n = ReceiveWithin(buffer, size, timeoutMs);
  if (!n) throw FtpError(ERROR_INTERNET_TIMEOUT, "the server did not answer in time");
  return *n;
}

// Tries recv before waiting, so buffered data returns without a poll; the deadline is fixed at
// entry and not renewed.
std::optional<std::size_t> Socket::ReceiveWithin(void* buffer, std::size_t size, int timeoutMs) {
  if (fd_ < 0) throw FtpError(ERROR_INTERNET_CONNECTION_ABORTED, "connection closed");
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (tls_) return ReceiveTls(buffer, size, deadline);
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      throw FtpError(CodeForErrno(errno), "connection broken");
    }
    if (!WaitFor(fd_, POLLIN, deadline)) return std::nullopt;
  }
}

std::optional<std::size_t> Socket::SendWithin(const void* data, std::size_t size, int timeoutMs) {
  if (fd_ < 0) throw FtpError(ERROR_INTERNET_CONNECTION_ABORTED, "connection closed");
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (tls_) return SendTls(data, size, deadline);
  for (;;) {
    // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE. The count may be
    // partial; SendAll loops over it.
    ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      throw FtpError(CodeForErrno(errno), "connection broken");
    }
    if (!WaitFor(fd_, POLLOUT, deadline)) return std::nullopt;
  }
}

// Never waits: -1 means nothing is readable right now and 0 means the peer closed. With TLS, a
// deadline of the current moment gives the channel a single try.
long Socket::ReceiveNow(void* buffer, std::size_t size) {
  if (fd_ < 0) throw FtpError(ERROR_INTERNET_CONNECTION_ABORTED, "connection closed");
  if (tls_) {
    std::optional<std::size_t> n = ReceiveTls(buffer, size, Clock::now());
    return n ? static_cast<long>(*n) : -1;
  }
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    throw FtpError(CodeForErrno(errno), "connection broken");
  }
}

void Socket::SendAll(const void* data, std::size_t size, int timeoutMs) {
  if (fd_ < 0) throw FtpError(ERROR_INTERNET_CONNECTION_ABORTED, "connection closed");
  const char* p = static_cast<const char*>(data);
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // With tls_ set, this loop sends everything and leaves size at 0, so the plain loop below does
  // not run. Each piece sent restarts the deadline, as in the plain loop.
  while (tls_ && size > 0) {
    std::optional<std::size_t> n = SendTls(p, size, deadline);
    if (!n) throw FtpError(ERROR_INTERNET_TIMEOUT, "the server did not take data in time");
    p += *n;
    size -= *n;
    deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  }
  while (size > 0) {
    ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      size -= static_cast<std::size_t>(n);
      // Progress restarts the clock: the limit is on silence, not on size.
      deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
      continue;
    }
    // A send of zero bytes falls through to the wait, just as EAGAIN does.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      throw FtpError(CodeForErrno(errno), "connection broken");
    }
    if (!WaitFor(fd_, POLLOUT, deadline)) {
      throw FtpError(ERROR_INTERNET_TIMEOUT, "the server did not take data in time");
    }
  }
}

// Returns true once the peer closes or resets its side after our half-close. It returns false on a
// closed socket, a failed TLS handshake or close_notify, or silence past silenceMs. The caller
// still reads the transfer's final reply.
bool Socket::FinishSending(int silenceMs) {
  if (fd_ < 0) return false;
  const auto silence = std::chrono::milliseconds(silenceMs);
  if (tls_) {
    // The alert waits behind the data still in the socket's buffer, which
    // the server takes at its own pace.
    const auto deadline = Clock::now() + silence;
    // An empty file still needs the session the server waits for.
    if (!tls_->handshakeDone() && !Handshake(deadline)) return false;
    for (TlsChannel::Step step = tls_->Bye(); !step.done; step = tls_->Bye()) {
      if (!WaitTls(step.wantWrite, deadline)) return false;
    }
  }
  // The half-close marks the end of an upload while the receive side stays open to drain until the
  // server closes.
  if (::shutdown(fd_, SHUT_WR) != 0) return false;
  char sink[4096];
  for (;;) {
    std::optional<std::size_t> n;
    try {
      // silenceMs applies to each read, so a server that keeps sending can hold this loop longer
      // than silenceMs in total.
      n = ReceiveWithin(sink, sizeof sink, silenceMs);
    } catch (const FtpError&) {
      // A reset after our end: the server has decided, its reply tells.
      return true;
    }
    if (!n) return false;
    if (*n == 0) return true;
  }
}

void Socket::Abort() {
  if (fd_ < 0) return;
  tls_.reset();  // no close_notify: the peer is to see a broken transfer
  // A zero linger time makes close discard unsent data and send a reset instead of a normal FIN.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

void Socket::Close() {
  // Close can be called repeatedly: fd_ is -1 afterwards, and tlsContext_ is dropped even when no
  // descriptor was open.
  if (fd_ >= 0) {
    if (tls_) {
      // close_notify, so the server can tell the end of an upload from a
      // cut; a peer that takes nothing more holds us at most abortMs.
      try {
        const auto deadline =
            Clock::now() + std::chrono::milliseconds(CurrentTimeouts().abortMs);
        for (TlsChannel::Step step = tls_->Bye(); !step.done; step = tls_->Bye()) {
          if (!WaitTls(step.wantWrite, deadline)) break;
        }
      } catch (const FtpError&) {
      }
      tls_.reset();
    }
    ::close(fd_);
    fd_ = -1;
  }
  tlsContext_.reset();
}

void Socket::StartTls(std::shared_ptr<const TlsContext> context, int timeoutMs) {
  if (fd_ < 0) throw FtpError(ERROR_INTERNET_CONNECTION_ABORTED, "connection closed");
  // The control channel starts without session data, and tls_ is set before the handshake so that
  // Handshake can drive it.
  tls_ = std::make_unique<TlsChannel>(fd_, context, std::vector<unsigned char>{});
  tlsContext_ = std::move(context);
  if (!Handshake(Clock::now() + std::chrono::milliseconds(timeoutMs))) {
    throw FtpError(ERROR_INTERNET_TIMEOUT, "the TLS handshake did not complete in time");
  }
}

void Socket::PrepareTls(const Socket& control) {
  if (fd_ < 0) throw FtpError(ERROR_INTERNET_CONNECTION_ABORTED, "connection closed");
  if (!control.tls_ || !control.tlsContext_) {
    throw FtpError(ERROR_INTERNET_SECURITY_CHANNEL_ERROR, "the control connection has no TLS");
  }
  std::vector<unsigned char> resume;
  // When TlsSessionReuse() is true, the control channel's SessionData goes to the new channel. No
  // handshake runs here; the first receive, send or FinishSending performs it.
  if (TlsSessionReuse()) resume = control.tls_->SessionData();
  tls_ = std::make_unique<TlsChannel>(fd_, control.tlsContext_, resume);
  tlsContext_ = control.tlsContext_;
}

bool Socket::WaitTls(bool wantWrite, TimePoint deadline) {
  return WaitFor(fd_, wantWrite ? POLLOUT : POLLIN, deadline);
}

// Runs the TLS handshake step by step, polling for whichever direction the last step asked for;
// false means the deadline came first.
bool Socket::Handshake(TimePoint deadline) {
  for (TlsChannel::Step step = tls_->Handshake(); !step.done; step = tls_->Handshake()) {
    if (!WaitTls(step.wantWrite, deadline)) return false;
  }
  return true;
}

std::optional<std::size_t> Socket::ReceiveTls(void* buffer, std::size_t size,
                                              TimePoint deadline) {
  // A channel set up by PrepareTls finishes its handshake here on first use, within the same
  // deadline.
  if (!tls_->handshakeDone() && !Handshake(deadline)) return std::nullopt;
  for (;;) {
    bool wantWrite = false;
    // Receive reports through wantWrite whether it is blocked on writing or on reading, and the
    // wait follows that.
    std::optional<std::size_t> n = tls_->Receive(buffer, size, &wantWrite);
    if (n) return n;
    // The deadline is checked before waiting, so a deadline of now, as ReceiveNow passes, gives a
    // single try.
    if (Clock::now() >= deadline || !WaitTls(wantWrite, deadline)) return std::nullopt;
  }
}

std::optional<std::size_t> Socket::SendTls(const void* data, std::size_t size,
                                           TimePoint deadline) {
  if (!tls_->handshakeDone() && !Handshake(deadline)) return std::nullopt;
  for (;;) {
    // wantWrite starts true, so a Send that leaves it untouched waits for writability.
    bool wantWrite = true;
    std::optional<std::size_t> n = tls_->Send(data, size, &wantWrite);
    if (n) return n;
    if (!WaitTls(wantWrite, deadline)) return std::nullopt;
  }
}

}  // namespace platform::ftp

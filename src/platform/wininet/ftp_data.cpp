/*
 * Opens passive data connections and moves data on them under pace rules. PassivePort asks EPSV or
 * PASV on the control connection and keeps only the port; ConnectToPeerPort puts that port into
 * the control socket's peer address, so data always goes to the same host. TransferPace judges
 * every socket wait by silence and per-window byte count, and both SendPaced and
 * DataReader::Receive feed it. DataReader buffers reads and, while data flows, polls the control
 * connection for the transfer's final reply; after that reply the data must end within
 * afterFinalMs.
 */
#include "platform/wininet/ftp_data.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "platform/wininet/ftp_error.h"
#include "platform/wininet/ftp_timeouts.h"
#include "platform/wininet/wininet.h"

namespace platform::ftp {

namespace {

// Read requests of at least this size bypass the buffer.
constexpr std::size_t kBufferSize = 256 * 1024;

Socket ConnectToPeerPort(const ControlConnection& control, int port) {
  // A copy of the control connection's peer; only the port is changed.
  sockaddr_storage address = control.socket().peer();
  socklen_t length = control.socket().peerLength();
  if (address.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(static_cast<std::uint16_t>(port));
  } else if (address.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&address)->sin6_port =
        htons(static_cast<std::uint16_t>(port));
  } else {
    throw FtpError(ERROR_INTERNET_CANNOT_CONNECT, "unknown address family");
  }
  Socket socket = Socket::ConnectAddress(address, length, CurrentTimeouts().connectMs);
  // Protected like the control connection; its handshake runs with the
  // first data.
  if (control.socket().secure()) socket.PrepareTls(control.socket());
  return socket;
}

std::string Joined(const Reply& reply) {
  std::string text;
  // Lines are joined without separators; the port parsers search the whole text.
  for (const std::string& line : reply.lines) text += line;
  return text;
}

}  // namespace

int ParseEpsvPort(std::string_view text) {
  // "229 Entering Extended Passive Mode (|||6446|)": the delimiter is '|', digits give 6446, and
  // the '|' after them closes it.
  auto open = text.find('(');
  // open + 4 must lie inside the text, so the three delimiters and one more character can be read.
  if (open == std::string_view::npos || open + 4 >= text.size()) return 0;
  // "(<d><d><d>port<d>)", the delimiter is any printable character.
  char d = text[open + 1];
  if (text[open + 2] != d || text[open + 3] != d) return 0;
  std::size_t i = open + 4;
  long port = 0;
  std::size_t digits = 0;
  // At most six digits keep port inside a long; a seventh digit then fails the closing-delimiter
  // check.
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 6) {
    port = port * 10 + (text[i] - '0');
    ++i;
    ++digits;
  }
  if (digits == 0 || i >= text.size() || text[i] != d) return 0;
  return (port > 0 && port <= 65535) ? static_cast<int>(port) : 0;
}

int ParsePasvPort(std::string_view text) {
  // Six numbers separated by commas; the first digit after the reply code
  // starts them (some servers omit the parentheses).
  std::size_t i = text.size() > 3 ? 3 : text.size();
  while (i < text.size() && !(text[i] >= '0' && text[i] <= '9')) ++i;
  long numbers[6];
  for (int n = 0; n < 6; ++n) {
    long value = 0;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      value = value * 10 + (text[i] - '0');
      ++i;
      ++digits;
    }
    // More than four digits stops the read and fails at the comma test; a value over 255 fails
    // here.
    if (digits == 0 || value > 255) return 0;
    numbers[n] = value;
    if (n < 5) {
      if (i >= text.size() || text[i] != ',') return 0;
      ++i;
    }
  }
  long port = numbers[4] * 256 + numbers[5];
  return port > 0 ? static_cast<int>(port) : 0;
}

int PassivePort(ControlConnection& control) {
  // Once EPSV is refused, later transfers on this connection go straight to PASV.
  if (!control.epsvRefused()) {
    Reply reply = control.Command("EPSV");
    if (reply.code == 229) {
      int port = ParseEpsvPort(Joined(reply));
      // An unreadable 229 fails at once; PASV is tried only after a non-229 reply.
      if (port == 0) {
        throw FtpError(ERROR_FTP_NO_PASSIVE_MODE, "unreadable passive-mode reply");
      }
      return port;
    }
    control.SetEpsvRefused();
  }
  Reply reply = control.Command("PASV");
  int port = reply.code == 227 ? ParsePasvPort(Joined(reply)) : 0;
  if (port == 0) throw FtpError(ERROR_FTP_NO_PASSIVE_MODE, "the server offers no passive mode");
  return port;
}

Socket ConnectPassive(const ControlConnection& control, int port) {
  return ConnectToPeerPort(control, port);
}

Socket OpenPassive(ControlConnection& control) {
  return ConnectPassive(control, PassivePort(control));
}

TransferPace::TransferPace() {
  const Timeouts t = CurrentTimeouts();
  silenceMs_ = t.dataMs;
  const int windowMs = t.rateWindowMs > 0 ? t.rateWindowMs : 0;
  window_ = std::chrono::milliseconds(windowMs);
  // minRateBytes 1000 with a 10000 ms window gives 10000 bytes per window; when either is not
  // positive the minimum is 0 and the rate rule is off.
  windowMinimum_ = t.minRateBytes > 0 && windowMs > 0
                       ? static_cast<std::uint64_t>(t.minRateBytes) * windowMs / 1000
                       : 0;
  lastProgress_ = windowStart_ = Clock::now();
}

int TransferPace::NextWaitMs() const {
  const Clock::time_point now = Clock::now();
  auto until = lastProgress_ + std::chrono::milliseconds(silenceMs_);
  // The wait ends at the silence limit or the window's end, whichever is sooner, so Record judges
  // each window on time even when no data comes.
  if (windowMinimum_ > 0) until = std::min(until, windowStart_ + window_);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
  // At least 1 ms: a wait of 0 would spin until Record sees the window end.
  return ms < 1 ? 1 : static_cast<int>(ms);
}

void TransferPace::Record(std::optional<std::size_t> bytes) {
  // A 0-byte result is the end of the stream and changes no counter.
  if (bytes && *bytes == 0) return;  // the end of the data: nothing to judge
  const Clock::time_point now = Clock::now();
  if (bytes) {
    lastProgress_ = now;
    windowBytes_ += *bytes;
  } else if (now - lastProgress_ >= std::chrono::milliseconds(silenceMs_)) {
    throw FtpError(ERROR_INTERNET_TIMEOUT, "the data connection went silent");
  }
  // A window is judged only once whole: with a 10000-byte minimum, 6000 bytes in it fails the
  // transfer; otherwise a new window starts now.
  if (windowMinimum_ > 0 && now - windowStart_ >= window_) {
    if (windowBytes_ < windowMinimum_) {
      throw FtpError(ERROR_INTERNET_TIMEOUT, "the data transfer stalled");
    }
    windowStart_ = now;
    windowBytes_ = 0;
  }
}

void SendPaced(Socket& socket, const char* data, std::size_t size, TransferPace& pace) {
  while (size > 0) {
    // A timed-out wait (nullopt) just loops with a fresh wait; Record throws once a pace rule is
    // broken.
    std::optional<std::size_t> sent = socket.SendWithin(data, size, pace.NextWaitMs());
    pace.Record(sent);
    if (sent) {
      data += *sent;
      size -= *sent;
    }
  }
}

DataReader::DataReader(Socket socket) : socket_(std::move(socket)), buffer_(kBufferSize) {}

void DataReader::WatchControl(ControlConnection* control) {
  control_ = control;
  // With no control connection to watch, the after-final limit starts now.
  if (control_ == nullptr) StartAfterFinal();
}

void DataReader::StartAfterFinal() {
  finalIn_ = true;
  afterFinalDeadline_ = DeadlineIn(CurrentTimeouts().afterFinalMs);
}

std::size_t DataReader::Receive(void* destination, std::size_t size) {
  for (;;) {
    // Polled before every receive until the final reply is seen.
    if (control_ != nullptr && !final_) {
      // A failure reply too lets the data already on its way come in: a
      // broken listing keeps the entries sent before the break.
      try {
        final_ = control_->PollFinalReply();
      } catch (const FtpError& e) {
        // The control connection is gone: the data already sent still comes
        // in, then the transfer fails with the control connection's fault.
        controlError_ = e.code();
        // No more polls; the stored error decides the transfer once the data ends or the time runs
        // out.
        control_ = nullptr;
        StartAfterFinal();
      }
      if (final_) StartAfterFinal();
    }
    int waitMs = pace_.NextWaitMs();
    if (finalIn_) {
      // The server has said its last word: what is still on the way may
      // come in, but no stream without end.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            afterFinalDeadline_ - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) {
        // Judged in order: a lost control connection, then a failed final reply, else data
        // outlasting a successful one.
        if (controlError_ != 0) throw FtpError(controlError_, "the control connection was lost");
        if (final_ && final_->kind() != 2) {
          throw FtpError(ERROR_INTERNET_EXTENDED_ERROR, "the server reports a failed transfer");
        }
        throw FtpError(ERROR_HTTP_INVALID_SERVER_RESPONSE,
                       "data kept coming after the transfer's final reply");
      }
      waitMs = static_cast<int>(std::min<long long>(waitMs, left));
    }
    std::optional<std::size_t> n = socket_.ReceiveWithin(destination, size, waitMs);
    pace_.Record(n);
    // Even a clean end of the data fails the transfer once the control connection was lost.
    if (n && *n == 0 && controlError_ != 0) {
      throw FtpError(controlError_, "the control connection was lost");
    }
    // A timed-out wait loops; the pace and after-final checks bound it.
    if (n) return *n;
  }
}

bool DataReader::Fill() {
  // The end is sticky: no receive follows it.
  if (end_) return false;
  pos_ = 0;
  size_ = Receive(buffer_.data(), buffer_.size());
  if (size_ == 0) end_ = true;
  return size_ > 0;
}

std::size_t DataReader::Read(void* destination, std::size_t size) {
  if (size == 0) return 0;
  if (pos_ == size_) {
    // A large request bypasses the buffer.
    if (size >= buffer_.size() && !end_) {
      std::size_t n = Receive(destination, size);
      if (n == 0) end_ = true;
      return n;
    }
    if (!Fill()) return 0;
  }
  std::size_t n = std::min(size, size_ - pos_);
  std::memcpy(destination, buffer_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::string DataReader::ReadLines(const std::function<void(std::string_view)>& onLine,
                                  bool keepCr) {
  std::string partial;
  auto tooLong = [] {
    return FtpError(ERROR_HTTP_INVALID_SERVER_RESPONSE, "a listing line is too long");
  };
  for (;;) {
    if (pos_ == size_ && !Fill()) break;
    const char* begin = buffer_.data() + pos_;
    const char* end = buffer_.data() + size_;
    // The line feed is searched only in the unread part of the buffer.
    const char* lf = static_cast<const char*>(std::memchr(begin, '\n', end - begin));
    if (lf == nullptr) {
      // The + 1 leaves room for a CR before the line feed; a longer partial line fails before more
      // is read.
      if (partial.size() + static_cast<std::size_t>(end - begin) > kMaxListingLine + 1) {
        throw tooLong();
      }
      partial.append(begin, end);
      pos_ = size_;
      continue;
    }
    pos_ += static_cast<std::size_t>(lf - begin) + 1;
    std::string_view line;
    if (partial.empty()) {
      // With nothing carried over, the line points into the buffer and is not copied.
      line = std::string_view(begin, lf - begin);
    } else {
      partial.append(begin, lf);
      line = partial;
    }
    if (!keepCr && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // With keepCr the limit allows one more byte for the CR.
    if (line.size() > kMaxListingLine + (keepCr ? 1 : 0)) throw tooLong();
    onLine(line);
    partial.clear();
  }
  // The bytes after the last line feed are returned unless they exceed the limit.
  if (partial.size() > kMaxListingLine) throw tooLong();
  return partial;
}

}  // namespace platform::ftp

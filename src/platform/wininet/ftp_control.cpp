/*
 * Implements the FTP control connection: replies are parsed from buffer_, which holds socket
 * bytes, and each command is paired with its reply. Any protocol or socket fault sets broken_, so
 * later calls fail at once. A command passes through CheckLine (line-break rules), ExpectInStep
 * (nothing unasked is waiting) and Send, then ReadReply or ReadFinalReply, whose ReadLine refills
 * buffer_ through FillBuffer under one deadline. The blocking readers share buffer_ and pos_ with
 * the non-blocking TakeWaiting, ReplyBuffered and PollFinalReply; bytes before pos_ are already
 * consumed. Each parsed reply becomes the thread's last response.
 */
#include "platform/wininet/ftp_control.h"

#include <algorithm>
#include <chrono>

#include "platform/win32/errors.h"
#include "platform/wininet/ftp_error.h"
#include "platform/wininet/ftp_timeouts.h"
#include "platform/wininet/wininet.h"

namespace platform::ftp {

namespace {

// One per thread, so a reply read on one thread never shows as another thread's last response.
thread_local LastResponse tLastResponse;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "123 text", "123-text" or a bare "123".
bool ParseCode(std::string_view line, int* code, bool* more) {
  // "230-Welcome" gives code 230 with more true; "230 ok" and a bare "230" give more false.
  if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2])) {
    return false;
  }
  // A fourth character other than a blank or hyphen, as in "2300", is not a reply code.
  if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return false;
  *code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  *more = line.size() > 3 && line[3] == '-';
  // Codes below 100 or from 600 up are refused, so a parsed reply's kind() lies between 1 and 5.
  return *code >= 100 && *code < 600;
}

}  // namespace

Deadline DeadlineIn(int ms) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

const LastResponse& ThreadLastResponse() { return tLastResponse; }

void SetThreadLastResponse(DWORD code, std::string text) {
  tLastResponse.code = code;
  tLastResponse.text = std::move(text);
}

bool HasLineBreak(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
  // stop at the NUL.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void ControlConnection::Connect(const std::string& host, std::uint16_t port) {
  socket_ = Socket::ConnectHost(host, port, CurrentTimeouts().connectMs);
  // "120 ready in nnn minutes" may come before the greeting; the whole wait
  // is bounded by one reply deadline, so a server that only ever says
  // "later", or says it one byte at a time, cannot hold the caller.
  Reply greeting = ReadFinalReply();
  // Only a 2xx greeting is accepted; a 421 or other error becomes ERROR_INTERNET_CANNOT_CONNECT,
  // and the connection takes no further commands.
  if (greeting.kind() != 2) {
    broken_ = true;
    throw FtpError(ERROR_INTERNET_CANNOT_CONNECT, "the server refused the session");
  }
}

void ControlConnection::Secure(std::shared_ptr<const TlsContext> context) {
  Reply reply = Command("AUTH TLS");
  if (reply.code != 234) {
    broken_ = true;
    socket_.Close();
    throw FtpError(ERROR_FTP_TLS_NOT_OFFERED, "the server does not offer TLS");
  }
  // Two places are checked: bytes read in with the 234 reply sit past pos_, and bytes not yet read
  // are taken by TakeWaiting.
  if (pos_ < buffer_.size() || TakeWaiting() > 0) {
    broken_ = true;
    socket_.Abort();
    throw FtpError(ERROR_HTTP_INVALID_SERVER_RESPONSE,
                   "the server sent plain text after agreeing to TLS");
  }
  // The plain-text buffer is emptied, so no byte from before the handshake is parsed as a reply
  // afterwards.
  buffer_.clear();
  pos_ = 0;
  try {
    socket_.StartTls(std::move(context), CurrentTimeouts().connectMs);
  } catch (const FtpError&) {
    broken_ = true;
    socket_.Abort();
    throw;
  }
}

void ControlConnection::Login(const std::string& user, const std::string& password) {
  Reply reply = Command("USER " + user);
  // PASS is sent only when USER asks for it with 331; a 230 logs in without PASS, and a 530 fails.
  // A refused login does not break the connection.
  if (reply.code == 331) {
    reply = Command("PASS " + password);
  }
  if (reply.kind() != 2) {
    throw FtpError(ERROR_INTERNET_LOGIN_FAILURE, "the server refused the login");
  }
  loggedIn_ = true;
}

bool ControlConnection::TakesLineFeedInNames() {
  // Not cached before the login, so the probe runs once a login has succeeded.
  if (!loggedIn_) return false;
  if (lineFeedInNames_) return *lineFeedInNames_;
  ExpectInStep();
  if (broken_) throw FtpError(ERROR_FTP_DROPPED, "the connection to the server was lost");
  // A server that splits at LF sees "NOOP x", "NOOP" and "REST 0" and sends three replies, the
  // second NOOP's 200. A server that ends lines only at CR LF sees two commands, so the second
  // reply is REST's. The probe goes to the socket directly because Send would refuse its line
  // feed.
  static constexpr std::string_view kProbe = "NOOP x\nNOOP\r\nREST 0\r\n";
  try {
    socket_.SendAll(kProbe.data(), kProbe.size(), CurrentTimeouts().replyMs);
  } catch (const FtpError&) {
    broken_ = true;
    throw;
  }
  // This reply's code is not looked at.
  ReadFinalReply();  // the first NOOP, or the whole line
  const Reply second = ReadFinalReply();
  const bool splits = second.code == 200;
  if (splits) ReadFinalReply();  // REST's answer
  lineFeedInNames_ = !splits;
  return *lineFeedInNames_;
}

void ControlConnection::CheckLine(std::string_view line) {
  // CR and NUL are refused whatever the server does; only a line feed depends on it.
  if (line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
    throw FtpError(ERROR_INVALID_PARAMETER, "a name holds a line break");
  }
  // The probe runs only when a line actually holds a line feed.
  if (line.find('\n') != std::string_view::npos && !TakesLineFeedInNames()) {
    throw FtpError(ERROR_INVALID_PARAMETER, "a name holds a line feed the server would split at");
  }
}

void ControlConnection::Prepare() {
  if (socket_.secure()) {
    // Every data connection protected (RFC 4217: PBSZ first).
    if (Command("PBSZ 0").kind() != 2 || Command("PROT P").kind() != 2) {
      throw FtpError(ERROR_INTERNET_SECURITY_CHANNEL_ERROR,
                     "the server refuses protected data connections");
    }
  }
  Reply feat = Command("FEAT");
  if (feat.code == 211) {
    // Feature lines start with a blank; MLST support also covers MLSD.
    for (std::size_t i = 1; i + 1 < feat.lines.size(); ++i) {
      std::string word;
      for (char c : feat.lines[i]) {
        if (c == ' ' && word.empty()) continue;
        if (c == ' ' || c == ';') break;
        // ASCII upper-casing, so "mlsd" and "MLSD" both match.
        word.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
      }
      if (word == "MLST" || word == "MLSD") mlsd_ = true;
    }
  }
  // type_ starts at 0, so the first Prepare always sends TYPE I.
  SetType('I');
}

void ControlConnection::SetType(char type) {
  if (type_ == type) return;
  Reply reply = Command(std::string("TYPE ") + type);
  if (reply.kind() != 2) {
    throw FtpError(ERROR_INTERNET_EXTENDED_ERROR, "the server refused the transfer type");
  }
  // Updated only after a 2xx, so a refused TYPE keeps the old value and is asked again on the next
  // call.
  type_ = type;
}

void ControlConnection::Quit() {
  // Nothing is sent on a broken or closed connection.
  if (broken_ || !socket_.valid()) return;
  try {
    Send("QUIT");
    // A short wait: the answer changes nothing, the server may not send one.
    char c[512];
    // The answer is not parsed, so it never becomes the thread's last response; any error is
    // swallowed and Close still runs.
    socket_.Receive(c, sizeof c, std::min(CurrentTimeouts().replyMs, 2000));
  } catch (const FtpError&) {
  }
  socket_.Close();
}

void ControlConnection::Send(std::string_view line) {
  // Unlike CheckLine this never probes: an unknown answer (nullopt) is unequal to true, so a line
  // feed passes only after the probe found it taken.
  if (line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos ||
      (line.find('\n') != std::string_view::npos && lineFeedInNames_ != true)) {
    throw FtpError(ERROR_INVALID_PARAMETER, "a name holds a line break");
  }
  // The line is judged first, so a bad name reports ERROR_INVALID_PARAMETER even on a dropped
  // connection.
  if (broken_) throw FtpError(ERROR_FTP_DROPPED, "the connection to the server was lost");
  std::string data(line);
  data += "\r\n";
  try {
    socket_.SendAll(data.data(), data.size(), CurrentTimeouts().replyMs);
  } catch (const FtpError&) {
    // A failed send may leave the server mid-line, so the conversation cannot go on.
    broken_ = true;
    throw;
  }
}

long ControlConnection::TakeWaiting() {
  char chunk[16384];
  long n = 0;
  try {
    n = socket_.ReceiveNow(chunk, sizeof chunk);
  } catch (const FtpError&) {
    broken_ = true;
    socket_.Close();
    throw;
  }
  if (n > 0) {
    // Consumed bytes are dropped before appending, so buffer_ holds only unread data.
    if (pos_ > 0) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  return n;
}

void ControlConnection::ExpectInStep() {
  if (broken_) throw FtpError(ERROR_FTP_DROPPED, "the connection to the server was lost");
  // TakeWaiting runs only when nothing unread is buffered. A server that sends "226" twice leaves
  // the second in buffer_, and the next command breaks here instead of taking it as its own reply.
  const bool unasked = pos_ < buffer_.size() || TakeWaiting() > 0;
  if (unasked) {
    broken_ = true;
    socket_.Close();
    throw FtpError(ERROR_HTTP_INVALID_SERVER_RESPONSE,
                   "the server sent a reply that no command asked for");
  }
}

Reply ControlConnection::Command(std::string_view line) {
  // CheckLine may run the line-feed probe, with its own commands and replies, so it precedes this
  // command's step check.
  CheckLine(line);
  ExpectInStep();
  Send(line);
  return ReadFinalReply();
}

// No reply is read here; the caller must read it before the next command, whose ExpectInStep would
// otherwise find it waiting and break the connection.
void ControlConnection::SendTransfer(std::string_view line) {
  CheckLine(line);
  ExpectInStep();
  Send(line);
}

Reply ControlConnection::StartTransfer(std::string_view line) {
  CheckLine(line);
  ExpectInStep();
  Send(line);
  // The first reply is returned even when preliminary, unlike Command.
  return ReadReply();
}

Reply ControlConnection::ReadFinalReply() {
  // One deadline covers all preliminary replies: "125", "150" and the final "226" must all arrive
  // before it.
  const Deadline deadline = DeadlineIn(CurrentTimeouts().replyDeadlineMs);
  Reply reply = ReadReply(deadline);
  while (reply.kind() == 1) reply = ReadReply(deadline);
  return reply;
}

Reply ControlConnection::ReadReply() {
  return ReadReply(DeadlineIn(CurrentTimeouts().replyDeadlineMs));
}

bool ControlConnection::ReplyBuffered() const {
  // Scans from a copy of pos_ and consumes nothing; it follows ReadReply's rules, so
  // PollFinalReply calls ReadReply only when that cannot block.
  std::size_t at = pos_;
  int code = 0;
  bool more = true;
  for (std::size_t lines = 0; more; ++lines) {
    std::size_t lf = buffer_.find('\n', at);
    // An over-long line or reply counts as there: ReadReply refuses it.
    if (lf == std::string::npos) return buffer_.size() - at > kMaxReplyLine;
    if (lines >= kMaxReplyLines || lf - at > kMaxReplyLine) return true;
    std::string_view line(buffer_.data() + at, lf - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    int lineCode = 0;
    bool lineMore = false;
    const bool coded = ParseCode(line, &lineCode, &lineMore);
    if (lines == 0) {
      if (!coded) return true;  // no reply code: ReadReply refuses it
      code = lineCode;
      more = lineMore;
    } else if (coded && lineCode == code && !lineMore) {
      more = false;
    }
    at = lf + 1;
  }
  return true;
}

std::optional<Reply> ControlConnection::PollFinalReply() {
  if (broken_) throw FtpError(ERROR_FTP_DROPPED, "the connection to the server was lost");
  // Take in what has arrived, a bounded amount per call.
  for (int i = 0; i < 4 && !ReplyBuffered(); ++i) {
    const long n = TakeWaiting();
    if (n < 0) break;
    if (n == 0) {
      broken_ = true;
      socket_.Close();
      throw FtpError(ERROR_INTERNET_CONNECTION_ABORTED, "the server closed the connection");
    }
  }
  // Each ReadReply consumes one complete reply; preliminary ones are dropped until a final one
  // comes.
  while (ReplyBuffered()) {
    Reply reply = ReadReply();  // complete already: no wait
    if (reply.kind() != 1) return reply;
  }
  // A partial reply stays in buffer_; a later call goes on from it.
  return std::nullopt;
}

void ControlConnection::FillBuffer(Deadline deadline) {
  if (pos_ > 0) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  // The wait is the smaller of replyMs and the time left: with replyMs 30000 and 4000 ms left,
  // Receive waits 4000 ms.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  if (left <= 0) {
    throw FtpError(ERROR_INTERNET_TIMEOUT, "the server's reply did not complete in time");
  }
  char chunk[16384];
  std::size_t n = socket_.Receive(
      chunk, sizeof chunk, static_cast<int>(std::min<long long>(CurrentTimeouts().replyMs, left)));
  if (n == 0) {
    throw FtpError(ERROR_INTERNET_CONNECTION_ABORTED, "the server closed the connection");
  }
  buffer_.append(chunk, n);
}

std::string ControlConnection::ReadLine(Deadline deadline) {
  for (;;) {
    std::size_t lf = buffer_.find('\n', pos_);
    if (lf != std::string::npos) {
      // A line over kMaxReplyLine bytes before its line feed is refused.
      if (lf - pos_ > kMaxReplyLine) break;
      std::string line = buffer_.substr(pos_, lf - pos_);
      pos_ = lf + 1;
      // A bare LF ending is accepted as well as CR LF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // No line feed yet but more than the limit buffered: refused instead of reading more.
    if (buffer_.size() - pos_ > kMaxReplyLine) break;
    FillBuffer(deadline);
  }
  throw FtpError(ERROR_HTTP_INVALID_SERVER_RESPONSE, "a reply line from the server is too long");
}

Reply ControlConnection::ReadReply(Deadline deadline) {
  if (broken_) throw FtpError(ERROR_FTP_DROPPED, "the connection to the server was lost");
  try {
    Reply reply;
    bool more = false;
    std::string first = ReadLine(deadline);
    if (!ParseCode(first, &reply.code, &more)) {
      throw FtpError(ERROR_HTTP_INVALID_SERVER_RESPONSE, "the server sent no reply code");
    }
    reply.lines.push_back(std::move(first));
    while (more) {
      // Checked before each further line, so a reply holds at most kMaxReplyLines lines.
      if (reply.lines.size() >= kMaxReplyLines) {
        throw FtpError(ERROR_HTTP_INVALID_SERVER_RESPONSE, "a reply from the server is too long");
      }
      std::string line = ReadLine(deadline);
      int code = 0;
      bool lineMore = false;
      // Only "<same code><blank>" ends it; other lines are free text.
      if (ParseCode(line, &code, &lineMore) && code == reply.code && !lineMore) more = false;
      reply.lines.push_back(std::move(line));
    }
    std::string text;
    for (const std::string& l : reply.lines) text += l + "\r\n";
    // Stored only once the whole reply is parsed, each line ending in CR LF.
    SetThreadLastResponse(static_cast<DWORD>(reply.code), std::move(text));
    return reply;
  } catch (const FtpError&) {
    broken_ = true;
    socket_.Close();
    throw;
  }
}

}  // namespace platform::ftp

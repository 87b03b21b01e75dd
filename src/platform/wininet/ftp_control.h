// The FTP control connection: connect, greeting, login, FEAT, commands and
// RFC 959 replies (single-line "123 text" and multi-line "123-" ... "123 ").
//
// Every reply line is bounded (kMaxReplyLine bytes) and so is a multi-line
// reply (kMaxReplyLines lines); a longer reply, a line without a reply code,
// a closed connection, a silence past the reply time-out or a reply still
// incomplete at its deadline (Timeouts::replyDeadlineMs) throws FtpError
// and leaves the connection broken: later commands fail at once with
// ERROR_FTP_DROPPED. Each reply read becomes the thread's last response
// (InternetGetLastResponseInfoW). Replies are paired with commands as RFC
// 959 has it: a command's result is its final reply, preliminary replies are
// skipped, and a reply that arrives when no command is waiting for one
// breaks the connection. Commands are never recorded anywhere, so
// the password sent with PASS appears in no text the layer keeps.
//
// One thread uses a connection at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/types.h"
#include "platform/wininet/ftp_socket.h"

namespace platform::ftp {

constexpr std::size_t kMaxReplyLine = 8192;
constexpr std::size_t kMaxReplyLines = 4096;

using Deadline = std::chrono::steady_clock::time_point;

// Now plus the given milliseconds.
Deadline DeadlineIn(int ms);

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // without CR LF
  int kind() const { return code / 100; }  // 1 preliminary .. 5 permanent error
};

// The thread's last server reply, as InternetGetLastResponseInfoW gives it:
// the reply's lines, each ending in CR LF.
struct LastResponse {
  DWORD code = 0;
  std::string text;
};
const LastResponse& ThreadLastResponse();
void SetThreadLastResponse(DWORD code, std::string text);

class ControlConnection {
 public:
  // Connects and reads the greeting. Throws FtpError:
  // ERROR_INTERNET_NAME_NOT_RESOLVED / CANNOT_CONNECT / TIMEOUT, or
  // CANNOT_CONNECT when the server greets with an error (e.g. 421).
  void Connect(const std::string& host, std::uint16_t port);
  // AUTH TLS, the TLS handshake and the server's verification (ftp_tls.h);
  // nothing else is sent before they succeed. ERROR_FTP_TLS_NOT_OFFERED
  // when the server refuses AUTH TLS; the TLS failures of ftp_tls.h. Bytes
  // that follow the server's "234" in plain text would pass for its words
  // inside TLS: they break the connection (ERROR_HTTP_INVALID_SERVER_RESPONSE).
  void Secure(std::shared_ptr<const TlsContext> context);
  // USER/PASS; ERROR_INTERNET_LOGIN_FAILURE when the server refuses.
  void Login(const std::string& user, const std::string& password);
  // On a secured connection PBSZ 0 and PROT P (refused:
  // ERROR_INTERNET_SECURITY_CHANNEL_ERROR), then FEAT (MLSD/MLST support)
  // and TYPE I.
  void Prepare();
  // Polite end: QUIT and a short wait for its reply; never throws.
  void Quit();

  // Sends one command line. Refuses (ERROR_INVALID_PARAMETER) a line holding
  // CR or NUL, before anything is sent, and one holding a line feed unless
  // the server is known to take it as part of the line
  // (TakesLineFeedInNames).
  void Send(std::string_view line);
  // Whether the server ends a command line only at CR LF, so that a name
  // holding a bare line feed travels whole in a command (and cannot end the
  // command early and add another). Asked once per connection, after the
  // login: "NOOP x<LF>NOOP" and "REST 0": a server that splits at the line
  // feed answers the second NOOP with 200 before REST's answer. False before
  // the login.
  bool TakesLineFeedInNames();
  // One reply, preliminary (1xx) or not, complete by the deadline (by
  // default the reply deadline of the layer's time limits from now).
  Reply ReadReply();
  Reply ReadReply(Deadline deadline);
  // The final reply of a command: preliminary replies before it are skipped
  // (RFC 959 allows any number of them, e.g. "125" followed by "150"). One
  // reply deadline covers them all.
  Reply ReadFinalReply();
  // Without waiting: the final reply of the running transfer when it has
  // come whole, skipping preliminary replies; nullopt while it has not.
  // Lets a reader of the data notice the server's final word while data is
  // still flowing.
  std::optional<Reply> PollFinalReply();
  // A command and its final reply. A line holding a line feed is sent only
  // where TakesLineFeedInNames (asked first if it has not been). The conversation must be in step: a
  // reply that is already waiting before the command is sent answers nothing
  // we asked, so reading on would pair every later command with the reply to
  // the one before. Then the connection is broken instead
  // (ERROR_HTTP_INVALID_SERVER_RESPONSE).
  Reply Command(std::string_view line);
  // A command that opens a transfer (LIST, MLSD, RETR, STOR), checked for
  // step as Command is; returns its first reply, which is preliminary when
  // the transfer goes ahead. The transfer's result is ReadFinalReply() after
  // the data.
  Reply StartTransfer(std::string_view line);
  // StartTransfer in two steps: the command is sent (checked for step as
  // Command is), and its first reply read later, so that the caller can
  // connect the data connection meanwhile.
  void SendTransfer(std::string_view line);
  // Sets the transfer type ('I' or 'A') unless it is set already.
  void SetType(char type);

  bool broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }
  bool hasMlsd() const { return mlsd_; }
  bool epsvRefused() const { return epsvRefused_; }
  void SetEpsvRefused() { epsvRefused_ = true; }
  const Socket& socket() const { return socket_; }

 private:
  std::string ReadLine(Deadline deadline);
  void FillBuffer(Deadline deadline);
  // Without waiting, appends what has arrived to the buffer: the bytes
  // taken (> 0), 0 when the server closed its side, -1 when nothing is there.
  long TakeWaiting();
  // A whole reply (or a fault ReadReply refuses) is in the buffer.
  bool ReplyBuffered() const;
  // Throws (and breaks the connection) when the server sent anything that
  // no command asked for.
  void ExpectInStep();
  // Refuses a command line the server would not take as one line.
  void CheckLine(std::string_view line);

  Socket socket_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool broken_ = false;
  bool loggedIn_ = false;
  std::optional<bool> lineFeedInNames_;
  bool mlsd_ = false;
  bool epsvRefused_ = false;
  char type_ = 0;
};

// True when the text holds CR, LF or NUL.
bool HasLineBreak(std::string_view text);

}  // namespace platform::ftp

// libFuzzer target: the FTP control connection's reply reader against a
// server that says whatever the input says, over a real loopback TCP
// connection.
//
// The input is the server's side of the conversation, in parts separated by
// a form feed ('\f'): the first part is sent as soon as the client connects,
// each later part once the client has sent one more command line; after the
// last part the server ends its side. The client runs a whole session (the
// greeting, USER/PASS, FEAT and TYPE, a transfer's first reply with polls for
// its final one, then NOOPs) until the connection fails. Every reply it
// accepts is checked against the reader's promises; every failure must be an
// FtpError.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wininet/ftp_control.h"
#include "platform/wininet/ftp_error.h"
#include "platform/wininet/ftp_timeouts.h"
#include "loopback.h"
#include "split.h"

namespace {

using platform::ftp::ControlConnection;
using platform::ftp::Reply;

// One session of the scripted server: greets the client with the first part,
// answers each command line with the next part, then ends its side and
// waits for the client to go.
void Serve(int fd, const std::vector<std::string_view>& parts) {
  std::size_t next = 0;
  bool open = SendAll(fd, parts[next++]);
  while (open && next < parts.size()) {
    char buffer[512];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    for (ssize_t i = 0; i < got && open && next < parts.size(); ++i) {
      if (buffer[i] == '\n') open = SendAll(fd, parts[next++]);
    }
  }
  ::shutdown(fd, SHUT_WR);
  char sink[512];
  while (::recv(fd, sink, sizeof sink, 0) > 0) {
  }
}

void CheckReply(const Reply& reply) {
  if (reply.code < 100 || reply.code > 599) __builtin_trap();
  if (reply.lines.empty() || reply.lines.size() > platform::ftp::kMaxReplyLines) __builtin_trap();
  std::string text;
  for (const std::string& line : reply.lines) {
    if (line.size() > platform::ftp::kMaxReplyLine) __builtin_trap();
    if (line.find('\n') != std::string::npos) __builtin_trap();
    text += line + "\r\n";
  }
  const std::string& first = reply.lines.front();
  if (first.size() < 3 || std::stoi(first.substr(0, 3)) != reply.code) __builtin_trap();
  // The reply just read is the thread's last response, whole.
  const platform::ftp::LastResponse& last = platform::ftp::ThreadLastResponse();
  if (last.code != static_cast<DWORD>(reply.code) || last.text != text) __builtin_trap();
}

void RunSession() {
  ControlConnection control;
  try {
    control.Connect("127.0.0.1", ntohs(LoopbackListener().address.sin_port));
    control.Login("user", "pass");
    control.Prepare();
    Reply first = control.StartTransfer("LIST");
    CheckReply(first);
    if (first.kind() == 1) {
      std::optional<Reply> final;
      for (int i = 0; i < 8 && !final; ++i) final = control.PollFinalReply();
      if (!final) final = control.ReadFinalReply();
      CheckReply(*final);
      if (final->kind() == 1) __builtin_trap();
    }
    for (int i = 0; i < 64; ++i) {
      Reply reply = control.Command("NOOP");
      CheckReply(reply);
      if (reply.kind() == 1) __builtin_trap();  // a final reply is never preliminary
    }
  } catch (const platform::ftp::FtpError&) {
    // The server's fault, reported as the layer reports it.
  }
  // Once broken, the connection fails every later call at once.
  if (control.broken()) {
    try {
      control.ReadReply();
      __builtin_trap();
    } catch (const platform::ftp::FtpError&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Short silences: a part that leaves a reply unfinished makes the client
  // wait for bytes the server only sends after the next command.
  platform::ftp::Timeouts timeouts;
  timeouts.connectMs = 2000;
  timeouts.replyMs = 10;
  timeouts.replyDeadlineMs = 200;
  platform::ftp::SetTimeouts(timeouts);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), length);
  ServerThread::Start([parts = SplitAt(text, '\f')](int fd) { Serve(fd, parts); });
  RunSession();
  ServerThread::Join();
  return 0;
}

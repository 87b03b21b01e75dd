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
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/wininet/ftp_control.h"
#include "platform/wininet/ftp_error.h"
#include "platform/wininet/ftp_timeouts.h"
#include "split.h"

namespace {

using platform::ftp::ControlConnection;
using platform::ftp::Reply;

int gListener = -1;
std::uint16_t gPort = 0;

void Listen() {
  gListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (gListener < 0 || ::bind(gListener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(gListener, 16) != 0 ||
      ::getsockname(gListener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::abort();
  }
  gPort = ntohs(address.sin_port);
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// One session of the scripted server: accepts the client, answers each
// command line with the next part, then ends its side and waits for the
// client to go.
void Serve(std::vector<std::string_view> parts) {
  pollfd waiting{gListener, POLLIN, 0};
  if (::poll(&waiting, 1, 5000) != 1) return;
  const int fd = ::accept4(gListener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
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
  ::close(fd);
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
    control.Connect("127.0.0.1", gPort);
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
  Listen();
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
  std::thread server(Serve, SplitAt(text, '\f'));
  RunSession();
  server.join();
  return 0;
}

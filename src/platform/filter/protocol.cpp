/*
 * Frames the filter's messages on a SOCK_SEQPACKET socket. Send packs a Header, an optional
 * payload and up to kMaxFds descriptors into one sendmsg. Receive unpacks one packet into a
 * Message, collecting SCM_RIGHTS descriptors and SCM_CREDENTIALS sender ids. A packet that does
 * not fit is marked truncated rather than failing: its header and payload stay empty, but any
 * descriptors that arrived are still handed back, so callers must still call CloseFds.
 * ParsePrograms and FormatPrograms convert a Connect's newline-separated program list, and both
 * apply the same name check.
 */
#include "platform/filter/protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform::filter {

std::string SocketPath() {
  const char* configured = std::getenv(kSocketVariable);
  // An empty variable counts as unset and falls back to kDefaultSocket.
  return configured != nullptr && *configured != '\0' ? configured : kDefaultSocket;
}

namespace {
bool ValidProgramName(const std::string& name) {
  // The explicit length 3 keeps the NUL in the set of '/', newline and NUL; a plain literal would
  // end just before it.
  return !name.empty() && name.size() <= kMaxProgramName &&
         name.find_first_of(std::string("/\n\0", 3)) == std::string::npos;
}
}  // namespace

bool ParsePrograms(const std::string& text, std::vector<std::string>& names) {
  names.clear();
  std::size_t start = 0;
  // A trailing newline ends the loop without adding an extra name, and an empty text gives an
  // empty list. An empty line in the middle, as in "a\n\nb", fails ValidProgramName and rejects
  // the whole list.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(start, end - start);
    // A bad name, or a 65th name, empties the output so the caller never sees a partial list.
    if (!ValidProgramName(name) || names.size() >= kMaxPrograms) {
      names.clear();
      return false;
    }
    names.push_back(std::move(name));
    start = end + 1;
  }
  return true;
}

std::string FormatPrograms(const std::vector<std::string>& names) {
  std::string text;
  std::size_t count = 0;
  for (const std::string& name : names) {
    // Unlike ParsePrograms, this skips bad names and drops names past kMaxPrograms, so its result
    // parses back without error.
    if (!ValidProgramName(name) || count == kMaxPrograms) continue;
    if (!text.empty()) text += '\n';
    text += name;
    ++count;
  }
  return text;
}

int Send(int socket, const Header& header, const std::string& payload, const std::vector<int>& fds,
         bool dontWait) {
  if (payload.size() > kMaxPayload || fds.size() > kMaxFds) return EMSGSIZE;
  iovec parts[2] = {{const_cast<Header*>(&header), sizeof header},
                    {const_cast<char*>(payload.data()), payload.size()}};
  msghdr msg{};
  msg.msg_iov = parts;
  // An empty payload sends only the header part.
  msg.msg_iovlen = payload.empty() ? 1 : 2;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)] = {};
  if (!fds.empty()) {
    msg.msg_control = control;
    // The control length covers only the descriptors actually sent, although the buffer is sized
    // for kMaxFds.
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
  }
  // MSG_NOSIGNAL makes a closed peer fail with EPIPE instead of raising SIGPIPE. Any non-negative
  // result counts as sent, and only EINTR is retried.
  const int flags = MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0);
  for (;;) {
    ssize_t sent = ::sendmsg(socket, &msg, flags);
    if (sent >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

void CloseFds(Message& message) {
  for (int fd : message.fds) ::close(fd);
  message.fds.clear();
}

int Receive(int socket, Message& message) {
  // Resetting first means no field of a previous message survives a failed receive.
  message = Message{};
  // The buffer holds exactly the largest allowed packet, so anything longer sets MSG_TRUNC.
  std::string buffer(sizeof(Header) + kMaxPayload, '\0');
  iovec part{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  // There is room for one full SCM_RIGHTS block and one credentials block; more control data sets
  // MSG_CTRUNC.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds) + CMSG_SPACE(sizeof(ucred))];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t length;
  do {
    length = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
  } while (length < 0 && errno == EINTR);
  if (length < 0) return errno;
  // On SEQPACKET a zero-length read means the peer closed, so it is reported as ECONNRESET.
  if (length == 0) return ECONNRESET;
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
    if (cmsg->cmsg_level != SOL_SOCKET) continue;
    if (cmsg->cmsg_type == SCM_RIGHTS) {
      // The count comes from the data length: a cmsg_len of CMSG_LEN(12) holds 3 descriptors.
      const std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof fd);
        message.fds.push_back(fd);
      }
    } else if (cmsg->cmsg_type == SCM_CREDENTIALS && cmsg->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred credentials;
      std::memcpy(&credentials, CMSG_DATA(cmsg), sizeof credentials);
      message.senderUid = credentials.uid;
      message.senderPid = credentials.pid;
    }
  }
  // A packet shorter than Header also counts as truncated. For example, a 10-byte packet returns 0
  // with truncated set and the header left at its defaults.
  message.truncated = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
                      message.fds.size() > kMaxFds ||
                      static_cast<std::size_t>(length) < sizeof(Header);
  if (message.truncated) return 0;
  std::memcpy(&message.header, buffer.data(), sizeof(Header));
  message.payload.assign(buffer.data() + sizeof(Header), static_cast<std::size_t>(length) - sizeof(Header));
  return 0;
}

}  // namespace platform::filter

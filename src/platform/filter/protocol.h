// The messages between nimbrel-filterd (the filter) and the cloud-files
// layer in a provider's process (the client), over a Unix SOCK_SEQPACKET
// socket: one message per packet, a fixed header and an optional text or
// record after it, with at most kMaxFds descriptors (SCM_RIGHTS) attached.
//
//   client -> filter             attached            filter's answer
//   Register  a sync-root folder  the folder (O_PATH)   Reply
//   Connect   the same, as the    the folder            Reply; the socket then
//             provider of it;                           carries Event and
//             text: the programs                        Blocked packets
//             whose reads are refused
//             (below)
//   Attach    token               -                     Reply; the socket then
//                                                       carries Notify packets
//   Mark      a dehydrated file   the file              Reply
//   MarkMany  dehydrated files    1 to kMaxFds files    Reply; its text: one
//                                                       errno (int32, host
//                                                       order) per file, in
//                                                       the order attached
//   Unmark    a file              the file              Reply
//   Watch     token (of Connect)  a folder              Reply
//   WatchMany token (of Connect)  1 to kMaxFds folders  Reply; its text: one
//                                                       errno (int32, host
//                                                       order) per folder, in
//                                                       the order attached
//   Respond   event id, answer    -                     none (on the Connect socket)
//
//   filter -> client
//   Reply     error (0 or an errno), token for Connect
//   Event     event id, pid, range       the file (a descriptor that raises
//             of a pre-content access      no file events; the data goes
//                                          through it)
//   Notify    one directory-entry record of the fanotify interface as read
//             (never of a file the provider's own process created or
//             changed in content: it made those)
//   Blocked   pid; text: program NUL  -                 (after the read was
//             path of the file                          refused with EPERM)
//
// The programs of a Connect are executable base names, one per line, at
// most kMaxPrograms of at most kMaxProgramName bytes, none with '/' or NUL;
// a connect with a list out of these bounds is refused with EINVAL. An
// empty text blocks no program.
//
// Every request names its sender through the kernel (SO_PEERCRED and
// SCM_CREDENTIALS), never through a field. Thread-safety: the functions
// keep no state; one socket may be used by several threads when each
// message is sent by one call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform::filter {

// The socket a client uses: $NIMBREL_FILTER_SOCKET when set, else this.
inline constexpr const char* kDefaultSocket = "/run/nimbrel/filter.sock";
inline constexpr const char* kSocketVariable = "NIMBREL_FILTER_SOCKET";
std::string SocketPath();

enum class Type : std::uint32_t {
  Reply = 1,
  Register = 2,
  Connect = 3,
  Attach = 4,
  Mark = 5,
  Unmark = 6,
  Watch = 7,
  Respond = 8,
  Event = 9,
  Notify = 10,
  Blocked = 11,
  MarkMany = 12,
  WatchMany = 13,
};

struct Header {
  Type type{};
  std::int32_t error = 0;      // Reply: 0 or an errno
  std::uint64_t id = 0;        // Event/Respond: the event; Attach/Watch/Reply: the token
  std::uint32_t response = 0;  // Respond: FAN_ALLOW, or FAN_DENY with an errno
  std::int32_t pid = 0;        // Event: the process that waits
  std::uint64_t offset = 0;    // Event: the range asked for, when haveRange
  std::uint64_t count = 0;
  std::uint32_t haveRange = 0;
  std::uint32_t reserved = 0;
};

inline constexpr std::size_t kMaxPayload = 8192;
inline constexpr std::size_t kMaxFds = 64;
inline constexpr std::size_t kMaxPrograms = 64;
inline constexpr std::size_t kMaxProgramName = 255;

// The program list of a Connect text, or false when it is out of bounds.
bool ParsePrograms(const std::string& text, std::vector<std::string>& names);
// The Connect text of a list (names out of bounds are left out).
std::string FormatPrograms(const std::vector<std::string>& names);

struct Message {
  Header header;
  std::string payload;
  std::vector<int> fds;  // owned by the receiver of the message
  uid_t senderUid = static_cast<uid_t>(-1);  // from SCM_CREDENTIALS, when the socket asks for them
  pid_t senderPid = 0;
  bool truncated = false;  // more bytes or descriptors came than fit: the message is refused
};

// Sends one message with its descriptors (not closed). MSG_NOSIGNAL; with
// dontWait a full socket fails with EAGAIN instead of blocking. 0 or an errno.
int Send(int socket, const Header& header, const std::string& payload = {},
         const std::vector<int>& fds = {}, bool dontWait = false);

// Receives one message. 0, or an errno (ECONNRESET at the end of the stream,
// EAGAIN on a non-blocking socket with nothing to read).
int Receive(int socket, Message& message);

// Closes the descriptors a message brought.
void CloseFds(Message& message);

}  // namespace platform::filter

/*
 * Carries one record per connection over a Unix stream socket. Start binds an owner-only socket
 * file and starts a thread running Run, which polls the listener together with a wake pipe and
 * hands each accepted connection to Serve. Serve checks the kernel's peer credentials with the
 * filter, reads until the peer half-closes, the cap is passed, the deadline expires or recv fails,
 * then sends the handler's optional reply as four little-endian bytes. Stop ends the thread
 * through the pipe and removes the socket file only if its device and inode still match.
 * SendCommandRecord is the client: connect, check the listener's uid, send, half-close, read four
 * bytes.
 */
#include "platform/shell/command_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win32/errors.h"

namespace platform {
namespace {

bool FillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // A path that fills sun_path is refused, so the zero from the memset always terminates it; with
  // Linux's 108-byte sun_path, 107 bytes is the longest accepted.
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// On failure cred stays zeroed, so the returned peer reads as uid 0 (root); callers must check ok
// before using it.
PeerCredentials PeerOf(int fd, bool* ok) {
  struct ucred cred {};
  socklen_t length = sizeof cred;
  *ok = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && length == sizeof cred;
  PeerCredentials peer;
  peer.uid = cred.uid;
  peer.gid = cred.gid;
  peer.pid = cred.pid;
  return peer;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A passed deadline clamps to 0 so poll returns at once instead of taking a negative value as
  // wait forever.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

std::uint32_t CurrentUserId() { return static_cast<std::uint32_t>(::geteuid()); }

std::string CommandSocketPath() {
  std::string folder = UserRuntimeFolder();
  return folder.empty() ? std::string() : folder + "/nimbrel-command";
}

CommandSocketServer::CommandSocketServer(std::string path, std::size_t maxRecordBytes,
                                         PeerFilter filter, RecordHandler handler)
    : path_(std::move(path)),
      maxRecordBytes_(maxRecordBytes),
      filter_(std::move(filter)),
      handler_(std::move(handler)) {}

CommandSocketServer::~CommandSocketServer() { Stop(); }

BOOL CommandSocketServer::Start() {
  if (thread_.joinable()) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  sockaddr_un address;
  if (!FillAddress(path_, address)) {
    SetLastError(path_.empty() ? ERROR_INVALID_PARAMETER : ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  // A socket file left by an earlier run that ended without cleaning up is
  // replaced; a live listener or any other kind of file is not touched.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      SetLastError(ERROR_FILE_EXISTS);
      return FALSE;
    }
    Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A successful connect means a server is live at the path; a failed one marks the file as left
    // over. The probe closes without sending, which Serve drops before the handler.
    if (probe.get() >= 0 &&
        ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return FALSE;
    }
    ::unlink(path_.c_str());
  }
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  // The socket file gets the process umask's mode at bind; it is made
  // owner-only right after. The folder it lives in is closed to others
  // already, so the moment in between opens nothing.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path_.c_str(), 0600) != 0 || ::listen(listener, 16) != 0 ||
      ::lstat(path_.c_str(), &st) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    // errno is saved before close can overwrite it.
    const int err = errno;
    ::close(listener);
    SetLastErrorFromErrno(err);
    return FALSE;
  }
  listener_ = listener;
  // The identity from the lstat after bind lets Stop tell its own file from one another server
  // later bound at the same path.
  device_ = st.st_dev;
  inode_ = st.st_ino;
  // Reset so a server stopped and started again runs its loop.
  stopping_ = false;
  thread_ = std::thread([this] { Run(); });
  return TRUE;
}

void CommandSocketServer::Stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  ::close(wake_[1]);
  wake_[1] = -1;
  thread_.join();
  ::close(wake_[0]);
  wake_[0] = -1;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
  ::close(listener_);
  listener_ = -1;
}

void CommandSocketServer::Run() {
  while (!stopping_) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A wake event wins over a pending connection, so nothing new is accepted once Stop has begun.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // Closing here after Serve returns or throws is how a refused or reply-less record reaches the
    // sender.
    Fd owned(connection);
    try {
      Serve(connection);
    } catch (...) {
      // A failing callback costs the sender its reply, never the server.
    }
  }
}

void CommandSocketServer::Serve(int connection) {
  bool ok = false;
  PeerCredentials peer = PeerOf(connection, &ok);
  if (!ok || !filter_(peer)) return;

  std::string bytes;
  RecordEnd end = RecordEnd::Complete;
  // One deadline per connection: a slow sender gets recordTimeoutMs_ in total, not per chunk.
  const auto deadline = Clock::now() + std::chrono::milliseconds(recordTimeoutMs_);
  char chunk[4096];
  for (;;) {
    if (bytes.size() > maxRecordBytes_) {
      end = RecordEnd::TooLong;
      break;
    }
    pollfd fds[2] = {{connection, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int ready = ::poll(fds, 2, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[1].revents != 0) return;
    if (ready == 0) {
      end = RecordEnd::TimedOut;
      break;
    }
    // room caps the held bytes at maxRecordBytes_ + 1; with a cap of 10 and 10 held, room is 1,
    // the byte read makes 11, and the next pass ends with TooLong.
    std::size_t room = maxRecordBytes_ + 1 - bytes.size();
    ssize_t n = ::recv(connection, chunk, room < sizeof chunk ? room : sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      end = RecordEnd::Failed;
      break;
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  // A peer that hangs up without sending a byte (the liveness probe of
  // another server's Start) sent no record at all.
  if (bytes.empty() && end == RecordEnd::Complete) return;
  std::optional<std::uint32_t> reply = handler_(peer, bytes, end);
  // A handler that returns after Stop began gets no reply sent.
  if (!reply || stopping_) return;
  unsigned char out[4];
  // Little-endian: 0x01020304 is sent as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(*reply >> (8 * i));
  // The sender may be gone by now; MSG_NOSIGNAL keeps that from raising
  // SIGPIPE in the program.
  (void)::send(connection, out, sizeof out, MSG_NOSIGNAL);
}

std::optional<std::uint32_t> SendCommandRecord(const std::string& path, std::string_view bytes,
                                               int replyTimeoutMs) {
  sockaddr_un address;
  if (!FillAddress(path, address)) {
    SetLastError(path.empty() ? ERROR_FILE_NOT_FOUND : ERROR_FILENAME_EXCED_RANGE);
    return std::nullopt;
  }
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    SetLastErrorFromErrno(errno);
    return std::nullopt;
  }
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    // A refused connect means the file exists with nobody listening.
    SetLastError(err == ECONNREFUSED ? ERROR_NOT_READY : Win32ErrorFromErrno(err));
    return std::nullopt;
  }
  bool ok = false;
  PeerCredentials peer = PeerOf(fd.get(), &ok);
  // Checked before any send, so no byte reaches a listener of another user.
  if (!ok || (peer.uid != CurrentUserId() && peer.uid != 0)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return std::nullopt;
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The listener stopped reading: it refused the record.
      SetLastError(errno == EPIPE || errno == ECONNRESET ? ERROR_BROKEN_PIPE
                                                         : Win32ErrorFromErrno(errno));
      return std::nullopt;
    }
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd.get(), SHUT_WR);
  unsigned char in[4];
  std::size_t got = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(replyTimeoutMs);
  while (got < sizeof in) {
    pollfd pfd{fd.get(), POLLIN, 0};
    // A negative time-out passes -1 to poll, so the deadline already passed is never used.
    int ready = ::poll(&pfd, 1, replyTimeoutMs < 0 ? -1 : RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      SetLastError(ERROR_TIMEOUT);
      return std::nullopt;
    }
    // A poll error becomes n = -1 and, like an end of stream before four bytes, is reported as a
    // broken pipe.
    ssize_t n = ready < 0 ? -1 : ::recv(fd.get(), in + got, sizeof in - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      SetLastError(ERROR_BROKEN_PIPE);
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  std::uint32_t reply = 0;
  for (int i = 0; i < 4; ++i) reply |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return reply;
}

}  // namespace platform

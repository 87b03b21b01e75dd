#include "platform/cldapi/filter_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/storage/sync_root_registry.h"

namespace platform::cf {

namespace {

// How long a request waits for its answer: the service answers at once,
// except while it marks a newly registered tree.
constexpr int kReplySeconds = 120;

// Sends a request and receives its answer: 0 with `reply` a Reply, or an
// errno.
int Exchange(int socket, const filter::Header& header, const std::vector<int>& fds,
             const std::string& payload, filter::Message& reply) {
  if (int err = filter::Send(socket, header, payload, fds); err != 0) return err;
  int err = filter::Receive(socket, reply);
  filter::CloseFds(reply);
  if (err == EAGAIN) return ETIMEDOUT;
  if (err != 0) return err;
  if (reply.truncated || reply.header.type != filter::Type::Reply) return EPROTO;
  return 0;
}

std::mutex g_sharedMutex;
int g_shared = -1;
pid_t g_sharedPid = 0;
std::string g_sharedPath;

// Runs request on the process's shared socket: 0 or an errno.
template <typename Request>
int OnSharedSocket(const Request& request) {
  std::lock_guard<std::mutex> lock(g_sharedMutex);
  // A forked child must not speak on its parent's socket (the answers
  // would go to whichever reads first), nor anyone on the socket of a
  // service that $NIMBREL_FILTER_SOCKET no longer names.
  if (g_shared >= 0 && (g_sharedPid != ::getpid() || g_sharedPath != filter::SocketPath())) {
    ::close(g_shared);
    g_shared = -1;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (g_shared < 0) {
      g_shared = OpenFilterSocket();
      if (g_shared < 0) return errno;
      g_sharedPid = ::getpid();
      g_sharedPath = filter::SocketPath();
    }
    int err = request(g_shared);
    // A service that was restarted meanwhile gets the request on a new socket.
    if (err != ECONNRESET && err != EPIPE && err != ENOTCONN) return err;
    ::close(g_shared);
    g_shared = -1;
  }
  return ECONNRESET;
}

// Whether the shared socket is one the running service answered and still
// holds (lock held).
bool SharedSocketLive() {
  if (g_shared < 0 || g_sharedPid != ::getpid() || g_sharedPath != filter::SocketPath()) return false;
  pollfd probe{g_shared, POLLIN, 0};
  return ::poll(&probe, 1, 0) == 0;
}

int SharedRequest(filter::Type type, int fd, std::uint64_t id = 0) {
  return OnSharedSocket([&](int socket) { return FilterRequest(socket, type, fd, id); });
}

// One request for many descriptors, answered with one errno per descriptor.
int ManyRequest(filter::Type type, std::uint64_t id, const std::vector<int>& fds, std::vector<int>& errors) {
  if (fds.empty() || fds.size() > filter::kMaxFds) return EINVAL;
  return OnSharedSocket([&](int socket) {
    filter::Header header;
    header.type = type;
    header.id = id;
    filter::Message reply;
    if (int err = Exchange(socket, header, fds, {}, reply); err != 0) return err;
    if (reply.header.error != 0) return static_cast<int>(reply.header.error);
    if (reply.payload.size() != fds.size() * sizeof(std::int32_t)) return EPROTO;
    errors.resize(fds.size());
    for (std::size_t i = 0; i < fds.size(); ++i) {
      std::int32_t one;
      std::memcpy(&one, reply.payload.data() + i * sizeof one, sizeof one);
      errors[i] = one;
    }
    return 0;
  });
}

}  // namespace

int OpenFilterSocket() {
  const std::string path = filter::SocketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  timeval wait{kReplySeconds, 0};
  // SO_PASSCRED on this end too: the kernel then names the sender of every
  // message, also of those sent before the service accepted the socket.
  if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int FilterRequest(int socket, filter::Type type, int fd, std::uint64_t id, std::uint64_t* token,
                  const std::string& payload, std::string* text) {
  filter::Header header;
  header.type = type;
  header.id = id;
  std::vector<int> fds;
  if (fd >= 0) fds.push_back(fd);
  filter::Message reply;
  if (int err = Exchange(socket, header, fds, payload, reply); err != 0) return err;
  if (token != nullptr) *token = reply.header.id;
  if (text != nullptr) *text = reply.payload;
  return reply.header.error;
}

void BeKnownToFilter() {
  {
    std::lock_guard<std::mutex> lock(g_sharedMutex);
    if (SharedSocketLive()) return;
  }
  // An attach with no token: answered "not found", and the socket is known.
  SharedRequest(filter::Type::Attach, -1, 0);
}

int FilterRegister(int folderFd) { return SharedRequest(filter::Type::Register, folderFd); }
int FilterMark(int fileFd) { return SharedRequest(filter::Type::Mark, fileFd); }
int FilterMarkMany(const std::vector<int>& fileFds, std::vector<int>& errors) {
  return ManyRequest(filter::Type::MarkMany, 0, fileFds, errors);
}

int FilterUnmark(int fileFd) { return SharedRequest(filter::Type::Unmark, fileFd); }
int FilterWatch(std::uint64_t token, int folderFd) {
  return SharedRequest(filter::Type::Watch, folderFd, token);
}
int FilterWatchMany(std::uint64_t token, const std::vector<int>& folderFds, std::vector<int>& errors) {
  return ManyRequest(filter::Type::WatchMany, token, folderFds, errors);
}

int MarkInSyncRoot(int fileFd, const std::string& path, bool* marked) {
  if (marked != nullptr) *marked = false;
  int err = FilterMark(fileFd);
  if (err == ENOENT) {
    // Outside every sync root there is nothing to register.
    auto record = storage::FindSyncRootContaining(path);
    if (!record) return 0;
    int folder = ::open(record->folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return errno;
    err = FilterRegister(folder);
    ::close(folder);
    if (err == 0) err = FilterMark(fileFd);
    // Still unknown: the file is not the root's user's, and the filter
    // guards none of those; it stays closed instead.
    if (err == ENOENT) return 0;
  }
  if (err == 0 && marked != nullptr) *marked = true;
  return err;
}

}  // namespace platform::cf

#include "platform/cldapi/filter_status.h"

#include "platform/cldapi/cf_internal.h"

namespace platform::cf {

std::string FilterSocketPath() { return filter::SocketPath(); }

std::string SyncRootEventMode(long long connectionKey) {
  auto connection = FindConnection(static_cast<CF_CONNECTION_KEY>(connectionKey));
  return connection ? connection->eventMode() : std::string();
}

std::string FilterServiceProblem() {
  const int socket = OpenFilterSocket();
  if (socket < 0) {
    const int err = errno;
    // A service that found the kernel lacking says what it lacks here.
    std::ifstream said(filter::SocketPath() + ".problem");
    std::string why;
    if (std::getline(said, why) && !why.empty() && why.size() < 1024) {
      return "nimbrel-filterd cannot run: " + why;
    }
    return (err == ENOENT || err == ECONNREFUSED ? "no service listens on " : "cannot reach ") +
           filter::SocketPath() + " (" + std::strerror(err) + ")";
  }
  // An attach with no token is answered "not found" by a live service.
  const int err = FilterRequest(socket, filter::Type::Attach, -1, 0);
  ::close(socket);
  if (err == ENOENT) return {};
  return "the service on " + filter::SocketPath() + " does not answer (" + std::strerror(err) + ")";
}

}  // namespace platform::cf

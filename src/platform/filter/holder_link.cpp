#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/filter/fanotify_defs.h"
#include "platform/filter/holder.h"

namespace platform::filter {

unsigned GroupFlags() {
  return FAN_CLASS_PRE_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS;
}

// O_RDWR: the provider writes the content through the event's descriptor.
unsigned GroupEventFlags() { return O_RDWR | O_LARGEFILE | O_CLOEXEC; }

namespace {

int ConnectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Starts the holder beside this program, detached from it (its own session,
// no descriptor of ours, output to /dev/null), so that it outlives us.
bool SpawnHolder(const std::string& socketPath, std::string* error) {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    *error = "cannot find the program's folder";
    return false;
  }
  std::string program(self, static_cast<std::size_t>(n));
  program = program.substr(0, program.rfind('/') + 1) + "nimbrel-filter-holder";
  const pid_t child = ::fork();
  if (child < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    // Nothing of the service's own: not the signals it blocks (SIGTERM
    // must end the holder), not a descriptor its starter left open (a
    // pipe whose reader waits for its end).
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    if (::close_range(3, ~0U, 0) != 0) {
      for (int fd = 3; fd < 65536; ++fd) ::close(fd);
    }
    ::execl(program.c_str(), program.c_str(), socketPath.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace

int HeldGroup(const std::string& socketPath, int* link, bool* inherited, std::string* error) {
  int socket = ConnectTo(socketPath);
  if (socket < 0 && (errno == ENOENT || errno == ECONNREFUSED)) {
    if (!SpawnHolder(socketPath, error)) return -1;
    for (int i = 0; i < 100 && socket < 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      socket = ConnectTo(socketPath);
    }
  }
  if (socket < 0) {
    *error = "holder " + socketPath + ": " + std::strerror(errno);
    return -1;
  }
  // The holder answers at once, or closes a second service's socket.
  pollfd wait{socket, POLLIN, 0};
  char flag = 0;
  iovec part{&flag, 1};
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t got = -1;
  if (::poll(&wait, 1, 10000) > 0) got = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
  int group = -1;
  cmsghdr* cmsg = got == 1 ? CMSG_FIRSTHDR(&msg) : nullptr;
  if (cmsg != nullptr && cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS &&
      cmsg->cmsg_len == CMSG_LEN(sizeof(int))) {
    std::memcpy(&group, CMSG_DATA(cmsg), sizeof group);
  }
  if (group < 0) {
    ::close(socket);
    *error = "the holder on " + socketPath + " serves another service";
    return -1;
  }
  *link = socket;
  *inherited = flag == 1;
  return group;
}

}  // namespace platform::filter

// nimbrel-filter-holder: owns nimbrel-filterd's fanotify group, so that the
// group, its marks and the accesses waiting on it outlive the service.
//
//   nimbrel-filter-holder SOCKET
//
// It hands the group to one service at a time (holder.h) and, while none
// is attached, refuses every access the group reports: a dehydrated
// placeholder then reads as an error, never as its sparse zeros. When a
// service goes, however it goes, the accesses it had taken and not
// answered are refused too: the kernel finds an answer's event by the
// descriptor number it reported, and every number the service could have
// held is answered. It ends when its socket is removed or replaced (tests
// remove their folders; the system's folder stays).
//
// Deliberately small: one loop, no configuration, no state beyond the group.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/filter/fanotify_defs.h"
#include "platform/filter/holder.h"

namespace {

using platform::filter::kMaxServiceFds;

int g_group = -1;
bool g_plainDeny = false;  // the kernel takes no errno in an answer (before 6.14)

void Refuse(int fd) {
  fanotify_response answer{};
  answer.fd = fd;
  answer.response = g_plainDeny ? FAN_DENY : platform::cf::DenyWithErrno(EIO);
  if (::write(g_group, &answer, sizeof answer) < 0 && errno == EINVAL && !g_plainDeny) {
    g_plainDeny = true;
    answer.response = FAN_DENY;
    ssize_t ignored = ::write(g_group, &answer, sizeof answer);
    (void)ignored;
  }
}

// Refuses every access the group reports now.
void RefuseReported() {
  alignas(fanotify_event_metadata) static char buffer[16 * 1024];
  for (;;) {
    const ssize_t length = ::read(g_group, buffer, sizeof buffer);
    if (length <= 0) return;
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    for (ssize_t left = length; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      if (event->fd < 0) continue;
      ::close(event->fd);
      Refuse(event->fd);
    }
  }
}

// A service has gone: the accesses it had taken wait for an answer by the
// numbers it held them under. A number that waits for nothing is ENOENT.
void RefuseTaken() {
  for (int fd = 0; fd < kMaxServiceFds; ++fd) Refuse(fd);
}

int Listen(const std::string& path, ino_t* inode) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path[0] != '/' || path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const std::string folder = path.substr(0, path.rfind('/'));
  if (!folder.empty() && ::mkdir(folder.c_str(), 0755) == 0) ::chmod(folder.c_str(), 0755);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  {
    // One that answers belongs to a holder that still runs.
    const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const bool taken = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    if (taken) return -1;
    ::unlink(path.c_str());
  }
  struct stat st{};
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 4) != 0 || ::lstat(path.c_str(), &st) != 0) {
    ::close(fd);
    return -1;
  }
  *inode = st.st_ino;
  return fd;
}

bool StillOurs(const std::string& path, ino_t inode) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && st.st_ino == inode;
}

// Hands the group to a root process: true when it took it.
bool HandOver(int socket, bool before) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != 0) return false;
  char flag = before ? 1 : 0;
  iovec part{&flag, 1};
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cmsg), &g_group, sizeof g_group);
  return ::sendmsg(socket, &msg, MSG_NOSIGNAL) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: nimbrel-filter-holder SOCKET\n");
    return 2;
  }
  ::umask(077);
  ::signal(SIGPIPE, SIG_IGN);
  // A stop of the system ends it with the rest; nothing else may.
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  const std::string path = argv[1];
  g_group = ::fanotify_init(platform::filter::GroupFlags(), platform::filter::GroupEventFlags());
  if (g_group < 0) {
    std::perror("nimbrel-filter-holder: fanotify_init");
    return 1;
  }
  ino_t inode = 0;
  const int listener = Listen(path, &inode);
  if (listener < 0) {
    std::fprintf(stderr, "nimbrel-filter-holder: cannot listen on %s\n", path.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int service = -1;
  bool served = false;
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {service >= 0 ? service : g_group, POLLIN, 0}};
    const int ready = ::poll(fds, 2, 2000);
    if (ready < 0 && errno != EINTR) return 1;
    if (ready == 0 && !StillOurs(path, inode)) break;
    if (service < 0 && (fds[1].revents & POLLIN)) RefuseReported();
    if (service >= 0 && fds[1].revents != 0) {
      char byte;
      const ssize_t n = ::recv(service, &byte, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ::close(service);
        service = -1;
        RefuseTaken();
        RefuseReported();
      }
    }
    if (fds[0].revents & POLLIN) {
      const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (socket < 0) continue;
      if (service < 0 && HandOver(socket, served)) {
        service = socket;
        served = true;
      } else {
        ::close(socket);
      }
    }
  }
  return 0;
}

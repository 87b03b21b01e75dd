#include "platform/filter/filter_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "platform/filter/fanotify_defs.h"
#include "platform/win32/state_record.h"

namespace platform::filter {

namespace {

using cf::DenyWithErrno;

// The layer's placeholder state (platform/win32/state_record.h), and the
// attributes of its earlier form, one per field (platform/win32/item_state.h).
constexpr const char* kPlaceholderAttr = "user.nimbrel.placeholder";
constexpr const char* kHydratedAttr = "user.nimbrel.hydrated";
// The longest record there can be: an identity of 65,535 bytes and every
// other part.
constexpr std::size_t kMaxStateRecord = 3 + 2 + 0xFFFF + 8 + 2 + 20;
// Version 1 named a root by device, inode and path; version 2 adds the
// folder's file handle ("-" where the file system has none).
constexpr const char* kRootsHeaderV1 = "nimbrel-filter-roots 1";
constexpr const char* kRootsHeader = "nimbrel-filter-roots 2";
// The marks of each way: pre-content events wait at each read and write;
// open-permission events at each open (exec included), and at each read of
// a descriptor opened without a fetch (the layer's own, below).
constexpr std::uint64_t kPreContentMask = FAN_PRE_ACCESS;
constexpr std::uint64_t kOpenMask = FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM | FAN_ACCESS_PERM;
constexpr std::uint64_t kOpenEvents = FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM;
// Accesses read from the kernel and not yet taken, at most, and how many
// of one file owner's are taken a turn.
constexpr std::size_t kMaxPending = 4096;
constexpr std::size_t kEventsPerUserTurn = 8;
constexpr std::size_t kMaxInspecting = 4096;
constexpr std::uint64_t kNoticeMask =
    FAN_DELETE | FAN_RENAME | FAN_CREATE | FAN_MODIFY | FAN_ONDIR | FAN_EVENT_ON_CHILD;

std::string FdPath(int fd) {
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  std::string path(PATH_MAX, '\0');
  ssize_t n = ::readlink(proc.c_str(), path.data(), path.size());
  if (n <= 0) return {};
  path.resize(static_cast<std::size_t>(n));
  return path;
}

bool PathIsInside(const std::string& path, const std::string& root) {
  if (root == "/") return !path.empty() && path[0] == '/';
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

// Attributes are read through the descriptor's /proc name: it works for
// O_PATH descriptors too, and nothing is opened (an open of a marked file
// would wait for this very service in open-permission mode).
std::string ProcName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string Attr(int fd, const char* name) {
  char value[16];
  ssize_t n = ::getxattr(ProcName(fd).c_str(), name, value, sizeof value);
  return n > 0 ? std::string(value, static_cast<std::size_t>(n)) : std::string();
}

// The item's state record as stored; nothing when it has none (ENODATA) or
// none that fits a record (an attribute anyone who can write the file may
// have written, of any size).
std::optional<std::string> StateRecordBytes(int fd) {
  const std::string name = ProcName(fd);
  std::string value(256, '\0');
  ssize_t n = ::getxattr(name.c_str(), state::kStateRecord, value.data(), value.size());
  if (n < 0 && errno == ERANGE) {
    value.assign(kMaxStateRecord, '\0');
    n = ::getxattr(name.c_str(), state::kStateRecord, value.data(), value.size());
  }
  if (n < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(n));
  return value;
}

// A regular placeholder file with content that is not in yet: the one kind
// of file whose read must never see its holes. An item with a record that
// cannot be read is no placeholder, as the layer reads it.
bool IsDehydrated(int fd, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  if (std::optional<std::string> bytes = StateRecordBytes(fd)) {
    const std::optional<state::StateRecord> record = state::DecodeStateRecord(*bytes);
    return record && record->placeholder && record->hydrated == false;
  }
  if (errno != ENODATA) return false;
  return Attr(fd, kPlaceholderAttr) == "1" && Attr(fd, kHydratedAttr) == "0";
}

// Frees every data block of a file, as the layer does: to the next 64 KiB.
void PunchOut(int fd, off_t size) {
  constexpr off_t kGrain = 64 * 1024;
  const off_t length = (size + kGrain - 1) / kGrain * kGrain;
  if (length > 0) ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, length);
}

// openat2 without following any link on the way, optionally only below dirFd.
int OpenNoLinks(int dirFd, const std::string& path, int flags, bool beneath) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | (beneath ? RESOLVE_BENEATH : 0);
  return static_cast<int>(::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how));
}

// The item behind an O_PATH descriptor, opened again with real access: the
// same inode, whatever its name holds by now.
int Reopen(int pathFd, int flags) {
  std::string proc = "/proc/self/fd/" + std::to_string(pathFd);
  return ::open(proc.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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

bool AllowedDenyErrno(int err) {
  switch (err) {
    case EIO: case EPERM: case EBUSY: case ETXTBSY: case EAGAIN: case ENOSPC: case EDQUOT:
      return true;
    default:
      return false;
  }
}

// The base name of a process's executable, or "" when it cannot be read
// (the process has gone, or it is a kernel thread). The process waits for
// the answer to its own event, so its number cannot be reused meanwhile;
// one killed meanwhile waits for nothing, whatever the answer.
std::string ExecutableName(pid_t pid) {
  if (pid <= 0) return {};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return {};
  std::string path(target, static_cast<std::size_t>(n));
  // An executable replaced or removed since it started keeps its name.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path.substr(path.rfind('/') + 1);
}

// Whether an argument after the program's own name holds "thumbnail": the
// thumbnail plugin of a generic worker. At most 4 KiB of the command line.
bool RunsThumbnailer(pid_t pid) {
  const std::string file = "/proc/" + std::to_string(pid) + "/cmdline";
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return false;
  char buffer[4096];
  std::size_t length = 0;
  while (length < sizeof buffer) {
    const ssize_t n = ::read(fd.get(), buffer + length, sizeof buffer - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
  }
  const std::string_view text(buffer, length);
  const std::size_t first = text.find('\0');
  return first != std::string_view::npos && text.find("thumbnail", first) != std::string_view::npos;
}

// Whether any entry of a folder of /proc passes the test (given its name);
// false when the folder cannot be read (the process has gone).
bool AnyEntry(const std::string& folder, const std::function<bool(const std::string&)>& test) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (test(entry->d_name)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// The open flags of a thread that waits inside open(2) or openat(2), from
// /proc/PID/task/TID/syscall ("NR ARG1 ARG2 ARG3 ..."; arguments in hex);
// none for a thread elsewhere, or inside openat2 (its flags are in memory).
std::optional<unsigned long> FlagsOfWaitingOpen(const std::string& syscallFile) {
  std::ifstream in(syscallFile);
  long number = -1;
  if (!(in >> number)) return std::nullopt;
  int flagsArgument = 0;
  if (number == SYS_openat) {
    flagsArgument = 3;
#ifdef SYS_open
  } else if (number == SYS_open) {
    flagsArgument = 2;
#endif
  } else {
    return std::nullopt;
  }
  std::string argument;
  for (int i = 1; i <= flagsArgument; ++i) {
    if (!(in >> argument)) return std::nullopt;
  }
  char* end = nullptr;
  const unsigned long flags = std::strtoul(argument.c_str(), &end, 16);
  if (end == argument.c_str()) return std::nullopt;
  return flags;
}

// The open flags of the process's descriptor N, from /proc/PID/fdinfo/N.
std::optional<unsigned long> FlagsOfDescriptor(const std::string& fdinfoFile) {
  std::ifstream info(fdinfoFile);
  std::string key;
  std::string flags;
  while (info >> key >> flags) {
    if (key != "flags:") continue;
    char* end = nullptr;
    const unsigned long value = std::strtoul(flags.c_str(), &end, 8);
    if (end == flags.c_str()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// Whether the reader opened this file with O_NOATIME: a read that asks not
// to count as an access (GLib's guess of a file's type from its first bytes,
// as a file manager makes it for every name it cannot tell; indexers and
// backups). The reader waits for the answer, so its files cannot change
// meanwhile.
// - A read (`opening` false): the file is among the process's descriptors,
//   found by device and inode, its flags in /proc/PID/fdinfo.
// - An open (the open-permission way): the open is still under way and the
//   file is not among them yet. A thread of the process that waits in an
//   open with O_NOATIME stands for it: the thread cannot be matched to the
//   file (the name is in its memory), but it waits, and such an open of a
//   placeholder of this user is what the event reports.
bool OpenedWithoutAccessTime(pid_t pid, const struct stat& file, bool opening) {
  if (pid <= 0) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  if (opening) {
    return AnyEntry(proc + "/task", [&](const std::string& thread) {
      const std::optional<unsigned long> flags = FlagsOfWaitingOpen(proc + "/task/" + thread + "/syscall");
      return flags && (*flags & O_NOATIME) != 0;
    });
  }
  return AnyEntry(proc + "/fd", [&](const std::string& descriptor) {
    struct stat st{};
    if (::stat((proc + "/fd/" + descriptor).c_str(), &st) != 0 || st.st_dev != file.st_dev ||
        st.st_ino != file.st_ino) {
      return false;
    }
    const std::optional<unsigned long> flags = FlagsOfDescriptor(proc + "/fdinfo/" + descriptor);
    return flags && (*flags & O_NOATIME) != 0;
  });
}

// Workers that also copy files for the user: blocked only as thumbnailers.
bool IsGenericWorker(const std::string& name) { return name == "kioworker" || name == "kioslave5"; }

// The user whose rights a process reads files with (its file-system uid),
// or -1 when it has gone or cannot be read. The process waits for the
// answer to its own event, so its number cannot be reused meanwhile.
uid_t ReaderUid(pid_t pid) {
  if (pid <= 0) return static_cast<uid_t>(-1);
  const std::string file = "/proc/" + std::to_string(pid) + "/status";
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return static_cast<uid_t>(-1);
  char buffer[4096];
  std::size_t length = 0;
  while (length < sizeof buffer - 1) {
    const ssize_t n = ::read(fd.get(), buffer + length, sizeof buffer - 1 - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
  }
  const std::string_view text(buffer, length);
  const std::size_t at = text.find("\nUid:");
  if (at == std::string_view::npos) return static_cast<uid_t>(-1);
  // Real, effective, saved and file-system uid, in that order.
  std::istringstream fields(std::string(text.substr(at + 5, text.find('\n', at + 1) - at - 5)));
  unsigned long ids[4] = {};
  for (unsigned long& id : ids) {
    if (!(fields >> id)) return static_cast<uid_t>(-1);
  }
  return static_cast<uid_t>(ids[3]);
}

// A folder's file handle as hex (type, then bytes), or "" where the file
// system gives none.
std::string FolderHandle(int fd) {
  alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
  auto* head = reinterpret_cast<file_handle*>(storage);
  head->handle_bytes = MAX_HANDLE_SZ;
  int mount = 0;
  if (::name_to_handle_at(fd, "", head, &mount, AT_EMPTY_PATH) != 0) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string text = std::to_string(head->handle_type) + ":";
  const unsigned char* bytes = storage + offsetof(file_handle, f_handle);
  for (unsigned i = 0; i < head->handle_bytes && i < MAX_HANDLE_SZ; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
  return text;
}

// Whether the folder (dev, ino) is the one behind fd or one of its
// parents, followed by ".." up to the top of the tree.
bool IsAtOrAbove(int fd, dev_t dev, ino_t ino) {
  int current = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  bool found = false;
  for (int depth = 0; depth < 4096 && current >= 0 && !found; ++depth) {
    struct stat st{};
    if (::fstat(current, &st) != 0) break;
    found = st.st_dev == dev && st.st_ino == ino;
    const int parent = ::openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat above{};
    const bool top = parent < 0 || ::fstat(parent, &above) != 0 ||
                     (above.st_dev == st.st_dev && above.st_ino == st.st_ino);
    ::close(current);
    current = parent;
    if (top) break;
  }
  if (current >= 0) ::close(current);
  return found;
}

// Whether a registered root still is where its name leads: the same
// folder (device, inode and, where there is one, file handle); *keep gets
// a descriptor of it.
bool RootInPlace(const std::string& path, dev_t dev, ino_t ino, const std::string& handle,
                 int* keep = nullptr) {
  Fd fd(OpenNoLinks(AT_FDCWD, path, O_PATH | O_DIRECTORY, false));
  struct stat at{};
  if (fd.get() < 0 || ::fstat(fd.get(), &at) != 0 || at.st_dev != dev || at.st_ino != ino) return false;
  if (!handle.empty() && FolderHandle(fd.get()) != handle) return false;
  if (keep != nullptr) *keep = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  return true;
}

}  // namespace

// A walk of a root's tree, resumed slice by slice on the walker.
struct FilterService::WalkState {
  uid_t uid = 0;
  Root root;
  bool started = false;
  int result = 0;
  std::unique_ptr<Fd> top;
  std::vector<std::string> pending{"."};
  std::string folder;     // the one being read, below top
  DIR* dir = nullptr;
  std::set<std::pair<dev_t, ino_t>> seen;  // hard links are marked once
  Clock::duration spent{};
  ~WalkState() {
    if (dir != nullptr) ::closedir(dir);
  }
};

FilterService::FilterService(Settings settings) : settings_(std::move(settings)) {}

FilterService::~FilterService() {
  for (auto& client : clients_) EndClient(*client);
  if (contentFd_ >= 0) ::close(contentFd_);
  if (holderLink_ >= 0) ::close(holderLink_);
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(settings_.socketPath.c_str());
  }
}

std::string FilterService::ModeLine() const {
  if (settings_.events != EventMode::Auto) return std::string("events: ") + EventModeName(settings_.events);
  if (!features_.preContent) {
    return "events: open (Linux " + features_.release + " has no pre-content events)";
  }
  return "events: auto (pre-content where the file system allows it, open elsewhere)";
}

std::string FilterService::Start() {
  features_ = ProbeKernel();
  if (std::string missing = MissingFeature(features_); !missing.empty()) return missing;
  if (settings_.events == EventMode::PreContent && !features_.preContent) {
    return "--events pre-content: Linux " + features_.release +
           " lacks FAN_PRE_ACCESS pre-content events (Linux 6.14 and later)";
  }
  if (settings_.holderSocket.empty()) {
    contentFd_ = ::fanotify_init(GroupFlags(), GroupEventFlags());
    if (contentFd_ < 0) return std::string("fanotify_init: ") + std::strerror(errno);
  } else {
    std::string error;
    contentFd_ = HeldGroup(settings_.holderSocket, &holderLink_, &inherited_, &error);
    if (contentFd_ < 0) return error;
  }

  const std::string users = settings_.stateFolder + "/users";
  ::mkdir(settings_.stateFolder.c_str(), 0755);
  ::mkdir(users.c_str(), 0700);
  struct stat st{};
  if (::lstat(users.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 077) != 0) {
    return "state folder " + users + " is missing or not root's own (mode 0700)";
  }

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (settings_.socketPath.size() >= sizeof address.sun_path) return "socket path too long";
  std::memcpy(address.sun_path, settings_.socketPath.c_str(), settings_.socketPath.size() + 1);
  const std::string folder = settings_.socketPath.substr(0, settings_.socketPath.rfind('/'));
  // Created reachable for every user (the service's umask is 077).
  if (!folder.empty() && ::mkdir(folder.c_str(), 0755) == 0) ::chmod(folder.c_str(), 0755);
  listenFd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return std::string("socket: ") + std::strerror(errno);
  {
    // A socket left by a service that ended without cleaning up goes; one
    // that answers belongs to a service that still runs.
    Fd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      ::close(listenFd_);
      listenFd_ = -1;
      return "another service listens on " + settings_.socketPath;
    }
    ::unlink(settings_.socketPath.c_str());
  }
  const int one = 1;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(settings_.socketPath.c_str(), 0666) != 0 ||
      ::setsockopt(listenFd_, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0 ||
      ::listen(listenFd_, 128) != 0) {
    return settings_.socketPath + ": " + std::strerror(errno);
  }
  LoadRoots();
  return {};
}

int FilterService::Run(int signalFd) {
  std::vector<pollfd> fds;
  std::vector<Client*> owners;  // the client of each entry, or null
  std::vector<bool> isNotify;
  constexpr std::size_t kFixed = 5;  // signals, listener, group, walker, inspector
  for (;;) {
    fds.clear();
    owners.clear();
    isNotify.clear();
    auto add = [&](int fd, short events, Client* owner, bool notify) {
      fds.push_back({fd, events, 0});
      owners.push_back(owner);
      isNotify.push_back(notify);
    };
    const Clock::time_point now = Clock::now();
    add(signalFd, POLLIN, nullptr, false);
    // Out of descriptors: new connections wait in the backlog a while.
    add(now < acceptPausedUntil_ ? -1 : listenFd_, POLLIN, nullptr, false);
    // Accesses already queued are taken first: no more are read meanwhile
    // once many wait.
    add(pendingCount_ < kMaxPending ? contentFd_ : -1, POLLIN, nullptr, false);
    add(walker_.fd(), POLLIN, nullptr, false);
    add(inspector_.fd(), POLLIN, nullptr, false);
    bool waiting = false;
    for (auto& client : clients_) {
      const short in = client->busy ? 0 : POLLIN;
      add(client->fd, static_cast<short>(in | (client->queue.empty() ? 0 : POLLOUT)), client.get(), false);
      if (client->notifyGroup >= 0) add(client->notifyGroup, POLLIN, client.get(), true);
      waiting = waiting || !client->events.empty();
    }
    int timeout = waiting ? 1000 : -1;
    if (pendingCount_ != 0 && inspecting_.size() < kMaxInspecting) timeout = 0;
    if (now < acceptPausedUntil_) timeout = 250;
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return 1;
    if (fds[0].revents & POLLIN) break;
    // One batch of kernel events a turn; whatever came after waits for the
    // next turn, behind every answer and request that came meanwhile.
    if (fds[2].revents & POLLIN) ReadContentEvents();
    ServeContentEvents(kEventsPerUserTurn);
    if (fds[3].revents & POLLIN) {
      for (auto& done : walker_.TakeDone()) done();
    }
    if (fds[4].revents & POLLIN) {
      for (auto& done : inspector_.TakeDone()) done();
    }
    for (std::size_t i = kFixed; i < fds.size(); ++i) {
      Client& client = *owners[i];
      if (client.closing || fds[i].revents == 0) continue;
      if (isNotify[i]) {
        ReadNotices(client);
        continue;
      }
      if (fds[i].revents & POLLOUT) Flush(client);
      if (fds[i].revents & POLLIN) {
        Serve(client);
      } else if (fds[i].revents & (POLLHUP | POLLERR)) {
        EndClient(client);
      }
    }
    if (fds[1].revents & POLLIN) Accept();
    if (Clock::now() >= nextProgressCheck_) {
      CheckProgress();
      nextProgressCheck_ = Clock::now() + std::chrono::seconds(1);
    }
    std::erase_if(clients_, [](const std::unique_ptr<Client>& client) { return client->closing; });
  }
  // Every access waiting for a provider, and every one the kernel still
  // holds, is refused before the group goes: a closed group lets them all
  // through. A flood that never ends is cut after a second: the holder
  // refuses what is left once this service has gone.
  for (auto& client : clients_) EndClient(*client);
  for (int fd : inspecting_) Answer(fd, DenyWithErrno(EIO));
  inspecting_.clear();
  const Clock::time_point until = Clock::now() + std::chrono::seconds(1);
  do {
    ServeContentEvents(kMaxPending);
  } while (Clock::now() < until && ReadContentEvents());
  ServeContentEvents(kMaxPending);
  return 0;
}

void FilterService::Accept() {
  // A bounded number a turn: a burst of connections waits in the backlog.
  for (int n = 0; n < 64; ++n) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        acceptPausedUntil_ = Clock::now() + std::chrono::milliseconds(250);
        LogRefusal(static_cast<uid_t>(-1), "descriptors of the service");
      }
      return;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    const int one = 1;
    std::size_t open = 0;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) {
      for (auto& client : clients_) open += client->uid == peer.uid && !client->closing;
    }
    if (length == sizeof peer && open >= settings_.maxClients) LogRefusal(peer.uid, "sockets");
    if (length != sizeof peer || open >= settings_.maxClients ||
        ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0) {
      ::close(fd);
      continue;
    }
    auto client = std::make_unique<Client>();
    client->fd = fd;
    client->serial = nextSerial_++;
    client->uid = peer.uid;
    client->pid = peer.pid;
    clients_.push_back(std::move(client));
  }
}

FilterService::Client* FilterService::FindClient(std::uint64_t serial) {
  for (auto& client : clients_) {
    if (client->serial == serial && !client->closing) return client.get();
  }
  return nullptr;
}

void FilterService::LogRefusal(uid_t uid, const char* quota) {
  const Clock::time_point now = Clock::now();
  auto [it, added] = logged_.try_emplace({uid, quota}, now);
  if (!added) {
    if (now - it->second < std::chrono::minutes(1)) return;
    it->second = now;
  }
  if (uid == static_cast<uid_t>(-1)) {
    std::fprintf(stderr, "nimbrel-filterd: out of %s, new connections wait\n", quota);
  } else {
    std::fprintf(stderr, "nimbrel-filterd: user %u is over its quota of %s: refused\n",
                 static_cast<unsigned>(uid), quota);
  }
  std::fflush(stderr);
}

void FilterService::Reply(Client& client, int error, std::uint64_t token, std::string text) {
  Outgoing reply;
  reply.header.type = Type::Reply;
  reply.header.error = error;
  reply.header.id = token;
  reply.payload = std::move(text);
  Queue(client, std::move(reply));
}

void FilterService::Queue(Client& client, Outgoing message) {
  if (client.closing) return;
  if (client.queue.empty()) {
    std::vector<int> fds;
    if (message.fd >= 0) fds.push_back(message.fd);
    int err = Send(client.fd, message.header, message.payload, fds, true);
    if (err == 0) return;
    if (err != EAGAIN) {
      EndClient(client);
      return;
    }
  }
  const std::size_t bytes = sizeof(Header) + message.payload.size();
  std::size_t& userBytes = queuedBytes_[client.uid];
  if (client.queue.size() >= settings_.maxQueued || client.queuedBytes + bytes > settings_.maxQueuedBytes ||
      userBytes + bytes > settings_.maxUserQueuedBytes) {
    // A client that does not read: its access is refused, its notice lost.
    LogRefusal(client.uid, "bytes waiting to be read");
    if (message.header.type == Type::Event) {
      auto it = client.events.find(message.header.id);
      if (it != client.events.end()) {
        Answer(it->second.fd, DenyWithErrno(EIO));
        client.events.erase(it);
        AddWaiting(client.rootUid, -1);
      }
    }
    return;
  }
  client.queuedBytes += bytes;
  userBytes += bytes;
  client.queue.push_back(std::move(message));
}

void FilterService::Flush(Client& client) {
  while (!client.queue.empty() && !client.closing) {
    Outgoing& message = client.queue.front();
    std::vector<int> fds;
    if (message.fd >= 0) fds.push_back(message.fd);
    int err = Send(client.fd, message.header, message.payload, fds, true);
    if (err == EAGAIN) return;
    if (err != 0) {
      EndClient(client);
      return;
    }
    Dequeued(client, sizeof(Header) + message.payload.size());
    client.queue.pop_front();
  }
}

void FilterService::Dequeued(Client& client, std::size_t bytes) {
  client.queuedBytes -= bytes;
  auto it = queuedBytes_.find(client.uid);
  if (it == queuedBytes_.end()) return;
  it->second -= std::min(it->second, bytes);
  if (it->second == 0) queuedBytes_.erase(it);
}

void FilterService::EndClient(Client& client) {
  if (client.closing) return;
  client.closing = true;
  Dequeued(client, client.queuedBytes);
  client.queue.clear();
  if (client.role == Role::Provider) {
    RefuseEvents(client);
    if (client.notifyGroup >= 0) ::close(client.notifyGroup);
    client.notifyGroup = -1;
    if (client.rootFd >= 0) ::close(client.rootFd);
    client.rootFd = -1;
    if (client.notices != nullptr) client.notices->provider = nullptr;
  } else if (client.role == Role::Notices && client.provider != nullptr) {
    client.provider->notices = nullptr;
  }
  ::close(client.fd);
}

void FilterService::Serve(Client& client) {
  // A provider's answers are all taken (up to a bound a turn): they let
  // its readers go. Anything else, one request a turn.
  const int bound = client.role == Role::Provider ? 256 : 1;
  for (int n = 0; n < bound && !client.closing && !client.busy; ++n) {
    Message message;
    int err = Receive(client.fd, message);
    if (err == EAGAIN) return;
    if (err != 0) {
      EndClient(client);
      return;
    }
    // The kernel's word on the sender of this very message: a socket passed
    // on to another user's process speaks for that user, and is refused.
    const bool sameSender =
        message.senderUid == static_cast<uid_t>(-1) || message.senderUid == client.uid;
    if (client.role != Role::New) {
      if (client.role == Role::Provider && sameSender && !message.truncated &&
          message.header.type == Type::Respond) {
        Respond(client, message);
      }
      CloseFds(message);
      continue;
    }
    if (message.truncated || !sameSender) {
      CloseFds(message);
      Reply(client, message.truncated ? EMSGSIZE : EPERM);
      continue;
    }
    ServeRequest(client, message);
    CloseFds(message);
  }
}

void FilterService::ServeRequest(Client& client, Message& message) {
  switch (message.header.type) {
    case Type::Register: {
      uid_t owner = 0;
      Root root;
      bool walk = false;
      const int err = Register(client, message, owner, root, walk);
      if (err != 0 || !walk) {
        Reply(client, err);
        break;
      }
      StartWalk(client, owner, root, [this](Client& waiting, int result) { Reply(waiting, result); });
      break;
    }
    case Type::Connect: Connect(client, message); break;
    case Type::Attach: Reply(client, Attach(client, message)); break;
    case Type::Mark: Reply(client, Mark(client, message)); break;
    case Type::MarkMany: {
      if (message.fds.empty()) {
        Reply(client, EINVAL);
      } else {
        Reply(client, 0, 0, MarkMany(client, message));
      }
      break;
    }
    case Type::Unmark: Reply(client, Unmark(client, message)); break;
    case Type::Watch: Reply(client, Watch(client, message)); break;
    case Type::WatchMany: {
      if (message.fds.empty()) {
        Reply(client, EINVAL);
      } else if (ProviderOfToken(client, message.header.id) == nullptr) {
        Reply(client, ENOENT);
      } else {
        Reply(client, 0, 0, WatchMany(client, message));
      }
      break;
    }
    default: Reply(client, EINVAL); break;
  }
}

int FilterService::Register(Client& client, Message& message, uid_t& owner, Root& root, bool& walk) {
  walk = false;
  if (message.fds.size() != 1) return EINVAL;
  struct stat st{};
  if (::fstat(message.fds[0], &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  owner = st.st_uid;
  if (client.uid != 0 && client.uid != owner) return EPERM;
  root.path = FdPath(message.fds[0]);
  root.dev = st.st_dev;
  root.ino = st.st_ino;
  root.handle = FolderHandle(message.fds[0]);
  // The name must lead to this very folder without a link on the way: the
  // registration is restored by name.
  if (root.path.empty() || root.path[0] != '/' || root.path.find('\n') != std::string::npos) {
    return ENOENT;
  }
  int folder = -1;
  if (!RootInPlace(root.path, root.dev, root.ino, root.handle, &folder)) return ENOENT;
  Fd again(folder);
  User& user = users_[owner];
  for (Root& known : user.roots) {
    if (known.dev == root.dev && known.ino == root.ino && known.handle == root.handle) {
      root.mode = known.mode;
      if (known.path != root.path) {
        known.path = root.path;
        if (!SaveRoots(owner)) return EIO;
      }
      return 0;
    }
  }
  // A way this root cannot be held in refuses it as a whole, before any
  // file is left out.
  if (int err = ResolveMode(again.get(), root.mode); err != 0) return err;
  // Roots that have gone (deleted, moved away, another folder in their
  // place) make room first, and their providers end.
  std::vector<Root> gone;
  std::erase_if(user.roots, [&gone](const Root& known) {
    if (RootInPlace(known.path, known.dev, known.ino, known.handle)) return false;
    gone.push_back(known);
    return true;
  });
  if (!gone.empty()) {
    EndProvidersOf(owner, gone);
    if (!SaveRoots(owner)) return EIO;
  }
  if (user.roots.size() >= settings_.maxRoots) {
    LogRefusal(owner, "sync roots");
    return EDQUOT;
  }
  user.roots.push_back(root);
  if (!SaveRoots(owner)) {
    user.roots.pop_back();
    return EIO;
  }
  walk = true;
  return 0;
}

void FilterService::EndProvidersOf(uid_t owner, const std::vector<Root>& gone) {
  for (auto& client : clients_) {
    if (client->role != Role::Provider || client->closing || client->rootUid != owner) continue;
    for (const Root& root : gone) {
      if (client->root.dev == root.dev && client->root.ino == root.ino) EndClient(*client);
    }
  }
}

void FilterService::StartWalk(Client& client, uid_t owner, const Root& root,
                              std::function<void(Client&, int)> finish) {
  client.busy = true;
  auto walk = std::make_shared<WalkState>();
  walk->uid = owner;
  walk->root = root;
  const std::uint64_t serial = client.serial;
  const Clock::duration budget = std::chrono::seconds(settings_.walkSeconds);
  walker_.Post(owner, [this, walk, serial, budget, finish]() -> std::optional<Worker::Done> {
    // A slice at a time, so that other users' walks go on in between.
    const Clock::time_point start = Clock::now();
    const bool done = WalkSlice(*walk, start + std::chrono::milliseconds(50));
    walk->spent += Clock::now() - start;
    if (!done && walk->spent < budget) return std::nullopt;
    const int result = done ? walk->result : ETIMEDOUT;
    const uid_t owner = walk->uid;
    return Worker::Done([this, serial, finish, result, owner] {
      if (result == ETIMEDOUT) LogRefusal(owner, "walk time");
      if (Client* waiting = FindClient(serial)) {
        waiting->busy = false;
        finish(*waiting, result);
      }
    });
  });
}

void FilterService::Connect(Client& client, Message& message) {
  std::vector<std::string> blocked;
  if (!ParsePrograms(message.payload, blocked)) {
    Reply(client, EINVAL);
    return;
  }
  uid_t owner = 0;
  Root root;
  bool walk = false;
  if (int err = Register(client, message, owner, root, walk); err != 0) {
    Reply(client, err);
    return;
  }
  auto folder = std::make_shared<Fd>(::fcntl(message.fds[0], F_DUPFD_CLOEXEC, 0));
  auto finish = [this, owner, root, folder, blocked](Client& waiting, int err) mutable {
    if (err == 0) err = BecomeProvider(waiting, owner, root, folder->get(), std::move(blocked));
    // The way the root's placeholders are held, for the provider's log.
    Reply(waiting, err, err == 0 ? waiting.token : 0,
          err == 0 ? std::string(EventModeName(waiting.root.mode)) : std::string());
  };
  if (walk) {
    StartWalk(client, owner, root, std::move(finish));
  } else {
    finish(client, 0);
  }
}

int FilterService::BecomeProvider(Client& client, uid_t owner, const Root& root, int folderFd,
                                  std::vector<std::string> blocked) {
  if (folderFd < 0) return EMFILE;
  // One provider for a tree of a user's: another of the same user at, below
  // or above this folder holds it (by device and inode, wherever the
  // folders are now). Other users' providers never stand in the way.
  std::size_t providers = 0;
  for (auto& other : clients_) {
    if (other->role != Role::Provider || other->closing || other->rootUid != owner) continue;
    ++providers;
    if (IsAtOrAbove(folderFd, other->root.dev, other->root.ino) ||
        IsAtOrAbove(other->rootFd, root.dev, root.ino)) {
      return EBUSY;
    }
  }
  if (providers >= settings_.maxRoots) {
    LogRefusal(owner, "providers");
    return EDQUOT;
  }
  int group = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME |
                                  FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS,
                              O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (group < 0) return errno;
  std::uint64_t token = 0;
  while (token == 0) {
    if (::getrandom(&token, sizeof token, 0) != sizeof token) {
      ::close(group);
      return EAGAIN;
    }
  }
  client.rootFd = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
  if (client.rootFd < 0) {
    ::close(group);
    return errno;
  }
  client.role = Role::Provider;
  client.rootUid = owner;
  client.root = root;
  client.token = token;
  client.notifyGroup = group;
  client.blocked = std::move(blocked);
  return 0;
}

int FilterService::Attach(Client& client, const Message& message) {
  for (auto& other : clients_) {
    if (other->role == Role::Provider && !other->closing && other->token == message.header.id &&
        other->uid == client.uid && other->notices == nullptr) {
      client.role = Role::Notices;
      client.provider = other.get();
      other->notices = &client;
      return 0;
    }
  }
  return ENOENT;
}

int FilterService::Mark(Client& client, const Message& message) {
  if (message.fds.size() != 1) return EINVAL;
  return MarkOne(client, message.fds[0]);
}

std::string FilterService::MarkMany(Client& client, const Message& message) {
  std::string errors;
  errors.reserve(message.fds.size() * sizeof(std::int32_t));
  for (int fd : message.fds) {
    const std::int32_t err = MarkOne(client, fd);
    errors.append(reinterpret_cast<const char*>(&err), sizeof err);
  }
  return errors;
}

int FilterService::MarkOne(Client& client, int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (client.uid != 0 && client.uid != st.st_uid) return EPERM;
  const Root* root = FindRoot(st.st_uid, FdPath(fd));
  if (root == nullptr) return ENOENT;
  return MarkFile(st.st_uid, fd, st, root->mode);
}

int FilterService::Unmark(Client& client, const Message& message) {
  if (message.fds.size() != 1) return EINVAL;
  struct stat st{};
  if (::fstat(message.fds[0], &st) != 0) return errno;
  if (client.uid != 0 && client.uid != st.st_uid) return EPERM;
  const std::string name = ProcName(message.fds[0]);
  for (std::uint64_t mask : {kOpenMask, kPreContentMask}) {
    if (mask == kPreContentMask && !features_.preContent) continue;
    ::fanotify_mark(contentFd_, FAN_MARK_REMOVE, mask, AT_FDCWD, name.c_str());
  }
  std::lock_guard<std::mutex> lock(marksMutex_);
  if (auto it = marks_.find(st.st_uid); it != marks_.end()) it->second.erase({st.st_dev, st.st_ino});
  return 0;
}

FilterService::Client* FilterService::ProviderOfToken(const Client& client, std::uint64_t token) {
  Client* provider = nullptr;
  for (auto& other : clients_) {
    if (other->role == Role::Provider && !other->closing && other->token == token &&
        other->uid == client.uid) {
      provider = other.get();
    }
  }
  return provider;
}

int FilterService::Watch(Client& client, const Message& message) {
  if (message.fds.size() != 1) return EINVAL;
  const Client* provider = ProviderOfToken(client, message.header.id);
  if (provider == nullptr) return ENOENT;
  return WatchOne(client, *provider, message.fds[0]);
}

std::string FilterService::WatchMany(Client& client, const Message& message) {
  const Client* provider = ProviderOfToken(client, message.header.id);
  std::string errors;
  errors.reserve(message.fds.size() * sizeof(std::int32_t));
  for (int fd : message.fds) {
    const std::int32_t err = provider == nullptr ? ENOENT : WatchOne(client, *provider, fd);
    errors.append(reinterpret_cast<const char*>(&err), sizeof err);
  }
  return errors;
}

int FilterService::WatchOne(const Client& client, const Client& provider, int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (client.uid != 0 && st.st_uid != provider.rootUid) return EPERM;
  if (!PathIsInside(FdPath(fd), provider.root.path)) return EPERM;
  if (::fanotify_mark(provider.notifyGroup, FAN_MARK_ADD | FAN_MARK_ONLYDIR, kNoticeMask, fd, nullptr) != 0) {
    return errno;
  }
  return 0;
}

void FilterService::Respond(Client& client, const Message& message) {
  auto it = client.events.find(message.header.id);
  if (it == client.events.end()) return;
  std::uint32_t response = message.header.response;
  if (response != FAN_ALLOW) {
    const int err = static_cast<int>(response >> 24);
    response = DenyWithErrno(AllowedDenyErrno(err) ? err : EIO);
  }
  Answer(it->second.fd, response);
  client.events.erase(it);
  AddWaiting(client.rootUid, -1);
}

std::uint32_t FilterService::Denial(std::uint32_t response) const {
  // Before 6.14 a denial carries no errno: the reader gets EPERM.
  return response == FAN_ALLOW || features_.denyErrno ? response : FAN_DENY;
}

void FilterService::Answer(int fd, std::uint32_t response) {
  // The kernel finds the event by the number alone. Closed first, so that
  // the waiting process, once let go, finds the file open nowhere else
  // (leases, sharing checks); nothing opens in between on this one thread.
  // The workers open nothing but /proc files and folders, never a marked
  // file, and a number they take meanwhile is never answered with.
  ::close(fd);
  fanotify_response answer{};
  answer.fd = fd;
  answer.response = Denial(response);
  // ENOENT: the waiting process has gone and the kernel dropped the event.
  ssize_t ignored = ::write(contentFd_, &answer, sizeof answer);
  (void)ignored;
}

void FilterService::RefuseEvents(Client& provider) {
  for (auto& [id, waiting] : provider.events) {
    const int fd = waiting.fd;
    // Data a fetch wrote before its provider ended goes again, so that the
    // next fetch starts from an empty file. A fetch that completed has
    // marked the file hydrated already and keeps its data.
    struct stat st{};
    if (::fstat(fd, &st) == 0 && IsDehydrated(fd, st) && ::lseek(fd, 0, SEEK_DATA) >= 0) {
      PunchOut(fd, st.st_size);
    }
    Answer(fd, DenyWithErrno(EIO));
  }
  AddWaiting(provider.rootUid, -static_cast<int>(provider.events.size()));
  provider.events.clear();
}

void FilterService::AddWaiting(uid_t uid, int delta) {
  std::size_t& count = waiting_[uid];
  count = delta < 0 && static_cast<std::size_t>(-delta) > count ? 0 : count + delta;
  if (count == 0) waiting_.erase(uid);
}

void FilterService::CheckProgress() {
  const Clock::time_point now = Clock::now();
  const auto limit = std::chrono::seconds(settings_.progressSeconds);
  for (auto& client : clients_) {
    if (client->closing || client->role != Role::Provider) continue;
    for (auto it = client->events.begin(); it != client->events.end();) {
      Waiting& waiting = it->second;
      struct stat st{};
      if (::fstat(waiting.fd, &st) == 0 && st.st_blocks != waiting.blocks) {
        // New data: the provider is at work.
        waiting.blocks = st.st_blocks;
        waiting.deadline = now + limit;
      }
      if (now < waiting.deadline) {
        ++it;
        continue;
      }
      Answer(waiting.fd, DenyWithErrno(EIO));
      it = client->events.erase(it);
      AddWaiting(client->rootUid, -1);
    }
  }
}

bool FilterService::ReadContentEvents() {
  alignas(fanotify_event_metadata) static char buffer[64 * 1024];
  ssize_t length = ::read(contentFd_, buffer, sizeof buffer);
  if (length <= 0) return false;
  auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
  for (; FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length)) {
    if (event->vers != FANOTIFY_METADATA_VERSION || event->fd < 0) continue;
    if (!(event->mask & (kPreContentMask | kOpenMask))) {
      ::close(event->fd);
      continue;
    }
    Pending access;
    access.fd = event->fd;
    access.pid = event->pid;
    access.isOpen = (event->mask & kOpenEvents) != 0;
    std::size_t pos = event->metadata_len;
    while (pos + sizeof(fanotify_event_info_header) <= event->event_len) {
      auto* header = reinterpret_cast<fanotify_event_info_header*>(reinterpret_cast<char*>(event) + pos);
      if (header->len == 0 || pos + header->len > event->event_len) break;
      if (header->info_type == cf::kInfoTypeRange && header->len >= sizeof(cf::EventInfoRange)) {
        auto* range = reinterpret_cast<cf::EventInfoRange*>(header);
        access.offset = range->offset;
        access.count = range->count;
        access.haveRange = true;
      }
      pos += header->len;
    }
    // Queued by the file's owner: whose provider would serve it.
    struct stat st{};
    if (::fstat(access.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      Answer(access.fd, FAN_ALLOW);
      continue;
    }
    pending_[st.st_uid].push_back(access);
    ++pendingCount_;
  }
  return true;
}

void FilterService::ServeContentEvents(std::size_t perUser) {
  // Round the owners, starting after the one served last.
  std::vector<uid_t> owners;
  for (auto it = pending_.upper_bound(lastServed_); it != pending_.end(); ++it) owners.push_back(it->first);
  for (auto it = pending_.begin(); it != pending_.end() && it->first <= lastServed_; ++it) {
    owners.push_back(it->first);
  }
  for (uid_t owner : owners) {
    lastServed_ = owner;
    for (std::size_t n = 0; n < perUser; ++n) {
      // Accesses the inspector still has hold descriptors: past a bound,
      // the rest wait here (and the kernel's, there).
      if (inspecting_.size() >= kMaxInspecting) return;
      auto queue = pending_.find(owner);
      if (queue == pending_.end() || queue->second.empty()) break;
      const Pending access = queue->second.front();
      queue->second.pop_front();
      --pendingCount_;
      if (queue->second.empty()) pending_.erase(queue);
      struct stat st{};
      if (::fstat(access.fd, &st) != 0) {
        Answer(access.fd, FAN_ALLOW);
        continue;
      }
      OnContentEvent(access, st);
    }
  }
}

void FilterService::OnContentEvent(const Pending& access, const struct stat& st) {
  const int fd = access.fd;
  const pid_t pid = access.pid;
  if (!S_ISREG(st.st_mode) || (access.isOpen && IsClientProcess(pid, st.st_uid))) {
    Answer(fd, FAN_ALLOW);
    return;
  }
  // Owner and place as they are now: a file chowned, or moved out of its
  // root, reaches no provider.
  const std::string path = FdPath(fd);
  const bool dehydrated = IsDehydrated(fd, st);
  Client* provider = FindProvider(st.st_uid, path);
  if (provider == nullptr) {
    Answer(fd, dehydrated ? DenyWithErrno(EIO) : FAN_ALLOW);
    return;
  }
  const uid_t owner = st.st_uid;
  Header event;
  event.type = Type::Event;
  event.haveRange = access.haveRange;
  event.offset = access.offset;
  event.count = access.count;
  // Who reads is learnt from /proc on the inspector, each file owner's
  // events in turn. Meanwhile the access counts against nobody's quota:
  // another user's reads of a user's files must not use up hers.
  inspecting_.insert(fd);
  const std::uint64_t serial = provider->serial;
  const bool programs = dehydrated && !provider->blocked.empty();
  const bool opening = access.isOpen;
  inspector_.Post(owner, [this, serial, owner, fd, pid, event, path, dehydrated, programs,
                          opening]() -> std::optional<Worker::Done> {
    Reader reader;
    reader.uid = ReaderUid(pid);
    if (programs) {
      reader.program = ExecutableName(pid);
      reader.thumbnailer = IsGenericWorker(reader.program) && RunsThumbnailer(pid);
    }
    reader.opening = opening;
    struct stat file{};
    reader.noAccessTime =
        dehydrated && ::fstat(fd, &file) == 0 && OpenedWithoutAccessTime(pid, file, opening);
    return Worker::Done([this, serial, owner, fd, pid, event, path, dehydrated, reader] {
      OnInspected(serial, owner, fd, pid, event, path, dehydrated, reader);
    });
  });
}

bool FilterService::ReaderAllowed(const Client& provider, const Reader& reader) const {
  return OwnReader(provider, reader) || (reader.uid == 0 && settings_.rootReaders);
}

bool FilterService::OwnReader(const Client& provider, const Reader& reader) const {
  // The root's user, or the provider process's own (root, serving a user's
  // root for it).
  return reader.uid == provider.rootUid || reader.uid == provider.uid;
}

void FilterService::OnInspected(std::uint64_t providerSerial, uid_t owner, int fd, pid_t pid, Header event,
                                const std::string& path, bool dehydrated, const Reader& reader) {
  inspecting_.erase(fd);
  Client* provider = FindClient(providerSerial);
  if (provider == nullptr || provider->role != Role::Provider) {
    Answer(fd, dehydrated ? DenyWithErrno(EIO) : FAN_ALLOW);
    return;
  }
  // Another user's reader, root's too unless the administrator lets them
  // through, is refused at once: the provider is not asked, and never
  // holds nor learns of another user's process.
  if (!ReaderAllowed(*provider, reader)) {
    Answer(fd, dehydrated ? DenyWithErrno(reader.uid == static_cast<uid_t>(-1) ? EIO : EPERM) : FAN_ALLOW);
    return;
  }
  if (waiting_.count(owner) != 0 && waiting_[owner] >= settings_.maxWaiting) {
    LogRefusal(owner, "waiting reads");
    Answer(fd, dehydrated ? DenyWithErrno(EIO) : FAN_ALLOW);
    return;
  }
  // Root's readers let through for backups are never named to the provider.
  const pid_t told = OwnReader(*provider, reader) ? pid : 0;
  if (dehydrated && RefuseBlocked(*provider, fd, told, reader, path)) return;
  event.id = nextEventId_++;
  event.pid = told;
  Waiting waiting;
  waiting.fd = fd;
  waiting.deadline = Clock::now() + std::chrono::seconds(settings_.progressSeconds);
  struct stat st{};
  if (::fstat(fd, &st) == 0) waiting.blocks = st.st_blocks;
  provider->events[event.id] = waiting;
  AddWaiting(owner, 1);
  Outgoing message;
  message.header = event;
  message.fd = fd;
  Queue(*provider, std::move(message));
}

bool FilterService::RefuseBlocked(Client& provider, int fd, pid_t pid, const Reader& reader,
                                  const std::string& path) {
  // A read that asks not to count as an access never downloads: without
  // its first bytes a file manager takes the type from the name alone,
  // where the download would hold its listing up. Quietly: the reader
  // falls back by itself. The open itself goes on without a download
  // (GLib opens again without O_NOATIME when that open is refused): the
  // read through it is refused.
  if (reader.noAccessTime) {
    Answer(fd, reader.opening ? FAN_ALLOW : DenyWithErrno(EPERM));
    return true;
  }
  if (provider.blocked.empty()) return false;
  // A reader whose executable cannot be named (it has gone) is not
  // refused: the provider cancels a fetch nobody waits for, and a policy
  // that saves downloads must never fail a reader it cannot tell.
  const std::string& name = reader.program;
  if (name.empty()) return false;
  bool listed = false;
  for (const std::string& program : provider.blocked) listed = listed || program == name;
  if (!listed || (IsGenericWorker(name) && !reader.thumbnailer)) return false;
  Answer(fd, DenyWithErrno(EPERM));
  Outgoing notice;
  notice.header.type = Type::Blocked;
  notice.header.pid = pid;
  notice.payload = name;
  notice.payload += '\0';
  notice.payload += path.substr(0, kMaxPayload - notice.payload.size());
  Queue(provider, std::move(notice));
  return true;
}

namespace {

// A file the provider's own process created or sized (a placeholder it is
// making): it knows of these already, and they are two notices for every
// placeholder.
bool OwnFileNotice(pid_t providerPid, const fanotify_event_metadata& event) {
  return providerPid > 0 && event.pid == providerPid && (event.mask & FAN_ONDIR) == 0 &&
         (event.mask & ~static_cast<std::uint64_t>(FAN_CREATE | FAN_MODIFY)) == 0;
}

}  // namespace

void FilterService::ReadNotices(Client& provider) {
  alignas(fanotify_event_metadata) static char buffer[64 * 1024];
  // One batch a turn, as for the content events.
  ssize_t length = ::read(provider.notifyGroup, buffer, sizeof buffer);
  if (length <= 0) return;
  // Records with file handles are not padded: each is copied out whole.
  std::size_t pos = 0;
  while (pos + sizeof(fanotify_event_metadata) <= static_cast<std::size_t>(length)) {
    fanotify_event_metadata event;
    std::memcpy(&event, buffer + pos, sizeof event);
    if (event.event_len < sizeof event || pos + event.event_len > static_cast<std::size_t>(length)) {
      break;
    }
    if (event.fd >= 0) ::close(event.fd);
    if (provider.notices != nullptr && event.event_len <= kMaxPayload && !OwnFileNotice(provider.pid, event)) {
      Outgoing notice;
      notice.header.type = Type::Notify;
      notice.payload.assign(buffer + pos, event.event_len);
      Queue(*provider.notices, std::move(notice));
    }
    pos += event.event_len;
  }
}

int FilterService::MarkFile(uid_t uid, int fd, const struct stat& st, EventMode mode) {
  std::lock_guard<std::mutex> lock(marksMutex_);
  std::set<std::pair<dev_t, ino_t>>& marks = marks_[uid];
  const std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
  const bool known = marks.count(key) != 0;
  if (!known && marks.size() >= settings_.maxMarks) return ENOSPC;
  const std::string name = ProcName(fd);
  const bool preContent = mode == EventMode::PreContent;
  // A mark of the other way (set by a service run in another mode, whose
  // group the holder kept) goes first.
  if (features_.preContent) {
    ::fanotify_mark(contentFd_, FAN_MARK_REMOVE, preContent ? kOpenMask : kPreContentMask, AT_FDCWD,
                    name.c_str());
  }
  if (::fanotify_mark(contentFd_, FAN_MARK_ADD, preContent ? kPreContentMask : kOpenMask, AT_FDCWD,
                      name.c_str()) != 0) {
    return errno;
  }
  marks.insert(key);
  return 0;
}

int FilterService::ResolveMode(int folderFd, EventMode& mode) const {
  if (settings_.events == EventMode::Open || !features_.preContent) {
    mode = EventMode::Open;
    return 0;
  }
  const int err = ProbePreContent(folderFd);
  if (settings_.events == EventMode::PreContent) {
    mode = EventMode::PreContent;
    return err == 0 ? 0 : EOPNOTSUPP;
  }
  mode = err == 0 ? EventMode::PreContent : EventMode::Open;
  return 0;
}

bool FilterService::IsClientProcess(pid_t pid, uid_t uid) const {
  if (pid <= 0) return false;
  for (const auto& client : clients_) {
    if (!client->closing && client->pid == pid && (client->uid == uid || client->uid == 0)) return true;
  }
  return false;
}

bool FilterService::WalkSlice(WalkState& walk, Clock::time_point until) {
  if (!walk.started) {
    walk.started = true;
    walk.top = std::make_unique<Fd>(OpenNoLinks(AT_FDCWD, walk.root.path, O_RDONLY | O_DIRECTORY, false));
    struct stat st{};
    if (walk.top->get() < 0 || ::fstat(walk.top->get(), &st) != 0 || st.st_dev != walk.root.dev ||
        st.st_ino != walk.root.ino) {
      walk.result = ENOENT;
      return true;
    }
  }
  const uid_t uid = walk.uid;
  for (int step = 0;; ++step) {
    if ((step & 63) == 0 && Clock::now() >= until) return false;
    if (walk.dir == nullptr) {
      if (walk.pending.empty()) return true;
      walk.folder = std::move(walk.pending.back());
      walk.pending.pop_back();
      int dirFd = OpenNoLinks(walk.top->get(), walk.folder, O_RDONLY | O_DIRECTORY, true);
      if (dirFd < 0) continue;
      walk.dir = ::fdopendir(dirFd);
      if (walk.dir == nullptr) ::close(dirFd);
      continue;
    }
    dirent* entry = ::readdir(walk.dir);
    if (entry == nullptr) {
      ::closedir(walk.dir);
      walk.dir = nullptr;
      continue;
    }
    const int dirFd = ::dirfd(walk.dir);
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat item{};
    if (::fstatat(dirFd, name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(item.st_mode)) {
      walk.pending.push_back(walk.folder + "/" + name);
      continue;
    }
    if (!S_ISREG(item.st_mode) || item.st_uid != uid || item.st_size <= 0) continue;
    // Hard links of one file are looked at once.
    if (!walk.seen.insert({item.st_dev, item.st_ino}).second) continue;
    Fd path(::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (path.get() < 0 || ::fstat(path.get(), &item) != 0 || !S_ISREG(item.st_mode) || item.st_uid != uid) {
      continue;
    }
    // Looked at through the O_PATH descriptor alone: an open of a file
    // already marked (by this service, or by an earlier one whose group
    // the holder kept) would wait for this very service.
    if (!IsDehydrated(path.get(), item)) continue;
    // Data left by a fetch that never finished (the machine went down
    // meanwhile) goes before the mark: a punch of a marked file would
    // wait for its own event. A file of an inherited group may be marked
    // already; its provider punched a failed fetch out itself.
    bool known = false;
    {
      std::lock_guard<std::mutex> lock(marksMutex_);
      known = marks_[uid].count({item.st_dev, item.st_ino}) != 0;
    }
    if (!inherited_ && !known && item.st_blocks > 0) {
      Fd writable(Reopen(path.get(), O_WRONLY));
      if (writable.get() >= 0 && ::lseek(writable.get(), 0, SEEK_DATA) >= 0) {
        PunchOut(writable.get(), item.st_size);
      }
    }
    if (int err = MarkFile(uid, path.get(), item, walk.root.mode); err != 0 && walk.result == 0) {
      walk.result = err;
      // Over the quota: the rest would be refused too.
      if (err == ENOSPC) return true;
    }
  }
}

const FilterService::Root* FilterService::FindRoot(uid_t uid, const std::string& path) const {
  auto it = users_.find(uid);
  if (it == users_.end() || path.empty()) return nullptr;
  for (const Root& root : it->second.roots) {
    if (PathIsInside(path, root.path)) return &root;
  }
  return nullptr;
}

FilterService::Client* FilterService::FindProvider(uid_t uid, const std::string& path) {
  if (path.empty()) return nullptr;
  for (auto& client : clients_) {
    if (client->role != Role::Provider || client->closing || client->rootUid != uid) continue;
    // Where the root is now: a provider whose root moved serves it there.
    const std::string now = FdPath(client->rootFd);
    if (!now.empty() && now[0] == '/' && PathIsInside(path, now)) return client.get();
  }
  return nullptr;
}

void FilterService::LoadRoots() {
  const std::string folder = settings_.stateFolder + "/users";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const uid_t uid = static_cast<uid_t>(std::stoul(name));
    std::ifstream in(folder + "/" + name);
    std::string line;
    if (!std::getline(in, line) || (line != kRootsHeader && line != kRootsHeaderV1)) continue;
    const bool withHandle = line == kRootsHeader;
    User& user = users_[uid];
    while (std::getline(in, line) && user.roots.size() < settings_.maxRoots) {
      std::istringstream fields(line);
      Root root;
      unsigned long long dev = 0, ino = 0;
      if (!(fields >> dev >> ino)) continue;
      if (withHandle && !(fields >> root.handle)) continue;
      if (root.handle == "-") root.handle.clear();
      if (fields.get() != ' ' || !std::getline(fields, root.path) || root.path.empty() || root.path[0] != '/') {
        continue;
      }
      root.dev = static_cast<dev_t>(dev);
      root.ino = static_cast<ino_t>(ino);
      user.roots.push_back(root);
    }
  }
  ::closedir(dir);
  // A root moved away, deleted, or with another folder or a link in its
  // place is not marked: its name no longer leads to the folder registered
  // (a folder that reuses its inode number has another file handle).
  for (auto& [uid, user] : users_) {
    for (Root& root : user.roots) {
      int kept = -1;
      if (!RootInPlace(root.path, root.dev, root.ino, root.handle, &kept)) continue;
      Fd folder(kept);
      // Never left unmarked: a root the forced way cannot hold is held
      // the other way until its provider connects (and is refused).
      if (ResolveMode(folder.get(), root.mode) != 0) root.mode = EventMode::Open;
      // Before the service listens: every root's walk goes to its end.
      WalkState walk;
      walk.uid = uid;
      walk.root = root;
      while (!WalkSlice(walk, Clock::now() + std::chrono::seconds(1))) {
      }
    }
  }
}

bool FilterService::SaveRoots(uid_t uid) {
  const std::string path = settings_.stateFolder + "/users/" + std::to_string(uid);
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    if (!out) return false;
    out << kRootsHeader << '\n';
    for (const Root& root : users_[uid].roots) {
      out << static_cast<unsigned long long>(root.dev) << ' ' << static_cast<unsigned long long>(root.ino)
          << ' ' << (root.handle.empty() ? std::string("-") : root.handle) << ' ' << root.path << '\n';
    }
    out.flush();
    if (!out) return false;
  }
  return ::chmod(temporary.c_str(), 0600) == 0 && ::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace platform::filter

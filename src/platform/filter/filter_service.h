// nimbrel-filterd: the only privileged part of the system. It owns the
// kernel's pre-content file events (one fanotify group) and every mark, and
// hands the events of a connected sync root to its provider over a Unix
// socket (protocol.h).
//
// Rules it keeps, for every request and every event:
//   - The sender of each request is taken from the kernel (SO_PEERCRED at
//     accept, SCM_CREDENTIALS on each message; they must agree).
//   - A sync-root folder is registered or connected for the user who owns
//     it, by that user or by root. Registrations are kept in the state
//     folder, one file per user (users/<uid>, root's, mode 0600), and the
//     marks of every registered root are restored at start.
//   - Only regular files owned by a root's user, below one of that user's
//     roots, are marked; folders are watched for a provider only below its
//     root and only when its user owns them (root may ask for any).
//   - At each event the file's owner and place are checked again: the event
//     goes to the provider connected for the file's owner at a root holding
//     the file's current path. Otherwise a dehydrated placeholder is
//     refused with EIO (never its sparse zeros, for any process, root
//     included) and anything else is let through.
//   - A provider that ends, however it ends, has its waiting accesses
//     refused at once (data a half-done fetch left is punched out first).
//   - A provider may name programs whose reads of its dehydrated files are
//     refused (with EPERM) instead of handed to it: background readers such
//     as indexers and thumbnailers. The reading process is named by its
//     executable's base name (/proc/PID/exe); a generic worker (kioworker,
//     kioslave5) counts only while its command line names the thumbnail
//     plugin. The provider learns of each refusal (a Blocked packet).
//   - Per user: at most settings.maxRoots roots, maxMarks marks and
//     maxClients sockets; one message per socket per turn of the loop, so
//     that a client that floods requests delays only itself.
//
// Not thread-safe: one thread runs the whole service.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/filter/holder.h"
#include "platform/filter/kernel_features.h"
#include "platform/filter/protocol.h"

namespace platform::filter {

struct Settings {
  std::string socketPath = kDefaultSocket;
  std::string stateFolder = "/var/lib/nimbrel";
  std::size_t maxRoots = 64;          // registered sync roots per user
  std::size_t maxMarks = 1000000;     // marked files per user
  std::size_t maxClients = 256;       // open sockets per user
  std::size_t maxQueued = 16384;      // messages waiting for a slow client
  EventMode events = EventMode::Auto;  // how placeholders are held (kernel_features.h)
  // The holder that owns the group across restarts (holder.h); "" for a
  // group of the service's own, which ends with it.
  std::string holderSocket = kDefaultHolderSocket;
};

class FilterService {
 public:
  explicit FilterService(Settings settings);
  ~FilterService();
  FilterService(const FilterService&) = delete;
  FilterService& operator=(const FilterService&) = delete;

  // Opens the fanotify group, listens on the socket and restores the marks
  // of every registered root. An error text, or "" when it is ready.
  std::string Start();
  // The line that says how placeholders are held, once Start succeeded:
  // "events: pre-content", "events: open", or "events: auto (...)".
  std::string ModeLine() const;
  // Serves until SIGTERM or SIGINT (blocked by the caller beforehand), then
  // refuses every waiting access and closes. Returns the exit status.
  int Run(int signalFd);

 private:
  struct Root {
    std::string path;  // as the kernel names it, no links
    dev_t dev = 0;
    ino_t ino = 0;
    EventMode mode = EventMode::Open;  // resolved for its file system, never Auto
  };
  struct User {
    std::vector<Root> roots;
    std::set<std::pair<dev_t, ino_t>> marks;
  };
  struct Outgoing {
    Header header;
    std::string payload;
    int fd = -1;  // not owned: an event's descriptor, kept in the provider's table
  };
  enum class Role { New, Provider, Notices };
  struct Client {
    int fd = -1;
    uid_t uid = 0;
    pid_t pid = 0;  // the process that connected (SO_PEERCRED)
    Role role = Role::New;
    std::deque<Outgoing> queue;
    // A provider: its root, its notification group, its waiting events.
    uid_t rootUid = 0;
    Root root;
    std::uint64_t token = 0;
    int notifyGroup = -1;
    Client* notices = nullptr;
    Client* provider = nullptr;  // of a Notices client
    std::map<std::uint64_t, int> events;
    std::vector<std::string> blocked;  // programs whose reads are refused
    bool closing = false;
  };

  void Accept();
  void Serve(Client& client);
  void Flush(Client& client);
  void Queue(Client& client, Outgoing message);
  void EndClient(Client& client);
  void Reply(Client& client, int error, std::uint64_t token = 0, std::string text = {});

  int Register(Client& client, Message& message, uid_t& owner, Root& root);
  int Connect(Client& client, Message& message);
  int Attach(Client& client, const Message& message);
  int Mark(Client& client, const Message& message);
  // Each attached file as Mark would take it alone; the errors in order.
  std::string MarkMany(Client& client, const Message& message);
  int MarkOne(Client& client, int fd);
  int Unmark(Client& client, const Message& message);
  int Watch(Client& client, const Message& message);
  // Each attached folder as Watch would take it alone; the errors in order.
  std::string WatchMany(Client& client, const Message& message);
  // The live provider of a token, when it is the client's user's.
  Client* ProviderOfToken(const Client& client, std::uint64_t token);
  int WatchOne(const Client& client, const Client& provider, int fd);
  void Respond(Client& client, const Message& message);

  void ReadContentEvents();
  // isOpen: an open-permission event (the whole file is fetched).
  void OnContentEvent(int fd, pid_t pid, bool isOpen, bool haveRange, std::uint64_t offset,
                      std::uint64_t count);
  // Refuses the access when its reader is one of the provider's blocked
  // programs, and tells the provider; false when the access goes on.
  bool RefuseBlocked(Client& provider, int fd, pid_t pid, const std::string& path);
  void ReadNotices(Client& provider);
  // Answers a waiting access and closes its descriptor.
  void Answer(int fd, std::uint32_t response);
  void RefuseEvents(Client& provider);

  // Marks a file (by descriptor, O_PATH ones too) for its owner the way
  // of its root; 0 or an errno.
  int MarkFile(uid_t uid, int fd, const struct stat& st, EventMode mode);
  // The way a root's placeholders are held (its file system probed); 0 or
  // EOPNOTSUPP when pre-content events are forced and the file system has
  // none.
  int ResolveMode(int folderFd, EventMode& mode) const;
  // Whether a process has a socket to the service that speaks for uid (or
  // root): its opens of uid's placeholders are its own (the layer's
  // metadata work) and fetch nothing; its reads still do.
  bool IsClientProcess(pid_t pid, uid_t uid) const;
  std::uint32_t Denial(std::uint32_t response) const;
  // Marks every dehydrated placeholder of a user below a root folder.
  int MarkTree(uid_t uid, const Root& root);
  const Root* FindRoot(uid_t uid, const std::string& path) const;
  Client* FindProvider(uid_t uid, const std::string& path);

  void LoadRoots();
  bool SaveRoots(uid_t uid);

  Settings settings_;
  int listenFd_ = -1;
  int contentFd_ = -1;
  int holderLink_ = -1;    // kept open while the holder's group is ours
  bool inherited_ = false;  // the group came with marks of an earlier service
  KernelFeatures features_;
  std::uint64_t nextEventId_ = 1;
  std::map<uid_t, User> users_;
  std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace platform::filter

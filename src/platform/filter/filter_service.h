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
//   - A provider serves its own user's processes only (and its own
//     process's user's, when root runs it). Any other reader, root
//     included, is refused (EPERM) without the provider being asked,
//     unless settings.rootReaders lets root's readers through (backups);
//     a provider is told the pid of its own user's readers only (0 for
//     root's let through). A waiting access that sees no new data
//     written for settings.progressSeconds is refused with EIO.
//   - Per user, counting what costs: at most settings.maxRoots roots and
//     as many connected providers (a provider whose root is found gone
//     ends), maxMarks marks, maxWaiting accesses waiting for its providers
//     (each holds a descriptor), maxClients sockets, maxQueuedBytes
//     waiting for each client to read them (maxUserQueuedBytes for all),
//     and walkSeconds of walking per Register. A refusal is logged once
//     per user, quota and minute.
//   - A fair loop: each turn reads at most one batch of kernel events,
//     takes a few accesses of each file owner in turn (pending_), and
//     serves every socket, the signals and new connections; walks of roots
//     and the /proc reads about a reader run on worker threads, each user
//     in turn (worker.h).
//
// One thread runs the service; the workers touch only the marks, under
// their lock.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/filter/holder.h"
#include "platform/filter/kernel_features.h"
#include "platform/filter/protocol.h"
#include "platform/filter/worker.h"

namespace platform::filter {

struct Settings {
  std::string socketPath = kDefaultSocket;
  std::string stateFolder = "/var/lib/nimbrel";
  std::size_t maxRoots = 64;          // registered sync roots per user
  std::size_t maxMarks = 100000;      // marked files per user
  std::size_t maxClients = 256;       // open sockets per user
  std::size_t maxWaiting = 256;       // accesses waiting for a user's providers
  std::size_t maxQueued = 16384;      // messages waiting for a slow client
  std::size_t maxQueuedBytes = 1 << 20;      // bytes of them
  std::size_t maxUserQueuedBytes = 4 << 20;  // bytes waiting for all of a user's clients
  std::size_t walkSeconds = 10;       // walking of one Register's root
  std::size_t progressSeconds = 60;   // a waiting access with no new data written
  bool rootReaders = false;           // root's readers are served by other users' providers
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
    // The folder's file handle (name_to_handle_at), as hex: a folder that
    // reuses the inode number has another; "" where the file system has none.
    std::string handle;
    EventMode mode = EventMode::Open;  // resolved for its file system, never Auto
  };
  struct User {
    std::vector<Root> roots;
  };
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    int fd = -1;
    Clock::time_point deadline;  // refused then unless data came meanwhile
    blkcnt_t blocks = 0;         // the file's blocks when last looked at
  };
  struct Outgoing {
    Header header;
    std::string payload;
    int fd = -1;  // not owned: an event's descriptor, kept in the provider's table
  };
  enum class Role { New, Provider, Notices };
  struct Client {
    int fd = -1;
    std::uint64_t serial = 0;  // names it to work done off the loop
    uid_t uid = 0;
    pid_t pid = 0;  // the process that connected (SO_PEERCRED)
    bool busy = false;  // a request is being worked on: no other is read
    std::size_t queuedBytes = 0;
    Role role = Role::New;
    std::deque<Outgoing> queue;
    // A provider: its root, its notification group, its waiting events.
    uid_t rootUid = 0;
    Root root;
    int rootFd = -1;  // O_PATH: the root wherever it is now
    std::uint64_t token = 0;
    int notifyGroup = -1;
    Client* notices = nullptr;
    Client* provider = nullptr;  // of a Notices client
    std::map<std::uint64_t, Waiting> events;
    std::vector<std::string> blocked;  // programs whose reads are refused
    bool closing = false;
  };

  struct WalkState;

  void Accept();
  void Serve(Client& client);
  // One request of a client that has no role yet.
  void ServeRequest(Client& client, Message& message);
  void Flush(Client& client);
  void Queue(Client& client, Outgoing message);
  // Counts bytes a client took (or that went with it) off its user's.
  void Dequeued(Client& client, std::size_t bytes);
  void EndClient(Client& client);
  void Reply(Client& client, int error, std::uint64_t token = 0, std::string text = {});
  Client* FindClient(std::uint64_t serial);
  // Logs that a user was refused for a quota, at most once a minute each.
  void LogRefusal(uid_t uid, const char* quota);

  // The checks of a Register, and the root kept. *walk: the root is new
  // and its tree is to be walked (StartWalk) before the answer.
  int Register(Client& client, Message& message, uid_t& owner, Root& root, bool& walk);
  // Walks a new root's tree on the walker, then calls finish with the
  // result on the service's thread while the client is still there.
  void StartWalk(Client& client, uid_t owner, const Root& root, std::function<void(Client&, int)> finish);
  // The request parsed and registered; the rest runs after the walk.
  void Connect(Client& client, Message& message);
  int BecomeProvider(Client& client, uid_t owner, const Root& root, int folderFd,
                     std::vector<std::string> blocked);
  // Providers of the owner whose roots have gone from the registration end.
  void EndProvidersOf(uid_t owner, const std::vector<Root>& gone);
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

  // An access the kernel reported, waiting for its file owner's turn.
  struct Pending {
    int fd = -1;
    pid_t pid = 0;
    bool isOpen = false;  // an open-permission event (the whole file is fetched)
    bool haveRange = false;
    std::uint64_t offset = 0, count = 0;
  };
  // Reads one batch of the kernel's events into their owners' queues;
  // false when there was none.
  bool ReadContentEvents();
  // Takes the queued accesses user by user, a few of each a turn, so that
  // one user's flood delays another's access by a few of hers at most.
  void ServeContentEvents(std::size_t perUser);
  void OnContentEvent(const Pending& access, const struct stat& st);
  // What the inspector learnt of the reader decides: refused, let through,
  // or handed to the provider.
  struct Reader {
    uid_t uid = static_cast<uid_t>(-1);  // -1: gone or unreadable
    std::string program;                 // when the provider blocks some
    bool thumbnailer = false;
    bool noAccessTime = false;  // opened with O_NOATIME (a type guess)
    bool opening = false;       // an open event (open-permission way)
  };
  void OnInspected(std::uint64_t providerSerial, uid_t owner, int fd, pid_t pid, Header event,
                   const std::string& path, bool dehydrated, const Reader& reader);
  bool ReaderAllowed(const Client& provider, const Reader& reader) const;
  bool OwnReader(const Client& provider, const Reader& reader) const;
  // Refuses the access when its reader is one of the provider's blocked
  // programs, and tells the provider; false when the access goes on.
  bool RefuseBlocked(Client& provider, int fd, pid_t pid, const Reader& reader, const std::string& path);
  void ReadNotices(Client& provider);
  // Answers a waiting access and closes its descriptor.
  void Answer(int fd, std::uint32_t response);
  void RefuseEvents(Client& provider);
  // Refuses the waiting accesses that saw no new data in time.
  void CheckProgress();
  void AddWaiting(uid_t uid, int delta);

  // Marks a file (by descriptor, O_PATH ones too) for its owner the way
  // of its root; 0 or an errno. Any thread.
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
  // Marks the dehydrated placeholders of a walk's user below its root
  // until `until`; true when the whole tree is done. Any thread.
  bool WalkSlice(WalkState& walk, Clock::time_point until);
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
  std::uint64_t nextSerial_ = 1;
  Clock::time_point acceptPausedUntil_{};  // out of descriptors: no accept until then
  Clock::time_point nextProgressCheck_{};
  std::map<uid_t, User> users_;
  std::map<uid_t, std::size_t> waiting_;  // accesses held for each user's providers
  std::set<int> inspecting_;  // accesses whose reader the inspector looks at
  std::map<uid_t, std::deque<Pending>> pending_;  // by file owner
  std::size_t pendingCount_ = 0;
  uid_t lastServed_ = 0;  // the owner whose accesses were taken last
  std::map<uid_t, std::size_t> queuedBytes_;  // waiting for each user's clients
  std::map<std::pair<uid_t, std::string>, Clock::time_point> logged_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::mutex marksMutex_;
  std::map<uid_t, std::set<std::pair<dev_t, ino_t>>> marks_;  // under marksMutex_
  // Last: they stop before anything their tasks touch goes.
  Worker walker_;     // walks of roots
  Worker inspector_;  // /proc reads about readers
};

}  // namespace platform::filter

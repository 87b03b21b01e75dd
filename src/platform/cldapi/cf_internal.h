// Internal pieces of the cloud-files layer shared by its source files.
// Not for use outside src/platform/cldapi/.
//
// Threads of a connection: one content thread (pre-content events, waiting
// processes, time-outs), one notification thread (directory-entry events; it
// runs the notification callbacks in event order) and a pool of workers
// (FETCH_DATA and CANCEL_FETCH_DATA callbacks). The fetch table is guarded
// by Connection::mutex_; data is written outside it, counted in
// Fetch::writers, so that a failing request punches out only after the last
// write has landed. Connection methods are thread-safe unless marked.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/cldapi/cldapi.h"
#include "platform/filter/fanotify_defs.h"
#include "platform/win32/item_state.h"

namespace platform::cf {

// The real permission bits of a dehydrated file that nothing guards (the
// file itself then has mode 0). Octal text, e.g. "644".
using state::kRealMode;

// Owns one file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

inline HRESULT HrFromErrno(int err) { return HRESULT_FROM_WIN32(Win32ErrorFromErrno(err)); }
inline HRESULT HrFromWin32(DWORD code) { return HRESULT_FROM_WIN32(code); }

// Lexically normalised absolute path, or "" for a relative or empty one.
std::string NormalizePath(const std::string& path);

// Whether path is root or lies below it (both normalised).
bool PathIsInside(const std::string& path, const std::string& root);

// Whether a Linux path has a name with a "\" in it (archives made on Windows
// produce such names). The system's wide paths read every "\" as a
// separator, so such an item would stand for another one ("a\b.txt" for the
// file b.txt in the folder a). The layer never reports such an item to the
// provider: no delete or rename notice names it (a rename to such a name is a
// move out of the sync root, a rename from one a move in), and its data is
// never fetched (a read fails with EIO).
bool HasBackslashName(const std::string& path);

// The Linux path of a handle from CreateFileW, or "" for a bad handle.
std::string HandlePath(HANDLE handle);

// A real descriptor (O_RDONLY) on the item behind a handle from CreateFileW,
// or -1 with errno set (EBADF for a bad handle).
// The process is made known to the service first (BeKnownToFilter): the
// open fetches nothing in open-permission mode.
int OpenHandleItem(HANDLE handle);

// Frees every data block of a file of this size: the punch reaches past the
// end to the next 64 KiB, as a punch frees only whole blocks and zeroes the
// rest (a zeroed last block would still count as data on the disk).
int PunchOut(int fd, std::int64_t size);

// Placeholder state read from an item's attributes.
bool IsPlaceholder(int fd);
bool IsHydrated(int fd);

// The one rule for whether an item is in sync: its in-sync flag is set and,
// for a file that holds its data, the file still matches the sync record
// written when it was marked (item_state.h): a change made while nothing
// watched the file counts. Folders and files without data have no content
// of their own to differ. st is the item's status now.
bool IsInSync(int fd, const struct stat& st);
// Sets the in-sync flag; marking in sync also writes the sync record from
// st (the item's status as of the marking).
bool SetInSync(int fd, bool inSync, const struct stat& st);
// The item's update sequence number: it changes with every change of the
// item's data or metadata (size, modification and change time), so that two
// equal numbers mean the item was not changed in between. Never 0.
USN ContentUsn(const struct stat& st);

// The one rule for whether a read of a file fetches its data: a regular
// placeholder file that is not hydrated and has content to fetch. The fetch
// (a pre-content event), creation, hydration, dehydration, the connect walk
// and a file moved in all decide by it; whatever it says no to is read as
// it is, never marked and never closed.
bool HasContentToFetch(std::int64_t size);  // a placeholder of this size
bool ReadFetches(int fd, const struct stat& st);

// FILETIME ticks as decimal text (the creation-time attribute).
std::string TicksText(LONGLONG ticks);
// Sets a file's access and write times from the record; a time of 0 or
// less is left as it is.
void ApplyTimes(int fd, const FILE_BASIC_INFO& info);

// Frees a placeholder file's data (CfDehydratePlaceholder, and
// CfUpdatePlaceholder with CF_UPDATE_FLAG_DEHYDRATE). requireInSync: a file
// that holds data and is not in sync is refused. metadata, when given, gives
// the file its new size and times in the same step, also when it holds no
// data already. Refused while another process has the file open.
HRESULT DehydrateFile(HANDLE handle, bool requireInSync, const CF_FS_METADATA* metadata);

// Gives a file the permission bits it should have: its real mode while the
// filter guards it (it carries the mark), mode 0 (real mode kept in
// kRealMode) while nothing does: a dehydrated file whose mark failed, or one
// outside every sync root. The real mode is the file's current one unless
// that is 0, else the one kept in kRealMode. Called for dehydrated files
// (and for files about to be dehydrated); folders are left alone.
void ApplyDehydratedMode(int fd, bool guarded);

// ---------------------------------------------------------------------------
// A connected sync root.

// One waiting access: the event the filter handed over (its descriptor,
// O_RDWR on the file, raises no file events) and the process that waits.
struct Waiter {
  int fd = -1;
  std::uint64_t eventId = 0;
  pid_t pid = 0;
  int pidfd = -1;  // readable once the process has ended; -1 if it could not be opened
  bool gone = false;
};

// One fetch request: all waiters of one file share it.
struct Fetch {
  ~Fetch();

  CF_TRANSFER_KEY transferKey = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  int fd = -1;  // the first waiter's event descriptor, kept for the data
  std::string path;
  std::string identity;
  std::int64_t size = 0;
  timespec modified{};  // the placeholder's modification time when the fetch began
  std::int64_t fileId = 0;
  std::int64_t requiredOffset = 0;
  std::int64_t requiredLength = 0;
  CF_REQUEST_KEY requestKey = 0;

  enum class State { Running, Done, Failed };
  State state = State::Running;
  bool cancelled = false;        // every waiting process went away
  bool callbackStarted = false;  // its idle clock runs from here
  bool callbackReturned = false;
  bool completing = false;       // all data written, being flushed
  std::chrono::steady_clock::time_point lastActivity;  // meaningful once the callback started
  std::vector<Waiter> waiters;
  std::vector<Waiter> deferred;  // arrived after the cancel; served by a new fetch
  std::map<std::int64_t, std::int64_t> present;  // start -> end of written ranges
  std::int64_t presentBytes = 0;
  int writers = 0;               // CfExecute calls writing right now
  // Received blocks not written yet: contiguous data from gatheredOffset,
  // written as one when it reaches kGatherBytes, when the next block does
  // not follow it, or when the file is complete.
  std::vector<char> gathered;
  std::int64_t gatheredOffset = 0;
};

class Connection {
 public:
  Connection(CF_CONNECTION_KEY key, std::string root, const CF_CALLBACK_REGISTRATION* table,
             LPCVOID context);
  ~Connection();

  // Connects to the filter as the root's provider, marks the tree and
  // starts the threads.
  HRESULT Start();
  // Fails pending accesses, stops and joins every thread and closes the
  // filter's sockets (the filter refuses whatever still waits, and every
  // later read of a dehydrated file).
  void Stop();

  void BeginStop() { stopping_ = true; }
  // Stopping, or without a service until it comes back.
  bool stopping() const { return stopping_ || detached_; }
  CF_CONNECTION_KEY key() const { return key_; }
  const std::string& root() const { return root_; }
  // Whether a path lies in the sync root, spelled as connected or with every
  // link resolved.
  bool Owns(const std::string& path) const;
  // A path the kernel gave back (/proc/self/fd: every link resolved) in the
  // spelling the root was connected with, which the provider maps to the
  // server. Paths outside the root are returned unchanged.
  std::string InRootSpelling(const std::string& resolved) const;
  uid_t ownerUid() const { return ownerUid_; }
  // How the service holds the root's placeholders ("pre-content" or
  // "open"), as it said at the last connect.
  std::string eventMode() const;
  gid_t ownerGid() const { return ownerGid_; }
  bool InCallbackThread() const;

  // The pool grows on demand up to this many workers: a provider blocks a
  // worker for a whole download, and several large downloads must not hold
  // up the small ones behind them.
  static constexpr std::size_t kMaxWorkerThreads = 64;

  // Has the filter add the pre-content mark to a dehydrated file (by
  // descriptor). False with errno set when it refuses (out of memory, a
  // file system without pre-content events, a file the root's user does not
  // own): the file must then stay closed (mode 0), or its holes would be
  // read as content.
  [[nodiscard]] bool MarkDehydrated(int fd);
  // Marks several files in one request to the service (at most
  // filter::kMaxFds); errors[i] is 0 when fds[i] carries the mark now, else
  // why not.
  void MarkDehydrated(const std::vector<int>& fds, std::vector<int>& errors);
  // Removes a file's pre-content mark.
  void UnmarkFile(int fd);

  // While one exists for a file, the layer is changing its data or size:
  // this process's own accesses of it go on at once (its truncation raises
  // events too), other processes' accesses wait until the last guard of the
  // file goes and are then served as if they came just then (a fetch of the
  // new content, or a stale mark removed). The mark, set ahead of a
  // dehydration, stays meanwhile.
  class DehydrationGuard {
   public:
    DehydrationGuard(Connection& connection, dev_t dev, ino_t ino);
    ~DehydrationGuard();
    DehydrationGuard(const DehydrationGuard&) = delete;
    DehydrationGuard& operator=(const DehydrationGuard&) = delete;

   private:
    Connection& connection_;
    std::pair<dev_t, ino_t> inode_;
  };
  // Watches a folder for directory-entry events.
  void WatchFolder(const std::string& path);
  // Watches folders already open (at most filter::kMaxFds; fds[i] is the
  // folder at paths[i]) in one request to the service.
  void WatchFolders(const std::vector<int>& fds, const std::vector<std::string>& paths);
  // A folder this process is creating and will watch itself (through
  // WatchFolders): its creation notice starts no walk of it. Forgotten by
  // WatchFolders, or by ForgetCreatingFolder when the folder is not made.
  void NoteCreatingFolder(const std::string& path);
  void ForgetCreatingFolder(const std::string& path);

  // Answers one waiting access (its descriptor closed already).
  void Respond(std::uint64_t eventId, std::uint32_t response);

  // CfExecute TRANSFER_DATA for this connection.
  HRESULT Transfer(CF_TRANSFER_KEY transferKey, NTSTATUS status, const void* buffer,
                   std::int64_t offset, std::int64_t length);

 private:
  // Keeps a watched folder's path under its handle.
  void RememberFolder(int fd, const std::string& path);
  void ContentLoop();
  void NotifyLoop();
  void WorkerLoop();
  void AddWorkerLocked();  // queueMutex_ held
  void Post(std::function<void()> task);

  void OnContentEvent(int fd, std::uint64_t eventId, pid_t pid, bool haveRange,
                      std::uint64_t offset, std::uint64_t count);
  // A read the download policy refused (the filter's Blocked text).
  void OnBlockedRead(const std::string& text);
  // The filter's socket ended (the service stopped): every fetch fails,
  // and the connection waits for the service to come back.
  void FilterGone();
  // Connects to the service again as the root's provider (the same
  // descriptor numbers carry the new sockets) and watches the tree again.
  // True once it is back.
  bool Reattach();
  // Connect and Attach on two new sockets; 0 or an errno.
  int Handshake(int& content, int& notice);
  // Fails every running fetch (their waiters get EIO).
  void FailRunning();
  void StartFetch(std::shared_ptr<Fetch> fetch);
  void RunFetch(std::shared_ptr<Fetch> fetch);
  void CompleteLocked(const std::shared_ptr<Fetch>& fetch);
  void FailLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Fetch>& fetch, int err);
  void CheckWaitersLocked(std::unique_lock<std::mutex>& lock,
                          std::chrono::steady_clock::time_point now);
  void RaiseCancel(std::shared_ptr<Fetch> fetch);

  void HandleNotifyEvent(const void* event, std::size_t length);
  // Returns the first mark that failed (its file is left closed), S_OK when
  // none did.
  HRESULT WatchTree(const std::string& path);
  void Wake();
  std::optional<std::string> ResolveDirHandle(const void* fidInfo);
  // Keep the folder table in step with the events handled (notification
  // thread; the table itself is guarded by folderMutex_).
  void FolderRenamed(const std::string& from, const std::string& to);
  void FolderDeleted(const std::string& path);
  bool FolderKnown(const std::string& path);

  CF_CALLBACK Callback(CF_CALLBACK_TYPE type) const;
  void FillInfo(CF_CALLBACK_INFO& info, const std::u16string& path, const std::string& identity,
                std::int64_t fileId, std::int64_t size, CF_TRANSFER_KEY transferKey,
                CF_REQUEST_KEY requestKey) const;

  const CF_CONNECTION_KEY key_;
  const std::string root_;
  const std::string realRoot_;  // root_ with every link resolved, once at connect
  const LPVOID context_;
  std::unordered_map<DWORD, CF_CALLBACK> callbacks_;
  uid_t ownerUid_ = 0;
  gid_t ownerGid_ = 0;
  std::int64_t rootFileId_ = 0;

  int contentSocket_ = -1;  // the filter's pre-content events of the root; our answers
  int noticeSocket_ = -1;   // the filter's directory-entry records of the root
  std::atomic<std::uint64_t> token_{0};  // names the connection in requests to the filter
  std::atomic<bool> detached_{false};         // the service has gone; Reattach pending
  std::atomic<std::uint32_t> attachments_{0};  // counts the reattachments (notify thread)
  mutable std::mutex modeMutex_;
  std::string eventMode_;  // guarded by modeMutex_
  int mountFd_ = -1;     // the root folder, for open_by_handle_at
  int wakeFd_ = -1;      // eventfd: wakes the content thread (stop, waiter changes)
  int notifyWakeFd_ = -1;  // eventfd: stops the notification thread
  std::atomic<bool> contentStop_{false};
  std::atomic<bool> queueStop_{false};

  std::atomic<bool> stopping_{false};
  std::thread contentThread_;
  std::thread notifyThread_;
  mutable std::mutex threadMutex_;  // guards threadIds_
  std::vector<std::thread::id> threadIds_;

  std::mutex queueMutex_;  // guards the queue and the pool below
  std::condition_variable queueCv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  std::size_t idleWorkers_ = 0;
  std::size_t maxWorkers_ = kMaxWorkerThreads;

  // Fetch table, keyed by inode and by transfer key; guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable writersCv_;
  std::map<std::pair<dev_t, ino_t>, std::shared_ptr<Fetch>> byInode_;
  std::unordered_map<CF_TRANSFER_KEY, std::shared_ptr<Fetch>> byTransfer_;
  std::multiset<std::pair<dev_t, ino_t>> dehydrating_;  // see DehydrationGuard
  // Other processes' accesses of a file under a DehydrationGuard.
  struct HeldAccess {
    int fd = -1;
    std::uint64_t eventId = 0;
    pid_t pid = 0;
    bool haveRange = false;
    std::uint64_t offset = 0;
    std::uint64_t count = 0;
  };
  std::multimap<std::pair<dev_t, ino_t>, HeldAccess> held_;

  // Path of each watched folder as of the last event handled, by its file
  // handle bytes: set when the folder is first watched, moved along by the
  // folder renames as they are handled.
  std::mutex folderMutex_;
  std::unordered_map<std::string, std::string> folderPaths_;
  // See NoteCreatingFolder; guarded by folderMutex_.
  std::unordered_set<std::string> creatingFolders_;
  // Whether a folder this process created is watched already, or being
  // created to be watched by its creator.
  bool WatchedByCreator(const std::string& path);
};

// The pool limit of new connections and the idle time-out of a fetch whose
// callback runs (60 s, as the platform's own; tests shorten both).
std::size_t MaxWorkers();
std::chrono::milliseconds IdleTimeout();

// A new transfer key, unique in the process.
CF_TRANSFER_KEY NextTransferKey();

// The process-wide table of connections.
std::shared_ptr<Connection> FindConnection(CF_CONNECTION_KEY key);
// The connection whose root contains this normalised path, if any.
std::shared_ptr<Connection> FindConnectionForPath(const std::string& path);

}  // namespace platform::cf

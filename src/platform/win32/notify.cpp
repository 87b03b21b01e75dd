/*
 * Emulates Win32 directory change notifications on top of inotify. Each folder handle owns at most
 * one DirectoryWatch: an inotify descriptor, an eventfd for waking waiters, a tree of Nodes
 * mirroring the watched folders keyed by watch descriptor, and a queue of records waiting for
 * delivery. ReadDirectoryChangesW creates or replaces the watch and registers the caller's
 * OVERLAPPED and buffer. GetOverlappedResultEx does the work under the watch mutex: it drains
 * inotify, turns events into records and writes them into the buffer, or it polls both
 * descriptors. CancelIoEx, and a request that replaces another, finish the pending one and signal
 * the eventfd so that a poller returns.
 */
#include "platform/win32/notify.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/win32/item_state.h"
#include "platform/win32/strings.h"

namespace platform {

namespace {

// OVERLAPPED.Internal of a request that has not completed.
constexpr ULONG_PTR kPending = ERROR_IO_PENDING;

// A filter with any bit outside this set is refused with ERROR_INVALID_PARAMETER.
constexpr DWORD kKnownFilters =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_ATTRIBUTES |
    FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_LAST_ACCESS |
    FILE_NOTIFY_CHANGE_CREATION | FILE_NOTIFY_CHANGE_SECURITY;
// All three are served by IN_ATTRIB.
constexpr DWORD kAttributeFilters =
    FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY | FILE_NOTIFY_CHANGE_CREATION;
constexpr DWORD kWriteFilters = FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
constexpr DWORD kNameFilters = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;

// Events read in one go; the rest stays in the kernel's queue for the next.
constexpr std::size_t kMaxDrainBytes = 1 << 20;

// 12 bytes: NextEntryOffset, Action and FileNameLength, matching the static_assert at the end of
// the file.
constexpr std::size_t kRecordHeader = 3 * sizeof(DWORD);

// Unpadded byte size of one record; a 3-character name takes 12 + 6 = 18 bytes.
std::size_t RecordSize(const std::u16string& name) { return kRecordHeader + name.size() * 2; }
// Rounds up to a multiple of 4, so records start on DWORD boundaries: 18 becomes 20, and 20 stays
// 20.
std::size_t Aligned(std::size_t n) { return (n + 3) & ~static_cast<std::size_t>(3); }

// An inotify event copied out of the read buffer, so that a MOVED_FROM and MOVED_TO pair can be
// matched even when they arrived in different reads.
struct RawEvent {
  int wd;
  uint32_t mask;
  uint32_t cookie;
  std::string name;
};

}  // namespace

class DirectoryWatch {
 public:
  // One Node per watched folder. The root has no parent and an empty name; children point into
  // nodes_, which owns every Node.
  struct Node {
    int wd = -1;
    std::string name;
    Node* parent = nullptr;
    std::unordered_map<std::string, Node*> children;
  };

  // name is relative to the watched folder, in UTF-16 with "\" separators.
  struct Record {
    DWORD action;
    std::u16string name;
  };

  // Paths are built under the handle's descriptor in /proc/self/fd, so they resolve to the folder
  // the handle opened even after it was renamed or moved.
  DirectoryWatch(int directoryFd, DWORD filter, bool subtree)
      : filter(filter),
        subtree(subtree),
        directoryFd_(directoryFd),
        base_("/proc/self/fd/" + std::to_string(directoryFd)) {}

  // Closing the inotify descriptor releases all of its kernel watches at once, so the nodes need
  // no inotify_rm_watch here.
  ~DirectoryWatch() {
    if (inotify_ >= 0) ::close(inotify_);
    if (wake_ >= 0) ::close(wake_);
  }

  // Sets up the watches. Returns a Win32 error, 0 on success.
  DWORD Start() {
    // Non-blocking, so that Drain's read loop ends with EAGAIN once the queue is empty. When a
    // later step fails, the destructor closes the descriptors opened so far.
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) return Win32ErrorFromErrno(errno);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) return Win32ErrorFromErrno(errno);
    int wd = ::inotify_add_watch(inotify_, base_.c_str(), Mask() | IN_ONLYDIR);
    // ENOSPC here means the inotify watch limit has been reached.
    if (wd < 0) return errno == ENOSPC ? ERROR_NOT_ENOUGH_MEMORY : Win32ErrorFromErrno(errno);
    auto root = std::make_unique<Node>();
    root->wd = wd;
    root_ = root.get();
    nodes_[wd] = std::move(root);
    // Entries already present are not news, so the first scan reports nothing.
    if (subtree) ScanBelow(root_, base_, false);
    return ERROR_SUCCESS;
  }

  // Reads what the kernel has queued and turns it into records. Non-blocking.
  void Drain() {
    std::vector<RawEvent> events;
    alignas(inotify_event) char buf[64 * 1024];
    std::size_t total = 0;
    // Each read takes up to 64 KiB; reading stops after about 1 MiB or when the queue is empty.
    while (total < kMaxDrainBytes) {
      ssize_t n = ::read(inotify_, buf, sizeof buf);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
      std::size_t pos = 0;
      while (pos + sizeof(inotify_event) <= static_cast<std::size_t>(n)) {
        inotify_event ev;
        std::memcpy(&ev, buf + pos, sizeof ev);
        std::size_t end = pos + sizeof(inotify_event) + ev.len;
        // Guards against an event that would extend past the bytes actually read.
        if (end > static_cast<std::size_t>(n)) break;
        std::string name;
        // The kernel pads names with NULs up to len; strnlen drops the padding.
        if (ev.len > 0) name.assign(buf + pos + sizeof(inotify_event), strnlen(buf + pos + sizeof(inotify_event), ev.len));
        events.push_back({ev.wd, ev.mask, ev.cookie, std::move(name)});
        pos = end;
      }
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
      const RawEvent& ev = events[i];
      const RawEvent* next = i + 1 < events.size() ? &events[i + 1] : nullptr;
      // A move inside the watched tree gives adjacent MOVED_FROM and MOVED_TO events with the same
      // cookie. An unpaired half is handled alone, as a removal or an addition.
      if ((ev.mask & IN_MOVED_FROM) && next && (next->mask & IN_MOVED_TO) && next->cookie == ev.cookie) {
        HandleRename(ev, *next);
        ++i;
      } else {
        Handle(ev);
      }
    }
  }

  // An overflow counts as news, so a request also completes when events were lost, with 0 bytes.
  bool HasNews() const { return overflow_ || !records_.empty(); }

  // Completes the pending request with what is queued.
  void Complete() {
    DWORD bytes = 0;
    const std::size_t needed = NeededBytes();
    // Layout example: records "a" (14 bytes) and "bc" (16 bytes). The first gets NextEntryOffset =
    // Aligned(14) = 16, the last gets 0 and stays unpadded, so 32 bytes are written, equal to
    // queuedBytes_.
    if (!overflow_ && needed <= length) {
      auto* out = static_cast<unsigned char*>(buffer);
      std::size_t pos = 0;
      for (std::size_t i = 0; i < records_.size(); ++i) {
        const Record& r = records_[i];
        const bool last = i + 1 == records_.size();
        const DWORD next = last ? 0 : static_cast<DWORD>(Aligned(RecordSize(r.name)));
        const DWORD nameBytes = static_cast<DWORD>(r.name.size() * 2);
        std::memcpy(out + pos, &next, 4);
        std::memcpy(out + pos + 4, &r.action, 4);
        std::memcpy(out + pos + 8, &nameBytes, 4);
        if (nameBytes) std::memcpy(out + pos + kRecordHeader, r.name.data(), nameBytes);
        pos += last ? RecordSize(r.name) : next;
      }
      bytes = static_cast<DWORD>(pos);
    }
    // The queue is emptied even when nothing was written, so records that did not fit are lost.
    records_.clear();
    queuedBytes_ = 0;
    overflow_ = false;
    Finish(ERROR_SUCCESS, bytes);
  }

  // Must be called under the mutex with a request pending, since it writes to the caller's
  // OVERLAPPED. It then drops the pointers so that no later path touches the caller's memory.
  void Finish(DWORD error, DWORD bytes) {
    overlapped->Internal = error;
    overlapped->InternalHigh = bytes;
    pending = false;
    overlapped = nullptr;
    buffer = nullptr;
    length = 0;
  }

  // Increments the eventfd counter, which makes the descriptor readable so that a poll in another
  // thread returns.
  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // A read resets the eventfd counter to zero, so several wakes are cleared by one read.
  void ClearWake() {
    uint64_t value;
    (void)!::read(wake_, &value, sizeof value);
  }

  int inotifyFd() const { return inotify_; }
  int wakeFd() const { return wake_; }
  // The handle's own descriptor keeps a removed folder's inode alive, so the
  // kernel reports no IN_DELETE_SELF for it; its link count tells.
  bool rootGone() const {
    struct stat st;
    return root_ == nullptr || (::fstat(directoryFd_, &st) == 0 && st.st_nlink == 0);
  }

  std::mutex mutex;  // guards everything below and the pending OVERLAPPED
  const DWORD filter;
  const bool subtree;
  bool pending = false;
  LPOVERLAPPED overlapped = nullptr;
  void* buffer = nullptr;
  DWORD length = 0;

 private:
  // IN_EXCL_UNLINK stops events from children after they are unlinked.
  uint32_t Mask() const {
    uint32_t mask = IN_EXCL_UNLINK;
    if (filter & kAttributeFilters) mask |= IN_ATTRIB;
    if (filter & kWriteFilters) mask |= IN_MODIFY;
    if (filter & FILE_NOTIFY_CHANGE_LAST_ACCESS) mask |= IN_ACCESS;
    // Folder creation, removal and moves keep the subtree's watches current.
    if ((filter & kNameFilters) || subtree) mask |= IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
    return mask;
  }

  bool WantsName(bool isDir) const {
    return (filter & (isDir ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME)) != 0;
  }

  // The folder's path below the watched one, "/"-joined, with a trailing "/"
  // unless it is the watched folder itself.
  static std::string RelativeDir(const Node* node) {
    std::vector<const std::string*> parts;
    for (const Node* n = node; n && n->parent; n = n->parent) parts.push_back(&n->name);
    std::string rel;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      rel += **it;
      rel += '/';
    }
    return rel;
  }

  void Add(DWORD action, const Node* dir, const std::string& name) {
    std::string rel = RelativeDir(dir) + name;
    // A name with a "\" would read as another item's path ("a\b.txt" as b.txt
    // in the folder a): such items are not reported.
    if (rel.find('\\') != std::string::npos) return;
    std::replace(rel.begin(), rel.end(), '/', '\\');
    std::u16string wide = Utf8ToWide(rel);
    // Merges a record that repeats the previous one's action and name.
    if (!records_.empty() && records_.back().action == action && records_.back().name == wide) return;
    if (overflow_) return;
    // Pads the previous record to 4 bytes before counting the new one, which mirrors Complete.
    if (!records_.empty()) queuedBytes_ = Aligned(queuedBytes_);
    queuedBytes_ += RecordSize(wide);
    records_.push_back({action, std::move(wide)});
    // Windows keeps no more than the request's buffer holds; the rest is lost.
    if (queuedBytes_ > std::max<DWORD>(length, bound_)) {
      overflow_ = true;
      records_.clear();
      queuedBytes_ = 0;
    }
  }

  std::size_t NeededBytes() const { return queuedBytes_; }

  Node* Find(int wd) {
    auto it = nodes_.find(wd);
    return it == nodes_.end() ? nullptr : it->second.get();
  }

  // Watches the subfolder `name` of parent and everything below it. With
  // report, entries found inside are reported as added (they appeared while
  // the folder was not yet watched).
  void AddFolder(Node* parent, const std::string& name, bool report) {
    std::string path = base_ + "/" + RelativeDir(parent) + name;
    Node* node = Watch(parent, name, path);
    if (node) ScanBelow(node, path, report);
  }

  Node* Watch(Node* parent, const std::string& name, const std::string& path) {
    // IN_DONT_FOLLOW skips symlinks, and IN_ONLYDIR makes the call fail on anything but a folder.
    int wd = ::inotify_add_watch(inotify_, path.c_str(), Mask() | IN_ONLYDIR | IN_DONT_FOLLOW);
    // inotify returns the existing watch descriptor for an inode that is already watched, so no
    // second node is made for it.
    if (wd < 0 || nodes_.count(wd)) return nullptr;
    auto node = std::make_unique<Node>();
    node->wd = wd;
    node->name = name;
    node->parent = parent;
    Node* raw = node.get();
    // A stale node of the same name and its subtree are dropped before the new one takes the name.
    if (auto old = parent->children.find(name); old != parent->children.end()) Forget(old->second);
    parent->children[name] = raw;
    nodes_[wd] = std::move(node);
    return raw;
  }

  // An explicit stack: folder depth is outside input.
  void ScanBelow(Node* top, const std::string& topPath, bool report) {
    std::vector<std::pair<Node*, std::string>> stack{{top, topPath}};
    while (!stack.empty()) {
      auto [node, path] = std::move(stack.back());
      stack.pop_back();
      DIR* dir = ::opendir(path.c_str());
      // A folder that cannot be opened, for instance one removed in the meantime, is skipped.
      if (!dir) continue;
      while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool isDir = entry->d_type == DT_DIR;
        // Some file systems give no type in readdir; the lstat-like fstatat does not follow
        // symlinks.
        if (entry->d_type == DT_UNKNOWN) {
          struct stat st;
          isDir = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (report && WantsName(isDir)) Add(FILE_ACTION_ADDED, node, name);
        // A pin given before the folder was watched would be lost; pinning
        // is what the attribute watchers wait for.
        if (report && (filter & kAttributeFilters) &&
            state::GetAttr(path + "/" + name, state::kPin).has_value())
          Add(FILE_ACTION_MODIFIED, node, name);
        if (isDir) {
          std::string childPath = path + "/" + name;
          if (Node* child = Watch(node, name, childPath)) stack.emplace_back(child, childPath);
        }
      }
      ::closedir(dir);
    }
  }

  // Drops a node and everything below it, removing their kernel watches.
  void Forget(Node* node) {
    std::vector<Node*> stack{node};
    // The parent's entry is unlinked only when it still points to this node, since a newer node
    // may have taken the name.
    if (node->parent) {
      auto it = node->parent->children.find(node->name);
      if (it != node->parent->children.end() && it->second == node) node->parent->children.erase(it);
    }
    while (!stack.empty()) {
      Node* n = stack.back();
      stack.pop_back();
      // Children are pushed before the node is erased, because erasing it frees its map.
      for (auto& [name, child] : n->children) stack.push_back(child);
      ::inotify_rm_watch(inotify_, n->wd);
      if (n == root_) root_ = nullptr;
      nodes_.erase(n->wd);
    }
  }

  void HandleRename(const RawEvent& from, const RawEvent& to) {
    Node* fromDir = Find(from.wd);
    Node* toDir = Find(to.wd);
    const bool isDir = (from.mask & IN_ISDIR) != 0;
    // One side lies outside the tree: the move becomes a plain removal or addition.
    if (!fromDir || !toDir) {
      // One side lies outside the watched tree.
      if (fromDir) Handle(from);
      if (toDir) Handle(to);
      return;
    }
    if (WantsName(isDir)) {
      Add(FILE_ACTION_RENAMED_OLD_NAME, fromDir, from.name);
      Add(FILE_ACTION_RENAMED_NEW_NAME, toDir, to.name);
    }
    // The kernel's watches follow the inodes, so a moved folder's subtree keeps its watch
    // descriptors and only its place in the node tree changes.
    if (!isDir || !subtree) return;
    auto it = fromDir->children.find(from.name);
    if (it == fromDir->children.end()) {
      // The moved folder had no node (for example, past the watch limit): it is watched afresh,
      // without reporting its contents.
      AddFolder(toDir, to.name, false);
      return;
    }
    Node* moved = it->second;
    fromDir->children.erase(it);
    if (auto old = toDir->children.find(to.name); old != toDir->children.end()) Forget(old->second);
    moved->name = to.name;
    moved->parent = toDir;
    toDir->children[to.name] = moved;
  }

  void Handle(const RawEvent& ev) {
    // Queue overflow arrives with wd -1, so it is handled before the node lookup.
    if (ev.mask & IN_Q_OVERFLOW) {
      overflow_ = true;
      records_.clear();
      queuedBytes_ = 0;
      return;
    }
    Node* dir = Find(ev.wd);
    if (!dir) return;
    // The kernel dropped the watch because the folder was deleted or its file system went away.
    // For the root this makes rootGone true.
    if (ev.mask & IN_IGNORED) {
      Forget(dir);
      return;
    }
    // Events about a watched folder itself also reach its parent's watch,
    // which names it; the watched folder's own are not reported (as on Windows).
    if (ev.name.empty()) return;
    const bool isDir = (ev.mask & IN_ISDIR) != 0;
    // A single event can add several MODIFIED records for the same name; the merge in Add keeps
    // one.
    if ((ev.mask & IN_ATTRIB) && (filter & kAttributeFilters)) Add(FILE_ACTION_MODIFIED, dir, ev.name);
    if ((ev.mask & IN_MODIFY) && (filter & kWriteFilters)) Add(FILE_ACTION_MODIFIED, dir, ev.name);
    if ((ev.mask & IN_ACCESS) && (filter & FILE_NOTIFY_CHANGE_LAST_ACCESS)) Add(FILE_ACTION_MODIFIED, dir, ev.name);
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
      if (WantsName(isDir)) Add(FILE_ACTION_ADDED, dir, ev.name);
      // What a moved-in folder brings along is not news (Windows reports the
      // folder alone); what appears in a new one is.
      if (isDir && subtree) AddFolder(dir, ev.name, (ev.mask & IN_CREATE) != 0);
    }
    if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
      if (WantsName(isDir)) Add(FILE_ACTION_REMOVED, dir, ev.name);
      // A removed or moved-out folder's watches are dropped whatever the filter says.
      if (isDir) {
        auto it = dir->children.find(ev.name);
        if (it != dir->children.end()) Forget(it->second);
      }
    }
  }

  int directoryFd_;
  std::string base_;
  int inotify_ = -1;
  int wake_ = -1;
  Node* root_ = nullptr;
  // Owns every Node, keyed by watch descriptor.
  std::unordered_map<int, std::unique_ptr<Node>> nodes_;
  std::deque<Record> records_;
  // Bytes that records_ would take in the caller's buffer, with the last record unpadded.
  std::size_t queuedBytes_ = 0;
  bool overflow_ = false;

 public:
  DWORD bound_ = 0;  // buffer size of the first request: the queue's bound between requests
};

DirectoryHandle::DirectoryHandle() = default;
DirectoryHandle::~DirectoryHandle() = default;

namespace {

// dynamic_cast yields null for live handles of other kinds.
DirectoryHandle* AsDirectoryHandle(HANDLE handle) {
  if (!IsLiveHandle(handle)) return nullptr;
  return dynamic_cast<DirectoryHandle*>(static_cast<HandleObject*>(handle));
}

// Returns a copy, so the watch stays alive while in use even if a later request replaces
// dh->watch.
std::shared_ptr<DirectoryWatch> WatchOf(DirectoryHandle* dh) {
  std::lock_guard<std::mutex> lock(dh->watchMutex);
  return dh->watch;
}

// Finish leaves the OVERLAPPED set, so asking again gives the same answer.
BOOL Result(LPOVERLAPPED ov, LPDWORD bytes) {
  if (bytes) *bytes = static_cast<DWORD>(ov->InternalHigh);
  if (ov->Internal == ERROR_SUCCESS) return TRUE;
  SetLastError(static_cast<DWORD>(ov->Internal));
  return FALSE;
}

}  // namespace

}  // namespace platform

using platform::DirectoryWatch;

BOOL ReadDirectoryChangesW(HANDLE directory, LPVOID buffer, DWORD bufferLength, BOOL watchSubtree,
                           DWORD notifyFilter, LPDWORD bytesReturned, LPOVERLAPPED overlapped,
                           LPOVERLAPPED_COMPLETION_ROUTINE completionRoutine) {
  platform::DirectoryHandle* dh = platform::AsDirectoryHandle(directory);
  if (!dh) {
    // A live file handle that is not a folder gets ERROR_DIRECTORY.
    SetLastError(platform::AsFileHandle(directory) ? ERROR_DIRECTORY : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (completionRoutine != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (notifyFilter == 0 || (notifyFilter & ~platform::kKnownFilters) ||
      (buffer == nullptr && bufferLength != 0) || (overlapped == nullptr && bytesReturned == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!(dh->desiredAccess & (FILE_LIST_DIRECTORY | GENERIC_READ | 0x10000000u))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (overlapped == nullptr) {
    OVERLAPPED local;
    // The call waits here on a local OVERLAPPED; passing nullptr for bytesReturned gets through
    // validation because an OVERLAPPED is given.
    if (!ReadDirectoryChangesW(directory, buffer, bufferLength, watchSubtree, notifyFilter, nullptr,
                               &local, nullptr))
      return FALSE;
    if (GetOverlappedResultEx(directory, &local, bytesReturned, INFINITE, FALSE)) return TRUE;
    // The request must not outlive the OVERLAPPED on this stack.
    DWORD error = GetLastError();
    CancelIoEx(directory, &local);
    SetLastError(error);
    return FALSE;
  }

  std::shared_ptr<DirectoryWatch> watch;
  {
    std::lock_guard<std::mutex> lock(dh->watchMutex);
    const bool subtree = watchSubtree != FALSE;
    // A changed filter or subtree flag aborts the old watch's request and wakes its waiter. That
    // waiter holds its own reference and sees the aborted OVERLAPPED.
    if (dh->watch && (dh->watch->filter != notifyFilter || dh->watch->subtree != subtree)) {
      std::lock_guard<std::mutex> watchLock(dh->watch->mutex);
      if (dh->watch->pending) dh->watch->Finish(ERROR_OPERATION_ABORTED, 0);
      dh->watch->Wake();
    }
    if (!dh->watch || dh->watch->filter != notifyFilter || dh->watch->subtree != subtree) {
      auto fresh = std::make_shared<DirectoryWatch>(dh->fd, notifyFilter, subtree);
      // The first request's buffer size sets the queue's bound between requests.
      fresh->bound_ = bufferLength;
      if (DWORD err = fresh->Start()) {
        SetLastError(err);
        return FALSE;
      }
      dh->watch = std::move(fresh);
    }
    // The reference is taken so that the rest runs without watchMutex.
    watch = dh->watch;
  }

  std::lock_guard<std::mutex> lock(watch->mutex);
  if (watch->rootGone()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Reissuing with the same OVERLAPPED keeps the queued records and only swaps the buffer.
  if (watch->pending && watch->overlapped != overlapped) {
    watch->Finish(ERROR_OPERATION_ABORTED, 0);
    watch->Wake();
  }
  watch->pending = true;
  watch->overlapped = overlapped;
  watch->buffer = buffer;
  watch->length = bufferLength;
  // Internal reading kPending is what GetOverlappedResultEx checks to tell whether the request has
  // completed.
  overlapped->Internal = platform::kPending;
  overlapped->InternalHigh = 0;
  return TRUE;
}

BOOL GetOverlappedResultEx(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD bytesTransferred,
                           DWORD milliseconds, BOOL alertable) {
  if (!platform::IsLiveHandle(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (overlapped == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  platform::DirectoryHandle* dh = platform::AsDirectoryHandle(handle);
  std::shared_ptr<DirectoryWatch> watch = dh ? platform::WatchOf(dh) : nullptr;
  if (!watch) {
    // Without a watch, only an already completed OVERLAPPED can be answered.
    if (overlapped->Internal != platform::kPending) return platform::Result(overlapped, bytesTransferred);
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }

  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so wakes and EINTR do not extend the wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(watch->mutex);
      // Complete, Finish and cancellation from another thread all end up here on the next pass of
      // the loop.
      if (overlapped->Internal != platform::kPending) return platform::Result(overlapped, bytesTransferred);
      if (!watch->pending || watch->overlapped != overlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      watch->Drain();
      if (watch->HasNews()) {
        watch->Complete();
        continue;
      }
      if (watch->rootGone()) {
        watch->Finish(ERROR_ACCESS_DENIED, 0);
        continue;
      }
    }
    int timeout = -1;
    if (milliseconds != INFINITE) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // With 0, one drain has already been tried before the request is reported incomplete.
      if (milliseconds == 0) {
        SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
      }
      if (left <= 0) {
        SetLastError(WAIT_TIMEOUT);
        return FALSE;
      }
      // Clamped to 2^30 ms so the value fits poll's int timeout.
      timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    // The mutex is released during the poll, so CancelIoEx and new requests can take it. A
    // readable inotify descriptor leads to a drain on the next pass; a readable eventfd leads to a
    // recheck.
    pollfd fds[2] = {{watch->inotifyFd(), POLLIN, 0}, {watch->wakeFd(), POLLIN, 0}};
    int rc = ::poll(fds, 2, timeout);
    // EINTR simply goes round the loop again.
    if (rc < 0 && errno != EINTR) {
      platform::SetLastErrorFromErrno(errno);
      return FALSE;
    }
    if (rc > 0 && (fds[1].revents & POLLIN)) watch->ClearWake();
  }
}

BOOL GetOverlappedResult(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait) {
  // wait maps to INFINITE or to a single check (0).
  return GetOverlappedResultEx(handle, overlapped, bytesTransferred, wait ? INFINITE : 0, FALSE);
}

BOOL CancelIoEx(HANDLE handle, LPOVERLAPPED overlapped) {
  if (!platform::IsLiveHandle(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  platform::DirectoryHandle* dh = platform::AsDirectoryHandle(handle);
  std::shared_ptr<DirectoryWatch> watch = dh ? platform::WatchOf(dh) : nullptr;
  if (watch) {
    std::lock_guard<std::mutex> lock(watch->mutex);
    // nullptr cancels whatever is pending; a non-matching OVERLAPPED leads to ERROR_NOT_FOUND.
    if (watch->pending && (overlapped == nullptr || overlapped == watch->overlapped)) {
      watch->Finish(ERROR_OPERATION_ABORTED, 0);
      watch->Wake();
      return TRUE;
    }
  }
  SetLastError(ERROR_NOT_FOUND);
  return FALSE;
}

// Confirms that the 12-byte header written at offsets 0, 4 and 8 in Complete matches the struct.
static_assert(offsetof(FILE_NOTIFY_INFORMATION, FileName) == 12, "Windows record layout");

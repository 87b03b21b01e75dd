// Sync-root connections: the process-wide table, start and stop of a
// connection's fanotify groups and threads, and the walks that mark a tree.
#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/cldapi/cf_internal.h"
#include "platform/cldapi/download_policy.h"
#include "platform/cldapi/filter_client.h"
#include "platform/cldapi/testing.h"
#include "platform/storage/sync_root_registry.h"
#include "platform/win32/item_state.h"
#include "platform/win32/strings.h"

namespace platform::cf {

namespace {

constexpr std::size_t kInitialWorkers = 4;
constexpr std::size_t kMaxCallbackTableEntries = 64;

std::mutex g_tableMutex;
std::map<CF_CONNECTION_KEY, std::shared_ptr<Connection>> g_connections;
CF_CONNECTION_KEY g_nextKey = 1;

// Serialises connects and disconnects, so that two of them for one folder
// cannot interleave.
std::mutex g_connectMutex;

// The path with every link resolved (the root as the kernel names it in
// /proc/self/fd), or the path itself when it cannot be resolved.
std::string ResolvedPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string result(resolved);
  std::free(resolved);
  return result;
}

}  // namespace

std::shared_ptr<Connection> FindConnection(CF_CONNECTION_KEY key) {
  std::lock_guard<std::mutex> lock(g_tableMutex);
  auto it = g_connections.find(key);
  return it == g_connections.end() ? nullptr : it->second;
}

std::shared_ptr<Connection> FindConnectionForPath(const std::string& path) {
  if (path.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(g_tableMutex);
  for (const auto& [key, connection] : g_connections) {
    if (!connection->stopping() && connection->Owns(path)) return connection;
  }
  return nullptr;
}

Fetch::~Fetch() {
  if (fd >= 0) ::close(fd);
}

Connection::Connection(CF_CONNECTION_KEY key, std::string root,
                       const CF_CALLBACK_REGISTRATION* table, LPCVOID context)
    : key_(key), root_(std::move(root)), realRoot_(ResolvedPath(root_)),
      context_(const_cast<LPVOID>(context)) {
  for (std::size_t i = 0; table != nullptr && i < kMaxCallbackTableEntries; ++i) {
    if (table[i].Type == CF_CALLBACK_TYPE_NONE) break;
    if (table[i].Callback != nullptr) callbacks_[table[i].Type] = table[i].Callback;
  }
}

bool Connection::Owns(const std::string& path) const {
  return PathIsInside(path, root_) || PathIsInside(path, realRoot_);
}

std::string Connection::InRootSpelling(const std::string& resolved) const {
  if (realRoot_ == root_ || !PathIsInside(resolved, realRoot_)) return resolved;
  if (realRoot_ == "/") return root_ == "/" ? resolved : root_ + resolved;
  return root_ + resolved.substr(realRoot_.size());
}

Connection::~Connection() {
  for (int* fd : {&contentSocket_, &noticeSocket_, &mountFd_, &wakeFd_, &notifyWakeFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

CF_CALLBACK Connection::Callback(CF_CALLBACK_TYPE type) const {
  auto it = callbacks_.find(type);
  return it == callbacks_.end() ? nullptr : it->second;
}

bool Connection::InCallbackThread() const {
  auto self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(threadMutex_);
  return std::find(threadIds_.begin(), threadIds_.end(), self) != threadIds_.end();
}

void Connection::AddWorkerLocked() {
  workers_.emplace_back([this] { WorkerLoop(); });
  std::lock_guard<std::mutex> lock(threadMutex_);
  threadIds_.push_back(workers_.back().get_id());
}

void Connection::FillInfo(CF_CALLBACK_INFO& info, const std::u16string& path,
                          const std::string& identity, std::int64_t fileId, std::int64_t size,
                          CF_TRANSFER_KEY transferKey, CF_REQUEST_KEY requestKey) const {
  static const WCHAR kEmpty[] = u"";
  info = CF_CALLBACK_INFO{};
  info.StructSize = sizeof(CF_CALLBACK_INFO);
  info.ConnectionKey = key_;
  info.CallbackContext = context_;
  info.VolumeGuidName = kEmpty;
  info.VolumeDosName = kEmpty;
  info.SyncRootFileId.QuadPart = rootFileId_;
  info.FileId.QuadPart = fileId;
  info.FileSize.QuadPart = size;
  info.FileIdentity = identity.empty() ? nullptr : identity.data();
  info.FileIdentityLength = static_cast<DWORD>(identity.size());
  info.NormalizedPath = path.c_str();
  info.TransferKey = transferKey;
  info.RequestKey = requestKey;
}

void Connection::Wake() {
  std::uint64_t one = 1;
  ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
  (void)ignored;
}

void Connection::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (queueStop_) return;
    queue_.push_back(std::move(task));
    if (queue_.size() > idleWorkers_ && workers_.size() < maxWorkers_) AddWorkerLocked();
  }
  queueCv_.notify_one();
}

void Connection::WorkerLoop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(queueMutex_);
      ++idleWorkers_;
      queueCv_.wait(lock, [&] { return queueStop_ || !queue_.empty(); });
      --idleWorkers_;
      if (queueStop_) return;  // queued work belongs to requests already answered
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

namespace {
std::mutex g_policyMutex;
std::vector<std::string> g_noDownloadPrograms;
BlockedReadHandler g_blockedReadHandler;
}  // namespace

void SetNoDownloadPrograms(std::vector<std::string> names) {
  std::vector<std::string> kept;
  filter::ParsePrograms(filter::FormatPrograms(names), kept);
  std::lock_guard<std::mutex> lock(g_policyMutex);
  g_noDownloadPrograms = std::move(kept);
}

std::vector<std::string> NoDownloadPrograms() {
  std::lock_guard<std::mutex> lock(g_policyMutex);
  return g_noDownloadPrograms;
}

void SetBlockedReadHandler(BlockedReadHandler handler) {
  std::lock_guard<std::mutex> lock(g_policyMutex);
  g_blockedReadHandler = std::move(handler);
}

void Connection::OnBlockedRead(const std::string& text) {
  // The filter's text: the program, a NUL, the file's path.
  const std::size_t split = text.find('\0');
  if (split == std::string::npos) return;
  BlockedReadHandler handler;
  {
    std::lock_guard<std::mutex> lock(g_policyMutex);
    handler = g_blockedReadHandler;
  }
  if (handler) handler(key_, text.substr(0, split), InRootSpelling(text.substr(split + 1)));
}

namespace {
std::atomic<int> g_failMarkCountdown{0};
std::atomic<int> g_failMarkErrno{0};

std::atomic<std::size_t> g_maxWorkers{0};
std::atomic<long long> g_idleTimeoutMs{0};

}  // namespace

std::size_t MaxWorkers() {
  std::size_t configured = g_maxWorkers.load();
  return configured != 0 ? configured : Connection::kMaxWorkerThreads;
}

std::chrono::milliseconds IdleTimeout() {
  long long configured = g_idleTimeoutMs.load();
  return std::chrono::milliseconds(configured != 0 ? configured : 60000);
}

namespace testing {
void SetFetchLimits(std::size_t maxWorkers, std::chrono::milliseconds idleTimeout) {
  g_maxWorkers = maxWorkers;
  g_idleTimeoutMs = idleTimeout.count();
}

void FailNthMark(int nth, int err) {
  g_failMarkErrno = err;
  g_failMarkCountdown = nth;
}
}  // namespace testing

bool Connection::MarkDehydrated(int fd) {
  if (g_failMarkCountdown.load() > 0 && --g_failMarkCountdown == 0) {
    errno = g_failMarkErrno.load();
    return false;
  }
  if (int err = FilterMark(fd); err != 0) {
    errno = err;
    return false;
  }
  return true;
}

void Connection::MarkDehydrated(const std::vector<int>& fds, std::vector<int>& errors) {
  errors.assign(fds.size(), 0);
  std::vector<int> asked;  // the files the test hook lets through
  std::vector<std::size_t> where;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (g_failMarkCountdown.load() > 0 && --g_failMarkCountdown == 0) {
      errors[i] = g_failMarkErrno.load();
      continue;
    }
    asked.push_back(fds[i]);
    where.push_back(i);
  }
  if (asked.empty()) return;
  std::vector<int> answers;
  int err = FilterMarkMany(asked, answers);
  if (err == EINVAL || err == EMSGSIZE) {
    // A service that knows single marks only.
    answers.resize(asked.size());
    for (std::size_t i = 0; i < asked.size(); ++i) answers[i] = FilterMark(asked[i]);
    err = 0;
  }
  for (std::size_t i = 0; i < asked.size(); ++i) errors[where[i]] = err != 0 ? err : answers[i];
}

void Connection::UnmarkFile(int fd) { FilterUnmark(fd); }

Connection::DehydrationGuard::DehydrationGuard(Connection& connection, dev_t dev, ino_t ino)
    : connection_(connection), inode_(dev, ino) {
  std::lock_guard<std::mutex> lock(connection_.mutex_);
  connection_.dehydrating_.insert(inode_);
}

Connection::DehydrationGuard::~DehydrationGuard() {
  std::vector<HeldAccess> waiting;
  {
    std::lock_guard<std::mutex> lock(connection_.mutex_);
    auto it = connection_.dehydrating_.find(inode_);
    if (it != connection_.dehydrating_.end()) connection_.dehydrating_.erase(it);
    if (connection_.dehydrating_.count(inode_) != 0) return;
    auto [first, last] = connection_.held_.equal_range(inode_);
    for (auto held = first; held != last; ++held) waiting.push_back(held->second);
    connection_.held_.erase(first, last);
  }
  for (const HeldAccess& access : waiting) {
    connection_.OnContentEvent(access.fd, access.eventId, access.pid, access.haveRange,
                               access.offset, access.count);
  }
}

void Connection::WatchFolder(const std::string& path) {
  // A root reached through a link is marked where the link leads (links
  // below the root are never followed); the table keeps the connected
  // spelling.
  const std::string& target = path == root_ ? realRoot_ : path;
  UniqueFd folder(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0 || FilterWatch(token_, folder.get()) != 0) return;
  RememberFolder(folder.get(), path);
}

void Connection::WatchFolders(const std::vector<int>& fds, const std::vector<std::string>& paths) {
  if (fds.empty()) return;
  std::vector<int> errors;
  int err = FilterWatchMany(token_, fds, errors);
  if (err == EINVAL || err == EMSGSIZE) {
    // A service that knows single watches only.
    errors.resize(fds.size());
    for (std::size_t i = 0; i < fds.size(); ++i) errors[i] = FilterWatch(token_, fds[i]);
    err = 0;
  }
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (err == 0 && errors[i] == 0) RememberFolder(fds[i], paths[i]);
    ForgetCreatingFolder(paths[i]);
  }
}

void Connection::NoteCreatingFolder(const std::string& path) {
  std::lock_guard<std::mutex> lock(folderMutex_);
  creatingFolders_.insert(path);
}

void Connection::ForgetCreatingFolder(const std::string& path) {
  std::lock_guard<std::mutex> lock(folderMutex_);
  creatingFolders_.erase(path);
}

namespace {

// The key of a folder in the table of watched folders: its file handle.
std::optional<std::string> FolderKey(int dirFd, const char* path, int flags) {
  alignas(file_handle) unsigned char buffer[sizeof(file_handle) + MAX_HANDLE_SZ];
  auto* handle = reinterpret_cast<file_handle*>(buffer);
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mountId = 0;
  if (::name_to_handle_at(dirFd, path, handle, &mountId, flags) != 0) return std::nullopt;
  std::string keyBytes(reinterpret_cast<const char*>(&handle->handle_type), sizeof(int));
  keyBytes.append(reinterpret_cast<const char*>(handle->f_handle), handle->handle_bytes);
  return keyBytes;
}

}  // namespace

// Remembers the folder's path under its handle: events about a folder that
// is gone can no longer be resolved through the handle.
void Connection::RememberFolder(int fd, const std::string& path) {
  if (std::optional<std::string> key = FolderKey(fd, "", AT_EMPTY_PATH)) {
    std::lock_guard<std::mutex> lock(folderMutex_);
    folderPaths_[*key] = path;
  }
}

bool Connection::WatchedByCreator(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(folderMutex_);
    if (creatingFolders_.count(path) != 0) return true;
  }
  const std::optional<std::string> key = FolderKey(AT_FDCWD, path.c_str(), 0);
  if (!key) return false;
  std::lock_guard<std::mutex> lock(folderMutex_);
  return folderPaths_.count(*key) != 0;
}

// Walks a folder tree: every folder is watched; every dehydrated file gets
// the pre-content mark and its real mode, or mode 0 when it cannot be
// marked. Iterative, one pass, no per-entry lookups.
HRESULT Connection::WatchTree(const std::string& top) {
  HRESULT result = S_OK;
  std::vector<std::string> pending{top};
  while (!pending.empty()) {
    std::string folder = std::move(pending.back());
    pending.pop_back();
    WatchFolder(folder);
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) continue;
    while (dirent* entry = ::readdir(dir)) {
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      std::string path = folder + "/" + name;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        pending.push_back(std::move(path));
      } else if (type == DT_REG) {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        struct stat st{};
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !ReadFetches(fd.get(), st)) continue;
        // Data a fetch left unfinished (a crash) is punched out by the
        // filter, which can write without raising events.
        const bool marked = MarkDehydrated(fd.get());
        if (!marked && SUCCEEDED(result)) result = HrFromErrno(errno);
        ApplyDehydratedMode(fd.get(), marked);
      }
    }
    ::closedir(dir);
  }
  return result;
}

HRESULT Connection::Start() {
  struct stat st{};
  if (::stat(root_.c_str(), &st) != 0) return HrFromErrno(errno);
  ownerUid_ = st.st_uid;
  ownerGid_ = st.st_gid;
  rootFileId_ = static_cast<std::int64_t>(st.st_ino);

  mountFd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (mountFd_ < 0) return HrFromErrno(errno);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  notifyWakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0 || notifyWakeFd_ < 0) return HrFromErrno(errno);

  // The filter checks that the root's user owns the folder and that this
  // process is that user (or root), registers the root and from now on
  // hands its events to this connection.
  if (int err = Handshake(contentSocket_, noticeSocket_); err != 0) {
    return err == EBUSY ? HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_ALREADY_CONNECTED) : HrFromErrno(err);
  }

  // A file that cannot be marked stays closed, and the connect fails.
  if (HRESULT hr = WatchTree(root_); FAILED(hr)) return hr;

  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    maxWorkers_ = MaxWorkers();
    for (std::size_t i = 0; i < std::min(kInitialWorkers, maxWorkers_); ++i) AddWorkerLocked();
  }
  contentThread_ = std::thread([this] { ContentLoop(); });
  notifyThread_ = std::thread([this] { NotifyLoop(); });
  std::lock_guard<std::mutex> lock(threadMutex_);
  threadIds_.push_back(contentThread_.get_id());
  threadIds_.push_back(notifyThread_.get_id());
  return S_OK;
}

int Connection::Handshake(int& content, int& notice) {
  content = OpenFilterSocket();
  if (content < 0) return errno;
  notice = OpenFilterSocket();
  if (notice < 0) return errno;
  const std::string programs = filter::FormatPrograms(NoDownloadPrograms());
  std::uint64_t token = 0;
  std::string mode;
  if (int err = FilterRequest(content, filter::Type::Connect, mountFd_, 0, &token, programs, &mode);
      err != 0) {
    return err;
  }
  if (int err = FilterRequest(notice, filter::Type::Attach, -1, token); err != 0) return err;
  token_ = token;
  std::lock_guard<std::mutex> lock(modeMutex_);
  eventMode_ = mode;
  return 0;
}

bool Connection::Reattach() {
  int content = -1, notice = -1;
  const int err = Handshake(content, notice);
  // The new sockets take the numbers of the old ones: the threads that
  // use them carry on, and an answer sent meanwhile reaches one service
  // or the other (the old one is gone).
  const bool attached = err == 0 && ::dup3(content, contentSocket_, O_CLOEXEC) >= 0 &&
                        ::dup3(notice, noticeSocket_, O_CLOEXEC) >= 0;
  for (int fd : {content, notice}) {
    if (fd >= 0) ::close(fd);
  }
  if (!attached) return false;
  detached_ = false;
  // The service restored the marks of the registered root; the folders are
  // watched again, and files made meanwhile marked.
  WatchTree(root_);
  ++attachments_;
  return true;
}

std::string Connection::eventMode() const {
  std::lock_guard<std::mutex> lock(modeMutex_);
  return eventMode_;
}

void Connection::Stop() {
  stopping_ = true;
  // Every pending access fails now, including those deferred behind a
  // cancelled fetch (FailLocked denies them while stopping); later blocks of
  // those requests are refused, so running callbacks come to an end.
  FailRunning();
  if (notifyThread_.joinable()) {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(notifyWakeFd_, &one, sizeof one);
    (void)ignored;
    notifyThread_.join();
  }
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queueStop_ = true;
    queue_.clear();
    workers.swap(workers_);
  }
  queueCv_.notify_all();
  for (auto& worker : workers) worker.join();

  if (contentThread_.joinable()) {
    contentStop_ = true;
    Wake();
    contentThread_.join();
  }
  // The filter refuses every access still on its way to this connection.
  for (int* socket : {&contentSocket_, &noticeSocket_}) {
    if (*socket >= 0) ::close(*socket);
    *socket = -1;
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    byInode_.clear();
    byTransfer_.clear();
  }
}

}  // namespace platform::cf

using namespace platform;
using namespace platform::cf;

HRESULT CfConnectSyncRoot(LPCWSTR SyncRootPath, const CF_CALLBACK_REGISTRATION* CallbackTable,
                          LPCVOID CallbackContext, CF_CONNECT_FLAGS ConnectFlags,
                          CF_CONNECTION_KEY* ConnectionKey) {
  if (SyncRootPath == nullptr || CallbackTable == nullptr || ConnectionKey == nullptr) {
    return E_INVALIDARG;
  }
  std::string root = NormalizePath(ToLinuxPath(std::u16string_view(SyncRootPath)));
  if (root.empty()) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0) return HrFromErrno(errno);
  if (!S_ISDIR(st.st_mode)) return HRESULT_FROM_WIN32(ERROR_DIRECTORY);
  if (!storage::FindSyncRootByFolder(root)) {
    return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT);
  }

  std::lock_guard<std::mutex> connectLock(g_connectMutex);
  CF_CONNECTION_KEY key;
  {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    for (const auto& [existingKey, connection] : g_connections) {
      const std::string real = ResolvedPath(root);
      const std::string other = ResolvedPath(connection->root());
      if (PathIsInside(real, other) || PathIsInside(other, real)) {
        return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_ALREADY_CONNECTED);
      }
    }
    key = g_nextKey++;
  }
  auto connection = std::make_shared<Connection>(key, root, CallbackTable, CallbackContext);
  {
    // Listed before the walk, so that placeholders created meanwhile get
    // their marks; the walk marks every existing one.
    std::lock_guard<std::mutex> lock(g_tableMutex);
    g_connections[key] = connection;
  }
  HRESULT hr = connection->Start();
  if (FAILED(hr)) {
    connection->BeginStop();
    connection->Stop();
    std::lock_guard<std::mutex> lock(g_tableMutex);
    g_connections.erase(key);
    return hr;
  }
  *ConnectionKey = key;
  return S_OK;
}

HRESULT CfDisconnectSyncRoot(CF_CONNECTION_KEY ConnectionKey) {
  // Refused from inside a callback before the lock is taken: another
  // thread's disconnect may hold it while it waits for this very callback.
  if (auto connection = FindConnection(ConnectionKey); connection && connection->InCallbackThread()) {
    return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_INVALID_REQUEST);
  }
  std::lock_guard<std::mutex> connectLock(g_connectMutex);
  auto connection = FindConnection(ConnectionKey);
  if (!connection) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING);
  // Stopping connections own no paths: placeholders created from now on are
  // made for a disconnected root (mode 0 while dehydrated). The key stays
  // valid for CfExecute until the callbacks have returned.
  connection->BeginStop();
  connection->Stop();
  std::lock_guard<std::mutex> lock(g_tableMutex);
  g_connections.erase(ConnectionKey);
  return S_OK;
}

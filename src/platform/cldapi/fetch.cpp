// The pre-content event loop, the fetch table and the data transfer
// (CfExecute). One content thread reads the permission events and watches
// the waiting processes; FETCH_DATA and CANCEL_FETCH_DATA callbacks run on
// the worker threads.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <climits>

#include "platform/cldapi/cf_internal.h"
#include "platform/cldapi/testing.h"
#include "platform/filter/protocol.h"
#include "platform/win32/item_state.h"
#include "platform/win32/strings.h"

namespace platform::cf {

namespace {

// A fetch that receives no block for IdleTimeout() once its callback has
// started fails, whether or not the callback is still running, as the
// platform's own time-out does: a provider that hangs never holds a reader
// for good. A fetch still waiting for a worker has no clock running.
constexpr int kPollMilliseconds = 1000;

std::atomic<CF_TRANSFER_KEY> g_nextTransferKey{1};

int OpenPidFd(pid_t pid, bool& gone) {
  gone = false;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0 && errno == ESRCH) gone = true;
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

std::string FdPath(int fd) {
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  std::string path(PATH_MAX, '\0');
  ssize_t n = ::readlink(proc.c_str(), path.data(), path.size());
  if (n <= 0) return {};
  path.resize(static_cast<std::size_t>(n));
  return path;
}

}  // namespace

CF_TRANSFER_KEY NextTransferKey() { return g_nextTransferKey++; }

namespace {
std::atomic<int> g_failSyncs{0};
std::atomic<int> g_failSyncErrno{0};

// fdatasync, or the failure a test asked for.
int SyncData(int fd) {
  if (g_failSyncs.load() > 0 && g_failSyncs-- > 0) {
    errno = g_failSyncErrno.load();
    return -1;
  }
  return ::fdatasync(fd);
}

// Starts the disk writes of every whole chunk a block completes, so that the
// data goes to the disk while the rest is still arriving and the fdatasync
// at the end has little left to wait for.
constexpr std::int64_t kWritebackChunk = 8 << 20;

// Received blocks are written in pieces of this size (see Fetch::gathered).
constexpr std::int64_t kGatherBytes = 1 << 20;

struct Chunk {
  std::vector<char> bytes;
  std::int64_t offset = 0;
};

// pwrite of the whole range: 0, or the errno of the failure.
int WriteAll(int fd, const char* data, std::int64_t length, std::int64_t offset) {
  std::int64_t done = 0;
  while (done < length) {
    const ssize_t n =
        ::pwrite(fd, data + done, static_cast<std::size_t>(length - done), offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += n;
  }
  return 0;
}

// Merges [offset, offset + length) into the fetch's present ranges.
void MergePresent(Fetch& fetch, std::int64_t offset, std::int64_t length) {
  std::int64_t start = offset, end = offset + length;
  auto next = fetch.present.upper_bound(start);
  if (next != fetch.present.begin()) {
    auto previous = std::prev(next);
    if (previous->second >= start) next = previous;
  }
  while (next != fetch.present.end() && next->first <= end) {
    start = std::min(start, next->first);
    end = std::max(end, next->second);
    fetch.presentBytes -= next->second - next->first;
    next = fetch.present.erase(next);
  }
  fetch.present[start] = end;
  fetch.presentBytes += end - start;
}

void StartWriteback(int fd, std::int64_t offset, std::int64_t length) {
  const std::int64_t first = offset / kWritebackChunk;
  const std::int64_t last = (offset + length) / kWritebackChunk;
  if (last == first) return;
  ::sync_file_range(fd, first * kWritebackChunk, (last - first) * kWritebackChunk,
                    SYNC_FILE_RANGE_WRITE);
}
}  // namespace

namespace testing {
void FailDataSyncs(int count, int err) {
  g_failSyncErrno = err;
  g_failSyncs = count;
}
}  // namespace testing

void Connection::Respond(std::uint64_t eventId, std::uint32_t response) {
  filter::Header answer;
  answer.type = filter::Type::Respond;
  answer.id = eventId;
  answer.response = response;
  // Fails only when the filter has gone, which has answered the access.
  filter::Send(contentSocket_, answer);
}

namespace {

// Each descriptor is closed before the answer goes: a process let go finds
// the file open nowhere else (leases, sharing checks).
void ReleaseWaiters(Connection& connection, std::vector<Waiter>& waiters, std::uint32_t response) {
  for (Waiter& waiter : waiters) {
    ::close(waiter.fd);
    if (waiter.pidfd >= 0) ::close(waiter.pidfd);
    connection.Respond(waiter.eventId, response);
  }
  waiters.clear();
}

// The data descriptor of a finished fetch goes as soon as nothing writes
// through it: held open until the provider's callback returns, it made the
// file look open in another program (leases, sharing checks). A failing
// fetch closes it itself once its punch is done.
void CloseDataIfDone(Fetch& fetch) {
  if (fetch.fd >= 0 && fetch.writers == 0 && fetch.state == Fetch::State::Done) {
    ::close(fetch.fd);
    fetch.fd = -1;
  }
}

}  // namespace

void Connection::ContentLoop() {
  std::vector<pollfd> fds;
  bool filterGone = false;
  for (;;) {
    fds.clear();
    // Without a service, the loop tries to attach again each time round.
    if (filterGone && !contentStop_ && !stopping_ && Reattach()) filterGone = false;
    fds.push_back({filterGone ? -1 : contentSocket_, POLLIN, 0});
    fds.push_back({wakeFd_, POLLIN, 0});
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [transferKey, fetch] : byTransfer_) {
        if (fetch->state != Fetch::State::Running || fetch->cancelled) continue;
        for (const Waiter& waiter : fetch->waiters) {
          if (waiter.pidfd >= 0) fds.push_back({waiter.pidfd, POLLIN, 0});
        }
      }
    }
    int ready = ::poll(fds.data(), fds.size(), kPollMilliseconds);
    if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      ssize_t ignored = ::read(wakeFd_, &count, sizeof count);
      (void)ignored;
    }
    const bool stop = contentStop_;
    // Read every event that has come; when stopping, this drains them (each
    // is refused) before the socket is closed.
    while (!filterGone) {
      pollfd probe{contentSocket_, POLLIN, 0};
      if (::poll(&probe, 1, 0) <= 0) break;
      filter::Message message;
      const int err = filter::Receive(contentSocket_, message);
      if (err != 0 && err != EINTR) {
        filterGone = true;
        FilterGone();
        break;
      }
      if (message.header.type == filter::Type::Blocked && !message.truncated) {
        filter::CloseFds(message);
        OnBlockedRead(message.payload);
        continue;
      }
      if (message.header.type != filter::Type::Event || message.fds.size() != 1) {
        filter::CloseFds(message);
        continue;
      }
      OnContentEvent(message.fds[0], message.header.id, message.header.pid,
                     message.header.haveRange != 0, message.header.offset, message.header.count);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      for (auto& [transferKey, fetch] : byTransfer_) {
        for (Waiter& waiter : fetch->waiters) {
          // Checked again under the lock: the descriptor number may belong
          // to a newer waiter by now.
          if (waiter.pidfd == fds[i].fd && Readable(waiter.pidfd)) {
            ::close(waiter.pidfd);
            waiter.pidfd = -1;
            waiter.gone = true;
          }
        }
      }
    }
    CheckWaitersLocked(lock, std::chrono::steady_clock::now());
    if (stop) return;
  }
}

void Connection::OnContentEvent(int fd, std::uint64_t eventId, pid_t pid, bool haveRange,
                                std::uint64_t offset, std::uint64_t count) {
  Waiter waiter;
  waiter.fd = fd;
  waiter.eventId = eventId;
  struct stat st{};
  if (stopping_ || contentStop_ || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    Respond(eventId, stopping_ || contentStop_ ? DenyWithErrno(EIO) : FAN_ALLOW);
    return;
  }
  waiter.pid = pid;
  waiter.pidfd = OpenPidFd(pid, waiter.gone);

  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) {
    // Stop() failed the table's fetches between the check above and this
    // lock; a fetch added now would never be answered.
    std::vector<Waiter> single{waiter};
    ReleaseWaiters(*this, single, DenyWithErrno(EIO));
    return;
  }
  if (dehydrating_.count({st.st_dev, st.st_ino}) != 0) {
    if (pid == ::getpid()) {
      // The layer's own truncation of a file it is dehydrating (a new size
      // comes with it): there is nothing to fetch for it.
      std::vector<Waiter> single{waiter};
      ReleaseWaiters(*this, single, FAN_ALLOW);
      return;
    }
    if (waiter.pidfd >= 0) ::close(waiter.pidfd);
    held_.emplace(std::make_pair(st.st_dev, st.st_ino),
                  HeldAccess{fd, eventId, pid, haveRange, offset, count});
    return;
  }
  auto it = byInode_.find({st.st_dev, st.st_ino});
  if (it != byInode_.end()) {
    // A second access of a file being fetched waits for the same fetch.
    auto& fetch = it->second;
    (fetch->cancelled ? fetch->deferred : fetch->waiters).push_back(waiter);
    return;
  }
  std::vector<Waiter> single{waiter};
  if (!ReadFetches(fd, st)) {
    // A stale mark: the file's content is all there. A mark set ahead of a
    // dehydration stays.
    if (!HasContentToFetch(st.st_size) && IsPlaceholder(fd)) state::SetAttr(fd, state::kHydrated, "1");
    if (dehydrating_.count({st.st_dev, st.st_ino}) == 0) UnmarkFile(fd);
    ReleaseWaiters(*this, single, FAN_ALLOW);
    return;
  }
  // The provider finds the data by the path; a path it would read as
  // another item's fetches nothing.
  std::string path = InRootSpelling(FdPath(fd));
  if (path.empty() || HasBackslashName(path)) {
    ReleaseWaiters(*this, single, DenyWithErrno(EIO));
    return;
  }
  auto fetch = std::make_shared<Fetch>();
  fetch->transferKey = NextTransferKey();
  fetch->dev = st.st_dev;
  fetch->ino = st.st_ino;
  fetch->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (fetch->fd < 0) {
    ReleaseWaiters(*this, single, DenyWithErrno(EIO));
    return;
  }
  fetch->path = std::move(path);
  fetch->identity = state::GetAttr(fd, state::kIdentity).value_or("");
  fetch->size = st.st_size;
  fetch->modified = st.st_mtim;
  fetch->fileId = static_cast<std::int64_t>(st.st_ino);
  fetch->requestKey = pid == ::getpid() ? 0 : 1;
  if (haveRange && offset < static_cast<std::uint64_t>(st.st_size)) {
    fetch->requiredOffset = static_cast<std::int64_t>(offset);
    std::uint64_t rest = static_cast<std::uint64_t>(st.st_size) - offset;
    fetch->requiredLength = static_cast<std::int64_t>(count < rest ? count : rest);
  } else {
    fetch->requiredOffset = 0;
    fetch->requiredLength = st.st_size;
  }
  fetch->lastActivity = std::chrono::steady_clock::now();
  fetch->waiters.push_back(waiter);
  byInode_[{st.st_dev, st.st_ino}] = fetch;
  byTransfer_[fetch->transferKey] = fetch;
  Post([this, fetch] { RunFetch(fetch); });
}

void Connection::FilterGone() {
  // Like a disconnect until the service is back: it (or the holder of its
  // group) has refused the waiting accesses, and placeholders made
  // meanwhile are made for a root without a provider.
  detached_ = true;
  FailRunning();
}

void Connection::FailRunning() {
  std::unique_lock<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<Fetch>> running;
  for (auto& [transferKey, fetch] : byTransfer_) running.push_back(fetch);
  for (auto& fetch : running) {
    if (fetch->state == Fetch::State::Running) FailLocked(lock, fetch, EIO);
  }
  for (auto& [inode, access] : held_) {
    ::close(access.fd);
    Respond(access.eventId, DenyWithErrno(EIO));
  }
  held_.clear();
}

void Connection::RunFetch(std::shared_ptr<Fetch> fetch) {
  {
    // A request that ended while it waited for a worker (its readers went
    // away, or a disconnect answered it) gets no callback.
    std::lock_guard<std::mutex> lock(mutex_);
    if (fetch->state != Fetch::State::Running) return;
    fetch->callbackStarted = true;
    fetch->lastActivity = std::chrono::steady_clock::now();
  }
  CF_CALLBACK callback = Callback(CF_CALLBACK_TYPE_FETCH_DATA);
  if (callback != nullptr) {
    const std::u16string path = FromLinuxPath(fetch->path);
    CF_CALLBACK_INFO info;
    FillInfo(info, path, fetch->identity, fetch->fileId, fetch->size, fetch->transferKey,
             fetch->requestKey);
    CF_CALLBACK_PARAMETERS params{};
    params.ParamSize = sizeof(CF_CALLBACK_PARAMETERS);
    params.FetchData.Flags = CF_CALLBACK_FETCH_DATA_FLAG_NONE;
    params.FetchData.RequiredFileOffset.QuadPart = fetch->requiredOffset;
    params.FetchData.RequiredLength.QuadPart = fetch->requiredLength;
    // The whole file is asked for: the provider transfers whole files.
    params.FetchData.OptionalFileOffset.QuadPart = 0;
    params.FetchData.OptionalLength.QuadPart = fetch->size;
    try {
      callback(&info, &params);
    } catch (...) {
      // A callback's error must not end the worker; the request fails below
      // or by its time-out.
    }
  }
  std::unique_lock<std::mutex> lock(mutex_);
  fetch->callbackReturned = true;
  fetch->lastActivity = std::chrono::steady_clock::now();
  if (fetch->state == Fetch::State::Running && (callback == nullptr || fetch->cancelled)) {
    FailLocked(lock, fetch, EIO);
  }
  Wake();
}

void Connection::CompleteLocked(const std::shared_ptr<Fetch>& fetch) {
  // A completed download is the server's content: the file keeps the
  // placeholder's modification time (the server's, which the data writes
  // moved) and is in sync, recorded as it is now.
  timespec times[2] = {{0, UTIME_OMIT}, fetch->modified};
  ::futimens(fetch->fd, times);
  // Hydrated and in sync with its record, in one write of the state.
  struct stat st{};
  const bool known = ::fstat(fetch->fd, &st) == 0;
  state::UpdateState(fetch->fd, [&](state::StateRecord& record) {
    record.hydrated = true;
    if (!known) return;
    record.inSync = true;
    record.synced = state::SyncRecordOf(st);
  });
  UnmarkFile(fetch->fd);
  fetch->state = Fetch::State::Done;
  CloseDataIfDone(*fetch);
  ReleaseWaiters(*this, fetch->waiters, FAN_ALLOW);
  ReleaseWaiters(*this, fetch->deferred, FAN_ALLOW);
  auto it = byInode_.find({fetch->dev, fetch->ino});
  if (it != byInode_.end() && it->second == fetch) byInode_.erase(it);
  byTransfer_.erase(fetch->transferKey);
}

void Connection::FailLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Fetch>& fetch,
                            int err) {
  fetch->state = Fetch::State::Failed;
  writersCv_.wait(lock, [&] { return fetch->writers == 0; });
  fetch->gathered = {};
  // Never half-filled: whatever arrived is punched out again.
  PunchOut(fetch->fd, fetch->size);
  state::SetAttr(fetch->fd, state::kHydrated, "0");
  ::close(fetch->fd);
  fetch->fd = -1;
  ReleaseWaiters(*this, fetch->waiters, DenyWithErrno(err));
  auto it = byInode_.find({fetch->dev, fetch->ino});
  if (it != byInode_.end() && it->second == fetch) byInode_.erase(it);
  byTransfer_.erase(fetch->transferKey);
  if (fetch->deferred.empty()) return;
  if (stopping_) {
    ReleaseWaiters(*this, fetch->deferred, DenyWithErrno(EIO));
    return;
  }
  // Accesses that arrived after the cancel get a fetch of their own.
  auto next = std::make_shared<Fetch>();
  next->transferKey = NextTransferKey();
  next->dev = fetch->dev;
  next->ino = fetch->ino;
  next->fd = ::fcntl(fetch->deferred.front().fd, F_DUPFD_CLOEXEC, 0);
  next->path = fetch->path;
  next->identity = fetch->identity;
  next->size = fetch->size;
  next->modified = fetch->modified;
  next->fileId = fetch->fileId;
  next->requestKey = fetch->deferred.front().pid == ::getpid() ? 0 : 1;
  next->requiredOffset = 0;
  next->requiredLength = fetch->size;
  next->lastActivity = std::chrono::steady_clock::now();
  next->waiters = std::move(fetch->deferred);
  fetch->deferred.clear();
  if (next->fd < 0) {
    ReleaseWaiters(*this, next->waiters, DenyWithErrno(EIO));
    return;
  }
  byInode_[{next->dev, next->ino}] = next;
  byTransfer_[next->transferKey] = next;
  Post([this, next] { RunFetch(next); });
}

void Connection::CheckWaitersLocked(std::unique_lock<std::mutex>& lock,
                                    std::chrono::steady_clock::time_point now) {
  std::vector<std::shared_ptr<Fetch>> fetches;
  for (auto& [transferKey, fetch] : byTransfer_) fetches.push_back(fetch);
  for (auto& fetch : fetches) {
    if (fetch->state != Fetch::State::Running) continue;
    if (!fetch->cancelled && !fetch->waiters.empty()) {
      bool allGone = true;
      for (const Waiter& waiter : fetch->waiters) allGone = allGone && waiter.gone;
      if (allGone && !fetch->callbackStarted) {
        // Nobody asked the provider yet: the request just ends.
        FailLocked(lock, fetch, EIO);
        continue;
      }
      if (allGone) {
        fetch->cancelled = true;
        RaiseCancel(fetch);
        if (fetch->callbackReturned) {
          FailLocked(lock, fetch, EIO);
          continue;
        }
      }
    }
    if (fetch->callbackStarted && !fetch->completing && now - fetch->lastActivity > IdleTimeout()) {
      FailLocked(lock, fetch, EIO);
    }
  }
}

void Connection::RaiseCancel(std::shared_ptr<Fetch> fetch) {
  CF_CALLBACK callback = Callback(CF_CALLBACK_TYPE_CANCEL_FETCH_DATA);
  if (callback == nullptr) return;
  Post([this, fetch, callback] {
    const std::u16string path = FromLinuxPath(fetch->path);
    CF_CALLBACK_INFO info;
    FillInfo(info, path, fetch->identity, fetch->fileId, fetch->size, fetch->transferKey,
             fetch->requestKey);
    CF_CALLBACK_PARAMETERS params{};
    params.ParamSize = sizeof(CF_CALLBACK_PARAMETERS);
    params.Cancel.Flags = CF_CALLBACK_CANCEL_FLAG_IO_ABORTED;
    params.Cancel.FetchData.FileOffset.QuadPart = fetch->requiredOffset;
    params.Cancel.FetchData.Length.QuadPart = fetch->requiredLength;
    try {
      callback(&info, &params);
    } catch (...) {
    }
  });
}

HRESULT Connection::Transfer(CF_TRANSFER_KEY transferKey, NTSTATUS status, const void* buffer,
                             std::int64_t offset, std::int64_t length) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = byTransfer_.find(transferKey);
  if (it == byTransfer_.end()) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_INVALID_REQUEST);
  std::shared_ptr<Fetch> fetch = it->second;
  if (fetch->state != Fetch::State::Running) {
    return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_REQUEST_CANCELED);
  }
  if (status != STATUS_SUCCESS) {
    FailLocked(lock, fetch, EIO);
    return S_OK;
  }
  if (fetch->cancelled) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_REQUEST_CANCELED);
  if (offset < 0 || length < 0 || offset > fetch->size || length > fetch->size - offset) {
    return E_INVALIDARG;
  }
  if (length > 0 && buffer == nullptr) return E_POINTER;
  fetch->lastActivity = std::chrono::steady_clock::now();
  if (length == 0) return S_OK;

  // The blocks are gathered into larger writes: a file of small blocks
  // would otherwise cost a write call per block.
  std::vector<Chunk> writes;
  if (!fetch->gathered.empty() &&
      offset != fetch->gatheredOffset + static_cast<std::int64_t>(fetch->gathered.size())) {
    writes.push_back(Chunk{std::move(fetch->gathered), fetch->gatheredOffset});
    fetch->gathered.clear();
  }
  if (fetch->gathered.empty()) {
    fetch->gatheredOffset = offset;
    fetch->gathered.reserve(static_cast<std::size_t>(
        std::max<std::int64_t>(length, std::min(kGatherBytes, fetch->size - offset))));
  }
  const char* data = static_cast<const char*>(buffer);
  fetch->gathered.insert(fetch->gathered.end(), data, data + length);
  MergePresent(*fetch, offset, length);
  // The last block completes the file: everything left goes out, then the
  // data reaches the disk before the file is marked hydrated, so that a
  // crash never leaves a hydrated mark over missing data.
  const bool complete = fetch->presentBytes == fetch->size && !fetch->completing;
  if (complete) fetch->completing = true;
  // Once the file is complete nothing waits in the buffer any more.
  if (fetch->completing || static_cast<std::int64_t>(fetch->gathered.size()) >= kGatherBytes) {
    writes.push_back(Chunk{std::move(fetch->gathered), fetch->gatheredOffset});
    fetch->gathered.clear();
  }
  if (writes.empty()) return S_OK;

  ++fetch->writers;
  lock.unlock();
  int err = 0;
  for (const Chunk& chunk : writes) {
    err = WriteAll(fetch->fd, chunk.bytes.data(), static_cast<std::int64_t>(chunk.bytes.size()),
                   chunk.offset);
    if (err != 0) break;
    StartWriteback(fetch->fd, chunk.offset, static_cast<std::int64_t>(chunk.bytes.size()));
  }
  lock.lock();
  --fetch->writers;
  writersCv_.notify_all();
  CloseDataIfDone(*fetch);
  if (err != 0) {
    if (fetch->state == Fetch::State::Running) FailLocked(lock, fetch, EIO);
    return HrFromErrno(err);
  }
  if (fetch->state != Fetch::State::Running) {
    return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_REQUEST_CANCELED);
  }
  if (!complete) return S_OK;

  // Writes of other threads that took their data out earlier come first.
  writersCv_.wait(lock, [&] { return fetch->writers == 0; });
  if (fetch->state != Fetch::State::Running) {
    return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_REQUEST_CANCELED);
  }
  ++fetch->writers;
  lock.unlock();
  const int synced = SyncData(fetch->fd);
  const int syncErr = errno;
  lock.lock();
  --fetch->writers;
  writersCv_.notify_all();
  if (synced != 0) {
    // The data may not be on the disk (EIO, ENOSPC): the fetch fails and
    // whatever arrived is punched out, never marked hydrated.
    if (fetch->state == Fetch::State::Running) FailLocked(lock, fetch, EIO);
    return HrFromErrno(syncErr);
  }
  if (fetch->state == Fetch::State::Running) CompleteLocked(fetch);
  CloseDataIfDone(*fetch);
  return S_OK;
}

}  // namespace platform::cf

using namespace platform;
using namespace platform::cf;

HRESULT CfExecute(const CF_OPERATION_INFO* OpInfo, CF_OPERATION_PARAMETERS* OpParams) {
  if (OpInfo == nullptr || OpParams == nullptr) return E_POINTER;
  auto connection = FindConnection(OpInfo->ConnectionKey);
  if (!connection) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING);
  switch (OpInfo->Type) {
    case CF_OPERATION_TYPE_TRANSFER_DATA:
      return connection->Transfer(OpInfo->TransferKey, OpParams->TransferData.CompletionStatus,
                                  OpParams->TransferData.Buffer,
                                  OpParams->TransferData.Offset.QuadPart,
                                  OpParams->TransferData.Length.QuadPart);
    case CF_OPERATION_TYPE_ACK_DELETE:
      // Linux reports deletions after the fact: there is nothing to let go on.
      return S_OK;
    default:
      return E_INVALIDARG;
  }
}

#include "remote/session_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "remote/connection_cap.h"

namespace {

std::atomic<std::int64_t> gIdleMs{kIdleSessionTime.count()};

std::chrono::milliseconds IdleTime() { return std::chrono::milliseconds(gIdleMs.load()); }

// What a session is logged in to: a session of another server or login
// never serves the partition after its settings changed.
std::u16string ServerOf(const PartitionConfig& config) {
  const std::string port = std::to_string(config.port);
  return config.url + u'\n' + std::u16string(port.begin(), port.end()) + u'\n' + config.login +
         u'\n' + config.password;
}

// Whether an idle session still answers.
bool Answers(FtpSession& session) {
  return FtpCommandW(session.connection(), FALSE, FTP_TRANSFER_TYPE_BINARY, u"NOOP", 0,
                     nullptr) != FALSE;
}

}  // namespace

// The idle sessions of one partition, most recently used last. A reaper
// thread closes those idle past IdleTime().
class SessionPool {
 public:
  explicit SessionPool(ConnectionCap& cap) : cap_(cap) {}

  static SessionPool& ForPartition(const PartitionConfig& config) {
    static std::mutex mutex;
    // Never destroyed, like the caps: leases of detached threads may end
    // after static destruction at exit.
    static auto* pools = new std::map<std::u16string, SessionPool*>;
    std::lock_guard<std::mutex> lock(mutex);
    SessionPool*& pool = (*pools)[config.localPath];
    if (pool == nullptr) {
      ConnectionCap& cap = ConnectionCap::ForPartition(config.localPath, config.maxConnections);
      pool = new SessionPool(cap);
      SessionPool* made = pool;
      cap.SetIdleReclaimer([made] { return made->CloseOldest(); });
    }
    return *pool;
  }

  // An idle session of `server` that answers NOOP, made the calling
  // thread's; null when there is none.
  std::unique_ptr<FtpSession> TakeIdle(const std::u16string& server) {
    for (;;) {
      std::unique_ptr<FtpSession> session;
      std::vector<std::unique_ptr<FtpSession>> stale;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        while (!idle_.empty() && !session) {
          Idle entry = std::move(idle_.back());
          idle_.pop_back();
          if (entry.server == server) {
            session = std::move(entry.session);
          } else {
            stale.push_back(std::move(entry.session));
          }
        }
      }
      stale.clear();
      if (!session) return nullptr;
      session->Own();
      if (Answers(*session)) {
        SetLastError(ERROR_SUCCESS);
        return session;
      }
    }
  }

  // Keeps a session of `server` for the next request.
  void Give(std::unique_ptr<FtpSession> session, std::u16string server) {
    session->Disown();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      idle_.push_back(
          Idle{std::move(session), std::move(server), std::chrono::steady_clock::now()});
      if (!reaping_) {
        std::thread([this] { Reap(); }).detach();
        reaping_ = true;
      }
    }
    changed_.notify_all();
    // A request waiting for a slot may now close this session for one.
    cap_.IdleAvailable();
  }

  // Closes the session idle longest; false when there is none.
  bool CloseOldest() {
    std::unique_ptr<FtpSession> oldest;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (idle_.empty()) return false;
      oldest = std::move(idle_.front().session);
      idle_.erase(idle_.begin());
    }
    changed_.notify_all();
    return true;
  }

 private:
  struct Idle {
    std::unique_ptr<FtpSession> session;
    std::u16string server;
    std::chrono::steady_clock::time_point since;
  };

  // Closes the sessions idle past their time. Runs from the first session
  // kept on, for the life of the process (pools are never destroyed): a
  // thread for every session kept would cost more than the sessions save.
  void Reap() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (idle_.empty()) {
        changed_.wait(lock);
        continue;
      }
      // The oldest comes first (sessions are added at the back).
      const auto due = idle_.front().since + IdleTime();
      if (std::chrono::steady_clock::now() < due) {
        changed_.wait_until(lock, due);
        continue;
      }
      std::unique_ptr<FtpSession> expired = std::move(idle_.front().session);
      idle_.erase(idle_.begin());
      // Closing may wait for the server's answer to QUIT: not under the lock.
      lock.unlock();
      expired.reset();
      lock.lock();
    }
  }

  ConnectionCap& cap_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Idle> idle_;  // at most the partition's connection cap
  bool reaping_ = false;  // the reaper has started
};

PooledSession::PooledSession(std::unique_ptr<FtpSession> session, SessionPool* pool,
                             std::u16string server)
    : session_(std::move(session)), pool_(pool), server_(std::move(server)) {}

PooledSession::PooledSession(PooledSession&& other) noexcept
    : session_(std::move(other.session_)),
      pool_(other.pool_),
      server_(std::move(other.server_)),
      keep_(other.keep_) {
  other.pool_ = nullptr;
  other.keep_ = false;
}

PooledSession& PooledSession::operator=(PooledSession&& other) noexcept {
  if (this != &other) {
    Finish();
    session_ = std::move(other.session_);
    pool_ = other.pool_;
    server_ = std::move(other.server_);
    keep_ = other.keep_;
    other.pool_ = nullptr;
    other.keep_ = false;
  }
  return *this;
}

PooledSession::~PooledSession() { Finish(); }

void PooledSession::KeepIfInStep(bool ok) {
  if (ok || GetLastError() == ERROR_INTERNET_EXTENDED_ERROR) keep_ = true;
}

void PooledSession::Finish() {
  // Neither keeping nor closing may change the last error a caller reads.
  const DWORD error = GetLastError();
  if (pool_ != nullptr && keep_ && session_ && *session_) {
    try {
      pool_->Give(std::move(session_), std::move(server_));
    } catch (...) {
      // No memory or no thread for the pool: the session just closes.
    }
  }
  session_.reset();
  pool_ = nullptr;
  keep_ = false;
  SetLastError(error);
}

void CloseIdleSessions(const PartitionConfig& config) {
  SessionPool& pool = SessionPool::ForPartition(config);
  while (pool.CloseOldest()) {
  }
}

PooledSession TakeSession(const PartitionConfig& config) {
  if (config.reuseConnections == 0) {
    return PooledSession(std::make_unique<FtpSession>(config), nullptr, {});
  }
  SessionPool& pool = SessionPool::ForPartition(config);
  ConnectionCap& cap = ConnectionCap::ForPartition(config.localPath, config.maxConnections);
  std::u16string server = ServerOf(config);
  // The next idle session or free slot, whichever comes first: a session
  // that goes idle serves the request as it is, without a new login.
  for (int round = 0;; ++round) {
    if (std::unique_ptr<FtpSession> idle = pool.TakeIdle(server)) {
      return PooledSession(std::move(idle), &pool, std::move(server));
    }
    auto fresh = std::make_unique<FtpSession>(config, std::try_to_lock);
    if (*fresh || !fresh->noSlot()) {
      return PooledSession(std::move(fresh), &pool, std::move(server));
    }
    fresh.reset();
    if (cap.inUse() == 0 && round > 0) {
      // Refused with none of the partition's connections open: the server's
      // other clients hold its slots. The queue of the cap waits it out.
      return PooledSession(std::make_unique<FtpSession>(config), &pool, std::move(server));
    }
    cap.WaitForChange(std::chrono::milliseconds(100));
  }
}

void SetIdleSessionTimeForTests(std::chrono::milliseconds idleTime) {
  gIdleMs.store(idleTime.count());
}

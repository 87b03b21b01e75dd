// Reused FTP sessions: a small pool of logged-in control connections per
// partition, for the short requests that come one after another (downloads,
// the refresh probe, server renames and deletions).
//
// TakeSession gives a lease of a session: an idle one of the partition's
// pool when there is one, else a new one. A lease goes back to the pool at
// its end only when its holder called Keep (the conversation ended in step:
// the command succeeded or the server refused it with a reply); otherwise
// the session closes, so a failed transfer never leaves state (a REST
// offset, a half-read reply) for the next request.
//
// An idle session is asked for NOOP before it is handed out; one that the
// server dropped while it was idle is closed and the next one (or a new
// session) is taken instead, so the caller never sees it. Nothing else is
// ever sent again: a command that failed on its connection (RNTO, DELE, STOR,
// whatever the server may already have carried out) is the caller's failure.
//
// Idle sessions close after kIdleSessionTime. They keep their slots of the
// partition's connection cap (the server counts them too); a request that
// waits for a slot closes an idle session first (ConnectionCap's idle
// reclaimer), so idle sessions never starve a request.
//
// With CONNECTION.REUSE_CONNECTIONS 0 every lease is a new session, closed at
// its end.
//
// Thread-safety: TakeSession may be called from any thread; a lease belongs
// to the thread that took it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "config/config.h"
#include "remote/ftp_session.h"

constexpr std::chrono::milliseconds kIdleSessionTime{60000};

class SessionPool;

class PooledSession {
 public:
  PooledSession() = default;
  PooledSession(std::unique_ptr<FtpSession> session, SessionPool* pool,
                std::u16string server);
  PooledSession(PooledSession&& other) noexcept;
  PooledSession& operator=(PooledSession&& other) noexcept;
  ~PooledSession();

  // False when no session could be opened (the thread's last error says
  // why), as FtpSession's.
  explicit operator bool() const { return session_ && *session_; }
  FtpSession& operator*() const { return *session_; }
  FtpSession* operator->() const { return session_.get(); }

  // The session may serve the next request (see above).
  void Keep() { keep_ = true; }
  // Keep when the last call succeeded (ok) or the server refused it with a
  // reply (ERROR_INTERNET_EXTENDED_ERROR): the connection is in step.
  void KeepIfInStep(bool ok);

 private:
  void Finish();

  std::unique_ptr<FtpSession> session_;
  SessionPool* pool_ = nullptr;  // null: closed at the end
  std::u16string server_;        // the server and login it is logged in to
  bool keep_ = false;
};

// A session of the partition's server, as described above.
PooledSession TakeSession(const PartitionConfig& config);

// Closes the partition's idle sessions now (each says QUIT): a stopped
// partition holds no connection to its server. Leases in use are not
// touched; they close or go idle at their end.
void CloseIdleSessions(const PartitionConfig& config);

// Internal hook for tests: the idle time in place of kIdleSessionTime, for
// sessions that go idle afterwards.
void SetIdleSessionTimeForTests(std::chrono::milliseconds idleTime);

// A bound on the FTP connections one partition holds at once.
//
// Servers limit the connections per client address (vsftpd max_per_ip,
// pure-ftpd -C, proftpd MaxClientsPerHost) and refuse the ones beyond with
// 421. Every FTP session of a partition takes a slot of the partition's cap
// first; when all are taken it waits for one, first come first served,
// instead of failing. The wait has no deadline of its own: every holder's
// calls are bounded by the FTP layer's time limits.
//
// A thread that holds a slot of a cap and asks for another of the same cap
// gets it at once (counted beyond the limit): waiting would be waiting for
// itself.
//
// A slot may be handed over between threads (a pool of idle connections
// keeps the slots of its connections): Disown makes a slot of this thread
// one that no thread holds, Own makes such a slot this thread's.
//
// The limit is learned as well: when the server refuses a connection at
// its own limit while others of the partition are open, LowerTo makes the
// cap the number held open, and the refused request queues for a slot like
// any other. After a quiet period without such a refusal
// (kLimitQuietPeriod) the cap rises by one, and again after each further
// quiet period, never above the configured limit.
//
// Idle connections must never starve a waiter: a cap may have an idle
// reclaimer, which a waiter first in line calls while every slot is taken;
// it closes one idle connection (giving its slot back) and says whether it
// did. IdleAvailable wakes the waiters when a connection has become idle.
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

constexpr std::chrono::milliseconds kLimitQuietPeriod{30000};

class ConnectionCap {
 public:
  explicit ConnectionCap(std::int32_t limit);
  ConnectionCap(const ConnectionCap&) = delete;
  ConnectionCap& operator=(const ConnectionCap&) = delete;

  // The process-wide cap of the partition whose local folder is `localPath`,
  // made on first use; its limit becomes `limit` (at least 1).
  static ConnectionCap& ForPartition(const std::u16string& localPath, std::int32_t limit);

  // Waits for a free slot and takes it.
  void Acquire();
  // Takes a slot only when one is free now and nobody waits for one; false
  // otherwise (nothing taken).
  bool TryAcquire();
  // Gives back a slot taken by Acquire or TryAcquire on this thread.
  void Release();
  // The slot this thread took stays taken but is no longer this thread's.
  void Disown();
  // A slot no thread holds (Disown) becomes this thread's.
  void Own();
  // Gives back a slot that no thread holds.
  void ReleaseUnowned();

  // See above. The reclaimer is called without any lock of the cap held.
  void SetIdleReclaimer(std::function<bool()> reclaimer);
  // Closes one idle connection through the reclaimer when every slot is
  // taken; whether one was closed.
  bool ReclaimIdle();
  void IdleAvailable();

  std::int32_t inUse() const;
  // The slots that may be taken now: the configured limit, or the learned
  // one below it.
  std::int32_t limit() const;

  // The server refused a connection at its limit while heldOpen
  // connections of the partition were open (heldOpen >= 1): the cap
  // becomes heldOpen until it rises again (see above).
  void LowerTo(std::int32_t heldOpen);
  // Waits until a slot may have become free or a connection idle, at most
  // `most`.
  void WaitForChange(std::chrono::milliseconds most);

  // Tests only: the quiet period in place of kLimitQuietPeriod.
  static void SetQuietPeriodForTests(std::chrono::milliseconds period);

 private:
  void SetLimit(std::int32_t limit);
  // The limit in force now; raises a learned limit after a quiet period.
  // The lock is held.
  std::int32_t CurrentLimit();

  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::int32_t limit_;    // configured
  std::int32_t learned_ = 0;  // learned from refusals, below limit_; 0: none
  std::chrono::steady_clock::time_point lastChange_{};  // of learned_
  std::int32_t inUse_ = 0;
  std::uint64_t nextTicket_ = 0;  // the ticket the next caller draws
  std::uint64_t serving_ = 0;     // the first ticket still waiting
  std::function<bool()> reclaimer_;
};

// A slot held for the life of the object, by the thread that made it until
// Disown, then by no thread until Own.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(ConnectionCap& cap) : cap_(cap) { cap_.Acquire(); }
  // Takes a slot only when one is free now (TryAcquire); held() tells.
  ConnectionSlot(ConnectionCap& cap, std::try_to_lock_t) : cap_(cap), held_(cap.TryAcquire()) {}
  ~ConnectionSlot() {
    if (!held_) return;
    if (owned_) {
      cap_.Release();
    } else {
      cap_.ReleaseUnowned();
    }
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  bool held() const { return held_; }

  void Disown() {
    if (owned_ && held_) cap_.Disown();
    owned_ = false;
  }
  void Own() {
    if (!owned_ && held_) cap_.Own();
    owned_ = true;
  }

 private:
  ConnectionCap& cap_;
  bool held_ = true;
  bool owned_ = true;
};

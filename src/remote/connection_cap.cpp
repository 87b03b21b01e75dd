/*
 * Implements the per-partition connection cap as a ticket queue under one mutex. Acquire draws a
 * ticket from nextTicket_ and waits on freed_ until its ticket is serving_ and inUse_ is below
 * CurrentLimit, then advances serving_. A thread-local list records which caps the current thread
 * holds slots of, so a nested Acquire skips the queue, and Release, Disown and Own move entries
 * out of and into that list. Releasing, SetLimit and IdleAvailable notify every waiter so the
 * first in line checks again.
 */
#include "remote/connection_cap.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <vector>

namespace {

// The caps this thread holds slots of, once per slot.
thread_local std::vector<const ConnectionCap*> tHeld;

// Read on every check, so tests can change the quiet period while waiters run.
std::atomic<std::int64_t> gQuietMs{kLimitQuietPeriod.count()};

bool HeldHere(const ConnectionCap* cap) {
  return std::find(tHeld.begin(), tHeld.end(), cap) != tHeld.end();
}

}  // namespace

ConnectionCap::ConnectionCap(std::int32_t limit)
    : limit_(std::max<std::int32_t>(limit, 1)) {}

void ConnectionCap::SetQuietPeriodForTests(std::chrono::milliseconds period) {
  gQuietMs.store(period.count());
}

std::int32_t ConnectionCap::CurrentLimit() {
  if (learned_ == 0) return limit_;
  const auto now = std::chrono::steady_clock::now();
  // The learned limit rises one step per quiet period, and only when this is called: with limit 5
  // and learned 2, a call 30 s after the last change returns 3, and once the steps reach 5
  // learned_ resets to 0.
  if (now - lastChange_ >= std::chrono::milliseconds(gQuietMs.load())) {
    ++learned_;
    lastChange_ = now;
  }
  if (learned_ >= limit_) learned_ = 0;  // back at the configured limit
  return learned_ == 0 ? limit_ : learned_;
}

std::int32_t ConnectionCap::limit() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return const_cast<ConnectionCap*>(this)->CurrentLimit();
}

void ConnectionCap::LowerTo(std::int32_t heldOpen) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::int32_t now = learned_ == 0 ? limit_ : learned_;
  // With limit 5 and no learned limit, LowerTo(3) sets 3; LowerTo(0) still sets 1, and a value of
  // 5 or more clears the learned limit.
  learned_ = std::max<std::int32_t>(1, std::min(heldOpen, now));
  if (learned_ >= limit_) learned_ = 0;
  lastChange_ = std::chrono::steady_clock::now();
}

void ConnectionCap::WaitForChange(std::chrono::milliseconds most) {
  std::unique_lock<std::mutex> lock(mutex_);
  freed_.wait_for(lock, most);
}

ConnectionCap& ConnectionCap::ForPartition(const std::u16string& localPath, std::int32_t limit) {
  static std::mutex mutex;
  // Never destroyed: sessions of detached threads may outlive static
  // destruction at exit.
  static auto* caps = new std::map<std::u16string, std::unique_ptr<ConnectionCap>>;
  std::lock_guard<std::mutex> lock(mutex);
  // operator[] inserts an empty pointer for a new folder, which is filled here; later calls for
  // the same folder return the same cap with its limit updated.
  std::unique_ptr<ConnectionCap>& cap = (*caps)[localPath];
  if (!cap) cap = std::make_unique<ConnectionCap>(limit);
  cap->SetLimit(limit);
  return *cap;
}

void ConnectionCap::SetLimit(std::int32_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  limit_ = std::max<std::int32_t>(limit, 1);
  freed_.notify_all();
}

void ConnectionCap::Acquire() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!HeldHere(this)) {
    const std::uint64_t ticket = nextTicket_++;
    while (ticket != serving_ || inUse_ >= CurrentLimit()) {
      if (ticket == serving_ && reclaimer_) {
        // An idle connection gives way to a waiting request.
        const std::function<bool()> reclaimer = reclaimer_;
        lock.unlock();
        const bool reclaimed = reclaimer();
        lock.lock();
        if (reclaimed) continue;
      }
      // A learned limit rises after its quiet period, whoever releases.
      if (learned_ != 0) {
        freed_.wait_for(lock, std::chrono::milliseconds(gQuietMs.load()));
      } else {
        freed_.wait(lock);
      }
    }
    ++serving_;
    // The next in line may fit as well.
    freed_.notify_all();
  }
  ++inUse_;
  tHeld.push_back(this);
}

bool ConnectionCap::TryAcquire() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Unlike Acquire, a thread that already holds a slot of this cap gets false here; serving_
  // differing from nextTicket_ means someone is queued.
  if (HeldHere(this) || serving_ != nextTicket_ || inUse_ >= CurrentLimit()) return false;
  ++inUse_;
  tHeld.push_back(this);
  return true;
}

void ConnectionCap::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find(tHeld.begin(), tHeld.end(), this);
  // Removes one entry, matching one Acquire among several nested ones on this thread.
  if (it != tHeld.end()) tHeld.erase(it);
  --inUse_;
  freed_.notify_all();
}

void ConnectionCap::Disown() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find(tHeld.begin(), tHeld.end(), this);
  if (it != tHeld.end()) tHeld.erase(it);
}

void ConnectionCap::Own() {
  std::lock_guard<std::mutex> lock(mutex_);
  tHeld.push_back(this);
}

void ConnectionCap::ReleaseUnowned() {
  std::lock_guard<std::mutex> lock(mutex_);
  --inUse_;
  freed_.notify_all();
}

void ConnectionCap::SetIdleReclaimer(std::function<bool()> reclaimer) {
  std::lock_guard<std::mutex> lock(mutex_);
  reclaimer_ = std::move(reclaimer);
}

bool ConnectionCap::ReclaimIdle() {
  std::function<bool()> reclaimer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reclaimer_ || inUse_ < CurrentLimit()) return false;
    reclaimer = reclaimer_;
  }
  return reclaimer();
}

void ConnectionCap::IdleAvailable() {
  std::lock_guard<std::mutex> lock(mutex_);
  freed_.notify_all();
}

std::int32_t ConnectionCap::inUse() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inUse_;
}

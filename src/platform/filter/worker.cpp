/*
 * Runs posted tasks on one thread, choosing users in turn by uid from a map guarded by mutex_. An
 * unfinished task is put back at the front of its user's deque. Each finished completion is
 * counted on the eventfd wake_, which TakeDone drains.
 */
#include "platform/filter/worker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace platform::filter {

// thread_ is the last member declared, so wake_, the mutex and the queues exist before Loop
// starts.
Worker::Worker() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this] { Loop(); }) {}

Worker::~Worker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  ready_.notify_all();
  thread_.join();
  if (wake_ >= 0) ::close(wake_);
}

void Worker::Post(uid_t user, Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_[user].push_back(std::move(task));
  }
  ready_.notify_one();
}

std::vector<Worker::Done> Worker::TakeDone() {
  std::uint64_t count = 0;
  // On a non-blocking eventfd the read resets the counter, so fd() stops being readable;
  // completions pushed after this read make it readable again.
  ssize_t ignored = ::read(wake_, &count, sizeof count);
  (void)ignored;
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Done> done;
  done.swap(done_);
  return done;
}

void Worker::Loop() {
  for (;;) {
    Task task;
    uid_t user = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      if (stop_) return;
      // The first user after the one served last, round the table.
      auto next = tasks_.upper_bound(last_);
      if (next == tasks_.end()) next = tasks_.begin();
      user = next->first;
      task = std::move(next->second.front());
      next->second.pop_front();
      if (next->second.empty()) tasks_.erase(next);
      last_ = user;
    }
    // The slice runs outside the lock, so Post and TakeDone are not held up while it works.
    std::optional<Done> done = task();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!done) {
      // Not finished: it goes first at its user's next turn.
      tasks_[user].push_front(std::move(task));
      continue;
    }
    done_.push_back(std::move(*done));
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(wake_, &one, sizeof one);
    (void)ignored;
  }
}

}  // namespace platform::filter

// A thread of the filter service for the work that must not hold up its
// event loop: walks of sync roots, and what it learns of a reading process
// from /proc.
//
// Tasks are queued per user and taken in turns, one user after another, so
// that one user's long queue delays only that user. A task runs a slice of
// its work at each turn: it returns a completion for the service's own
// thread when it is done, or nothing to be run again at its user's next
// turn. Completions wait until the service takes them (fd() becomes
// readable).
//
// Thread-safety: Post, TakeDone and fd are called from the service's
// thread; the tasks run on the worker's thread and may touch only what
// they own or what is locked.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace platform::filter {

class Worker {
 public:
  using Done = std::function<void()>;
  // Runs a slice; the completion once the work is done.
  using Task = std::function<std::optional<Done>()>;

  Worker();
  ~Worker();  // stops after the slice that runs; tasks not run are dropped
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Post(uid_t user, Task task);
  // Readable while completions wait.
  int fd() const { return wake_; }
  std::vector<Done> TakeDone();

 private:
  void Loop();

  int wake_ = -1;  // eventfd
  std::mutex mutex_;
  std::condition_variable ready_;
  std::map<uid_t, std::deque<Task>> tasks_;
  uid_t last_ = 0;  // the user served last: the next turn goes to the one after
  std::vector<Done> done_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace platform::filter

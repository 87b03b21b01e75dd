/*
 * Runs tasks on a lazily started pool of kPoolThreads workers fed from one mutex-guarded queue,
 * while TaskBase lets each task's work be claimed and run at most once. Submit hands a task to the
 * pool, and the workers pop tasks and call TryRun. TaskBase::Wait blocks on done_cv_ until done_
 * is set; on a pool thread it first tries to run the task itself. The pool is a function-local
 * static, so it is destroyed at exit: its destructor drains the queue, joins the workers and then
 * sets g_poolGone, after which Submit runs tasks inline.
 */
#include "platform/storage/async.h"

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

namespace platform::async {

namespace {

constexpr unsigned kPoolThreads = 4;

// Each worker sets this as it starts; Wait and OnPoolThread read it to tell pool threads from
// other threads.
thread_local bool t_onPoolThread = false;
std::atomic<bool> g_poolGone{false};

class ThreadPool {
 public:
  ~ThreadPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& thread : threads_) thread.join();
    // This is set only after every worker has joined, so Submit can stop touching the destroyed
    // static pool and run the task itself.
    g_poolGone = true;
  }

  void Submit(std::shared_ptr<TaskBase> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!stopping_) {
        // Workers are started by the first submit, not when the pool is constructed.
        if (threads_.empty()) {
          for (unsigned i = 0; i < kPoolThreads; ++i) threads_.emplace_back([this] { Work(); });
        }
        queue_.push_back(std::move(task));
      }
    }
    // While the pool is being torn down its threads may all have ended: a
    // task queued then would never run and its awaiter would wait forever.
    if (task) {
      task->TryRun();
      return;
    }
    cv_.notify_one();
  }

 private:
  void Work() {
    t_onPoolThread = true;
    for (;;) {
      std::shared_ptr<TaskBase> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and everything queued has run
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task->TryRun();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<TaskBase>> queue_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

ThreadPool& Pool() {
  static ThreadPool pool;
  return pool;
}

}  // namespace

void TaskBase::TryRun() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The claim is taken under the lock so a worker and a waiting pool thread may both call
    // TryRun, and only the first of them runs Execute.
    if (claimed_) return;
    claimed_ = true;
  }
  // Execute runs outside the lock so that Wait callers can still take mutex_ meanwhile.
  Execute();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  done_cv_.notify_all();
}

void TaskBase::Wait() {
  // If another thread already claimed the work, TryRun returns at once and this thread waits for
  // done_ as usual.
  if (t_onPoolThread) TryRun();
  std::unique_lock<std::mutex> lock(mutex_);
  done_cv_.wait(lock, [this] { return done_; });
}

void Submit(std::shared_ptr<TaskBase> task) {
  // Once the pool's destructor has finished, Pool() would return a destroyed object, so the task
  // runs here on the caller's thread.
  if (g_poolGone) {
    task->TryRun();
    return;
  }
  Pool().Submit(std::move(task));
}

bool OnPoolThread() { return t_onPoolThread; }

}  // namespace platform::async

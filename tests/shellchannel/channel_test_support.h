// Helpers of the command channel tests: a stand-in user-interface thread and
// a run of the extension program.
#pragma once

#include <sys/wait.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

// A thread that runs posted functions in order, standing in for the
// user-interface thread.
class UiLoop {
 public:
  UiLoop() : thread_([this] { Run(); }) {}
  ~UiLoop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void Post(std::function<void()> f) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(f));
    }
    wake_.notify_all();
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto f = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      f();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

// Runs the extension program and returns its exit status.
inline int RunExtension(const std::vector<std::string>& args) {
  return nimbrel::test::RunProcess(NIMBREL_CONTEXT_MENU_PATH, args).status;
}


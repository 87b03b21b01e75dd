// Windows Runtime asynchronous operations: IAsyncOperation<T> and IAsyncAction.
//
// An operation is a task queued on a small process-wide thread pool. The
// caller awaits it by blocking in get(), which returns the result or raises
// the error the task raised (a failing platform call raises its HRESULT as
// platform::HResultError). get() may be called any number of times, from any
// thread; the result is copied out each time.
//
// A pool thread that awaits an operation which has not started yet runs it
// itself instead of waiting for a free pool thread: tasks that await other
// tasks (the usual shape: a pool task awaits GetFileFromPathAsync, then
// SetAsync) can therefore never deadlock the bounded pool.
//
// The pool's threads are started on first use and joined when the process
// exits normally; tasks still queued then are run before the join. A task
// submitted after the pool was torn down (from a static destructor) runs on
// the submitting thread.
//
// Thread-safety: everything here may be used from any thread.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/win32/errors.h"

namespace platform::async {

// One queued unit of work, run at most once by whoever claims it first.
class TaskBase {
 public:
  virtual ~TaskBase() = default;

  // Runs the work unless another thread already claimed it.
  void TryRun();
  // Blocks until the work has finished; a pool thread runs unstarted work inline.
  void Wait();

 protected:
  virtual void Execute() = 0;  // stores the result or the exception

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool claimed_ = false;
  bool done_ = false;
};

// Queues a task on the process-wide pool.
void Submit(std::shared_ptr<TaskBase> task);

// True on the pool's own threads.
bool OnPoolThread();

template <typename T>
class OperationState final : public TaskBase {
 public:
  explicit OperationState(std::function<T()> work) : work_(std::move(work)) {}

  T Result() {
    Wait();
    if (error_) std::rethrow_exception(error_);
    return *result_;
  }

 protected:
  void Execute() override {
    try {
      result_.emplace(work_());
    } catch (...) {
      error_ = std::current_exception();
    }
    work_ = nullptr;  // release what the work captured
  }

 private:
  std::function<T()> work_;
  std::optional<T> result_;
  std::exception_ptr error_;
};

template <>
class OperationState<void> final : public TaskBase {
 public:
  explicit OperationState(std::function<void()> work) : work_(std::move(work)) {}

  void Result() {
    Wait();
    if (error_) std::rethrow_exception(error_);
  }

 protected:
  void Execute() override {
    try {
      work_();
    } catch (...) {
      error_ = std::current_exception();
    }
    work_ = nullptr;
  }

 private:
  std::function<void()> work_;
  std::exception_ptr error_;
};

}  // namespace platform::async

namespace winrt::Windows::Foundation {

// The handle of a running or finished operation. Copies share the operation.
// A default-constructed handle has no operation; its get() raises E_ILLEGAL_METHOD_CALL.
template <typename T>
class IAsyncOperation {
 public:
  IAsyncOperation() = default;
  explicit IAsyncOperation(std::shared_ptr<platform::async::OperationState<T>> state)
      : state_(std::move(state)) {}

  // Blocks until the operation has completed; returns its result or raises its error.
  T get() const {
    if (!state_) throw platform::HResultError(static_cast<HRESULT>(0x8000000Eu));
    return state_->Result();
  }

 private:
  std::shared_ptr<platform::async::OperationState<T>> state_;
};

using IAsyncAction = IAsyncOperation<void>;

}  // namespace winrt::Windows::Foundation

namespace platform::async {

// Runs work on the thread pool and returns the operation that awaits it.
template <typename F, typename T = std::invoke_result_t<F>>
winrt::Windows::Foundation::IAsyncOperation<T> RunOnThreadPool(F&& work) {
  auto state = std::make_shared<OperationState<T>>(std::function<T()>(std::forward<F>(work)));
  Submit(state);
  return winrt::Windows::Foundation::IAsyncOperation<T>(std::move(state));
}

}  // namespace platform::async

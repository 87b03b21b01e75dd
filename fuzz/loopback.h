// A listening TCP socket on 127.0.0.1 and a server thread for fuzz targets
// that play the server's side of a connection: one connection per input,
// served on a thread that lives as long as the process (a thread a run would
// cost more than the run itself under the sanitizers).
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

struct Loopback {
  int listener = -1;
  sockaddr_in address{};
};

inline const Loopback& LoopbackListener() {
  static const Loopback loopback = [] {
    Loopback made;
    made.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    made.address.sin_family = AF_INET;
    made.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof made.address;
    if (made.listener < 0 ||
        ::bind(made.listener, reinterpret_cast<sockaddr*>(&made.address), length) != 0 ||
        ::listen(made.listener, 16) != 0 ||
        ::getsockname(made.listener, reinterpret_cast<sockaddr*>(&made.address), &length) != 0) {
      std::abort();
    }
    return made;
  }();
  return loopback;
}

// The next connection, or -1 when none comes within 5 s.
inline int AcceptOne() {
  pollfd waiting{LoopbackListener().listener, POLLIN, 0};
  if (::poll(&waiting, 1, 5000) != 1) return -1;
  return ::accept4(LoopbackListener().listener, nullptr, nullptr, SOCK_CLOEXEC);
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Runs one session at a time on its own thread. Used by one fuzzing thread.
class ServerThread {
 public:
  // Accepts the next connection on the server thread and runs session(fd)
  // there (fd is closed after it); returns at once.
  static void Start(std::function<void(int fd)> session) {
    ServerThread& self = Instance();
    std::lock_guard<std::mutex> lock(self.mutex_);
    self.session_ = std::move(session);
    self.wake_.notify_all();
  }
  // Waits until the session started last has ended.
  static void Join() {
    ServerThread& self = Instance();
    std::unique_lock<std::mutex> lock(self.mutex_);
    self.wake_.wait(lock, [&] { return !self.session_; });
  }

 private:
  ServerThread() { std::thread([this] { Run(); }).detach(); }
  static ServerThread& Instance() {
    static ServerThread* thread = new ServerThread;  // never destroyed: its thread runs on
    return *thread;
  }
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return static_cast<bool>(session_); });
      lock.unlock();
      const int fd = AcceptOne();
      if (fd >= 0) {
        session_(fd);
        ::close(fd);
      }
      lock.lock();
      session_ = nullptr;
      wake_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::function<void(int)> session_;
};

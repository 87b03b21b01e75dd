#include "platform/win32/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/runtime_folder.h"
#include "platform/win32/strings.h"

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)); }

HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2)); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

DWORD GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  void* p = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

HLOCAL LocalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Console control handler.

namespace {

struct CtrlState {
  std::mutex mutex;
  std::vector<PHANDLER_ROUTINE> handlers;
  bool ignoreCtrlC = false;
  bool started = false;
  int pipe[2] = {-1, -1};
};

CtrlState& Ctrl() {
  static CtrlState* state = new CtrlState;  // used by the signal thread until the end
  return *state;
}

// The pipe's write end, for the signal handler (async-signal-safe access).
volatile sig_atomic_t g_signalPipe = -1;

constexpr int kSignals[] = {SIGINT, SIGHUP, SIGTERM};

void OnSignal(int sig) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(sig);
  if (g_signalPipe >= 0) (void)!::write(g_signalPipe, &byte, 1);
  errno = saved;
}

DWORD EventOf(int sig) {
  switch (sig) {
    case SIGINT: return CTRL_C_EVENT;
    case SIGHUP: return CTRL_CLOSE_EVENT;
    default: return CTRL_SHUTDOWN_EVENT;
  }
}

[[noreturn]] void EndBySignal(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

void DispatchLoop(int readEnd) {
  for (;;) {
    unsigned char byte;
    ssize_t n = ::read(readEnd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    const int sig = byte;
    const DWORD event = EventOf(sig);
    std::vector<PHANDLER_ROUTINE> handlers;
    bool ignore;
    {
      CtrlState& s = Ctrl();
      std::lock_guard<std::mutex> lock(s.mutex);
      handlers = s.handlers;
      ignore = s.ignoreCtrlC;
    }
    if (event == CTRL_C_EVENT && ignore) continue;
    bool handled = false;
    for (auto it = handlers.rbegin(); it != handlers.rend() && !handled; ++it) handled = (*it)(event) != FALSE;
    if (!handled || event != CTRL_C_EVENT) EndBySignal(sig);
  }
}

// Called with the state's lock held.
bool StartSignalThread(CtrlState& s) {
  if (s.started) return true;
  if (::pipe2(s.pipe, O_CLOEXEC) != 0) return false;
  int fl = ::fcntl(s.pipe[1], F_GETFL);
  ::fcntl(s.pipe[1], F_SETFL, fl | O_NONBLOCK);  // a full pipe drops signals, never blocks
  g_signalPipe = s.pipe[1];
  try {
    std::thread(DispatchLoop, s.pipe[0]).detach();
  } catch (...) {
    return false;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
  s.started = true;
  return true;
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  CtrlState& s = Ctrl();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (handler == nullptr) {
    s.ignoreCtrlC = add != FALSE;
  } else if (add) {
    s.handlers.push_back(handler);
  } else {
    auto it = std::find(s.handlers.rbegin(), s.handlers.rend(), handler);
    if (it == s.handlers.rend()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    s.handlers.erase(std::next(it).base());
    return TRUE;
  }
  if (!StartSignalThread(s)) {
    platform::SetLastErrorFromErrno(errno ? errno : EAGAIN);
    return FALSE;
  }
  return TRUE;
}

// ---------------------------------------------------------------------------
// Named mutex.

namespace {

class MutexHandle : public platform::HandleObject {
 public:
  ~MutexHandle() override {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;  // what holds the name (socket or locked file); -1 when another holds it
};

// The outcome of an attempt to take a name with fd: held when `taken`;
// held by another when the attempt failed with errno `heldElsewhere`; any
// other failure fails the call.
HANDLE Outcome(std::unique_ptr<MutexHandle> handle, int fd, bool taken, int heldElsewhere) {
  if (taken) {
    handle->fd = fd;
    SetLastError(ERROR_SUCCESS);
    return static_cast<platform::HandleObject*>(handle.release());
  }
  const int err = errno;
  ::close(fd);
  if (err != heldElsewhere) {
    platform::SetLastErrorFromErrno(err);
    return nullptr;
  }
  SetLastError(ERROR_ALREADY_EXISTS);
  return static_cast<platform::HandleObject*>(handle.release());
}

// A "Global\" name: an abstract socket, which every user of the machine sees
// and may take, as Windows' global names are shared.
HANDLE HoldGlobalName(std::unique_ptr<MutexHandle> handle, const std::string& name) {
  const std::string address = "nimbrel-mutex-global-" + name;
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  if (address.size() + 1 > sizeof(sun.sun_path)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  std::memcpy(sun.sun_path + 1, address.data(), address.size());  // sun_path[0] = 0: abstract
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    platform::SetLastErrorFromErrno(errno);
    return nullptr;
  }
  return Outcome(std::move(handle), fd, ::bind(fd, reinterpret_cast<sockaddr*>(&sun), length) == 0, EADDRINUSE);
}

// A session's name: a lock (flock) on a file in the user's private runtime
// folder, where no other user can reach it. The file stays when the lock
// goes: removing it would let a new creator lock a new file while a late
// opener of the old one locks that.
HANDLE HoldSessionName(std::unique_ptr<MutexHandle> handle, const std::string& name) {
  const std::string folder = platform::UserRuntimeFolder();
  if (folder.empty()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // "/" cannot stand in a file name; "%" is the escape itself.
  std::string file = "nimbrel-mutex-";
  for (char c : name) {
    if (c == '/') {
      file += "%2F";
    } else if (c == '%') {
      file += "%25";
    } else {
      file += c;
    }
  }
  if (file.size() > NAME_MAX) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  // O_NONBLOCK: a named pipe in the file's place must not hang the open.
  const int fd = ::open((folder + "/" + file).c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0600);
  if (fd < 0) {
    platform::SetLastErrorFromErrno(errno);
    return nullptr;
  }
  return Outcome(std::move(handle), fd, ::flock(fd, LOCK_EX | LOCK_NB) == 0, EWOULDBLOCK);
}

}  // namespace

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name) {
  auto handle = std::make_unique<MutexHandle>();
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_SUCCESS);
    return static_cast<platform::HandleObject*>(handle.release());
  }
  std::u16string wide(name);
  static const std::u16string kGlobal = u"Global\\";
  static const std::u16string kLocal = u"Local\\";
  if (wide.compare(0, kGlobal.size(), kGlobal) == 0) {
    return HoldGlobalName(std::move(handle), platform::WideToUtf8(wide.substr(kGlobal.size())));
  }
  if (wide.compare(0, kLocal.size(), kLocal) == 0) wide.erase(0, kLocal.size());
  return HoldSessionName(std::move(handle), platform::WideToUtf8(wide));
}

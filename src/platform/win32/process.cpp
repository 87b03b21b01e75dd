#include "platform/win32/process.h"

#include <fcntl.h>
#include <signal.h>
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
  int fd = -1;  // the socket that holds the name, -1 when another holds it
};

// The scope of a session's names: the user and a digest of the session's
// runtime folder (its resolved path, FNV-1a, 64 bits), which keeps the
// address short whatever the folder's length.
std::string SessionScope() {
  const std::string uid = std::to_string(::geteuid());
  const std::string folder = platform::UserRuntimeFolder();
  if (folder.empty()) return "user-" + uid;
  char resolved[PATH_MAX];
  const std::string key = ::realpath(folder.c_str(), resolved) != nullptr ? resolved : folder;
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : key) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char digest[17];
  std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(hash));
  return "session-" + uid + "-" + digest;
}

}  // namespace

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name) {
  auto handle = std::make_unique<MutexHandle>();
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_SUCCESS);
    return static_cast<platform::HandleObject*>(handle.release());
  }
  std::u16string wide(name);
  // The scope goes before the name: after it, a shared name ending in
  // "-<uid>" would be the same address as that user's name without it.
  std::string scope = SessionScope();
  static const std::u16string kGlobal = u"Global\\";
  static const std::u16string kLocal = u"Local\\";
  if (wide.compare(0, kGlobal.size(), kGlobal) == 0) {
    wide.erase(0, kGlobal.size());
    scope = "global";
  } else if (wide.compare(0, kLocal.size(), kLocal) == 0) {
    wide.erase(0, kLocal.size());
  }
  const std::string address = "nimbrel-mutex-" + scope + "-" + platform::WideToUtf8(wide);

  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  if (address.size() + 1 > sizeof(sun.sun_path)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  std::memcpy(sun.sun_path + 1, address.data(), address.size());  // sun_path[0] = 0: abstract
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    platform::SetLastErrorFromErrno(errno);
    return nullptr;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sun), length) != 0) {
    int err = errno;
    ::close(fd);
    if (err != EADDRINUSE) {
      platform::SetLastErrorFromErrno(err);
      return nullptr;
    }
    SetLastError(ERROR_ALREADY_EXISTS);
    return static_cast<platform::HandleObject*>(handle.release());
  }
  handle->fd = fd;
  SetLastError(ERROR_SUCCESS);
  return static_cast<platform::HandleObject*>(handle.release());
}

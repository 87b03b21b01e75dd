// nimbrel-filterd: the root service that owns the kernel's file events for
// every user's sync roots (filter_service.h). Runs in the foreground;
// prints "ready" on a line of its own once it listens and has restored the
// marks of every registered root; SIGTERM or SIGINT ends it.
//
//   nimbrel-filterd [--socket PATH] [--state DIR] [--max-roots N]
//                   [--max-marks N] [--max-clients N]
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/filter/filter_service.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: nimbrel-filterd [--socket PATH] [--state DIR] [--max-roots N]"
               " [--max-marks N] [--max-clients N]\n");
  return 2;
}

bool ParseCount(const char* text, std::size_t& out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value == 0) return false;
  out = static_cast<std::size_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  platform::filter::Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    if (option == "--socket") settings.socketPath = value;
    else if (option == "--state") settings.stateFolder = value;
    else if (option == "--max-roots") { if (!ParseCount(value, settings.maxRoots)) return Usage(); }
    else if (option == "--max-marks") { if (!ParseCount(value, settings.maxMarks)) return Usage(); }
    else if (option == "--max-clients") { if (!ParseCount(value, settings.maxClients)) return Usage(); }
    else return Usage();
  }
  if (settings.socketPath.empty() || settings.socketPath[0] != '/' || settings.stateFolder.empty() ||
      settings.stateFolder[0] != '/') {
    std::fprintf(stderr, "nimbrel-filterd: --socket and --state take absolute paths\n");
    return 2;
  }
  ::umask(077);
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  const int signals = ::signalfd(-1, &stop, SFD_CLOEXEC);
  if (signals < 0) {
    std::perror("nimbrel-filterd: signalfd");
    return 1;
  }
  int status = 1;
  {
    platform::filter::FilterService service(settings);
    const std::string error = service.Start();
    if (!error.empty()) {
      std::fprintf(stderr, "nimbrel-filterd: %s\n", error.c_str());
      return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    status = service.Run(signals);
  }
  ::close(signals);
  return status;
}

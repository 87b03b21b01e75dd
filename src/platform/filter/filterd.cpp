// nimbrel-filterd: the root service that owns the kernel's file events for
// every user's sync roots (filter_service.h). Runs in the foreground;
// prints how it holds placeholders on a line of its own ("events: ..."),
// then "ready" on a line of its own once it listens and has restored the
// marks of every registered root; SIGTERM or SIGINT ends it. A kernel it
// cannot run on is named on standard error, and in <socket>.problem for
// the programs that find no service.
//
//   nimbrel-filterd [--socket PATH] [--state DIR] [--max-roots N]
//                   [--max-marks N] [--max-clients N] [--max-waiting N]
//                   [--max-queued-bytes N] [--max-user-queued-bytes N] [--walk-seconds N]
//                   [--progress-seconds N] [--root-readers allow|deny]
//                   [--events auto|pre-content|open] [--holder PATH|none]
//
// --root-readers allow lets root's processes (backups) read the
// placeholders of every user's provider; by default a provider serves its
// own user's processes alone.
#include <signal.h>
#include <sys/resource.h>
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
               " [--max-marks N] [--max-clients N] [--max-waiting N] [--max-queued-bytes N]"
               " [--max-user-queued-bytes N]"
               " [--walk-seconds N] [--progress-seconds N] [--root-readers allow|deny]"
               " [--events auto|pre-content|open] [--holder PATH|none]\n");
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

// Why the service cannot run, where the programs that find no service look
// (readable by every user).
void TellProblem(const std::string& path, const std::string& text) {
  const std::string folder = path.substr(0, path.rfind('/'));
  if (!folder.empty() && ::mkdir(folder.c_str(), 0755) == 0) ::chmod(folder.c_str(), 0755);
  FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) return;
  std::fprintf(out, "%s\n", text.c_str());
  std::fclose(out);
  ::chmod(path.c_str(), 0644);
}

}  // namespace

int main(int argc, char** argv) {
  platform::filter::Settings settings;
  bool holderGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    if (option == "--socket") settings.socketPath = value;
    else if (option == "--state") settings.stateFolder = value;
    else if (option == "--max-roots") { if (!ParseCount(value, settings.maxRoots)) return Usage(); }
    else if (option == "--max-marks") { if (!ParseCount(value, settings.maxMarks)) return Usage(); }
    else if (option == "--max-clients") { if (!ParseCount(value, settings.maxClients)) return Usage(); }
    else if (option == "--max-waiting") { if (!ParseCount(value, settings.maxWaiting)) return Usage(); }
    else if (option == "--max-queued-bytes") { if (!ParseCount(value, settings.maxQueuedBytes)) return Usage(); }
    else if (option == "--max-user-queued-bytes") {
      if (!ParseCount(value, settings.maxUserQueuedBytes)) return Usage();
    }
    else if (option == "--walk-seconds") { if (!ParseCount(value, settings.walkSeconds)) return Usage(); }
    else if (option == "--progress-seconds") { if (!ParseCount(value, settings.progressSeconds)) return Usage(); }
    else if (option == "--root-readers") {
      const std::string choice = value;
      if (choice != "allow" && choice != "deny") return Usage();
      settings.rootReaders = choice == "allow";
    }
    else if (option == "--events") { if (!platform::filter::ParseEventMode(value, settings.events)) return Usage(); }
    else if (option == "--holder") {
      settings.holderSocket = std::string(value) == "none" ? std::string() : std::string(value);
      holderGiven = true;
    }
    else return Usage();
  }
  if (settings.socketPath.empty() || settings.socketPath[0] != '/' || settings.stateFolder.empty() ||
      settings.stateFolder[0] != '/') {
    std::fprintf(stderr, "nimbrel-filterd: --socket and --state take absolute paths\n");
    return 2;
  }
  // A service on a socket of its own has a holder of its own beside it.
  if (!holderGiven && settings.socketPath != platform::filter::kDefaultSocket) {
    settings.holderSocket = settings.socketPath.substr(0, settings.socketPath.rfind('/')) + "/holder.sock";
  }
  if (!settings.holderSocket.empty() && settings.holderSocket[0] != '/') return Usage();
  // As many descriptors as the holder answers for (it answers for a
  // service that ended by trying every number it could have held an event
  // under), raised from the usual 1,024: each waiting access holds one.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    const rlim_t most = platform::filter::kMaxServiceFds;
    rlimit wanted{most, most};
    if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
      // Not allowed above the hard limit: as high as that goes.
      if (files.rlim_max != RLIM_INFINITY && files.rlim_max < most) wanted = {files.rlim_max, files.rlim_max};
      ::setrlimit(RLIMIT_NOFILE, &wanted);
    }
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
    const std::string problem = settings.socketPath + ".problem";
    const std::string error = service.Start();
    if (!error.empty()) {
      std::fprintf(stderr, "nimbrel-filterd: %s\n", error.c_str());
      TellProblem(problem, error);
      return 1;
    }
    ::unlink(problem.c_str());
    std::printf("%s\nready\n", service.ModeLine().c_str());
    std::fflush(stdout);
    status = service.Run(signals);
  }
  ::close(signals);
  return status;
}

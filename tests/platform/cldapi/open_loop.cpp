// A second process for the cloud-files race tests: opens (and, in "read"
// mode, reads) one file in a tight loop for a given time, then prints what it
// saw. Run as the sync root's owner by the tests.
//
//   nimbrel-open-loop open PATH SECONDS
//   nimbrel-open-loop read PATH SECONDS EXPECTED_FILE
//
// Between two rounds the file stays closed for a moment (up to a
// millisecond), so that a writer needing the file closed everywhere gets its
// chance while other rounds keep arriving.
//
// Output: "opens=N reads=N wrong=N errors=N". A read is wrong when its bytes
// differ from the expected file's (for example zeros from a punched hole).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool ReadAll(int fd, std::string& out) {
  out.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  const char* path = argv[2];
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(
                                                            static_cast<long>(std::atof(argv[3]) * 1000));
  std::string expected;
  if (mode == "read") {
    if (argc < 5) return 2;
    int fd = ::open(argv[4], O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !ReadAll(fd, expected)) return 2;
    ::close(fd);
  }
  long opens = 0, reads = 0, wrong = 0, errors = 0;
  std::string content;
  while (std::chrono::steady_clock::now() < until) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ++errors;
      continue;
    }
    ++opens;
    if (mode == "read") {
      if (!ReadAll(fd, content)) {
        ++errors;
      } else {
        ++reads;
        if (content != expected) ++wrong;
      }
    }
    ::close(fd);
    ::usleep(static_cast<useconds_t>(opens % 1000));
  }
  std::printf("opens=%ld reads=%ld wrong=%ld errors=%ld\n", opens, reads, wrong, errors);
  return 0;
}

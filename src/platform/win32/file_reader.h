// Sequential reading of one regular file, for the system's own readers of
// its files (the JSON reader), which need no handle semantics beyond it.
//
// Only a regular file opens: a named pipe without a writer would block the
// open, and a device might never end; both read like a file that cannot be
// opened. Thread-safety: an object belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

class RegularFileReader {
 public:
  // path: a Linux path (UTF-8).
  explicit RegularFileReader(const std::string& path);
  ~RegularFileReader();
  RegularFileReader(const RegularFileReader&) = delete;
  RegularFileReader& operator=(const RegularFileReader&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // Up to size bytes; 0 at the end of the file, on a read error and when
  // the file is not open.
  std::size_t Read(char* buffer, std::size_t size);

 private:
  int fd_ = -1;
};

}  // namespace platform

// libFuzzer target: the FTP listing parsers (MLSD facts, Unix and DOS LIST
// lines) and the passive-mode reply parsers, one input line at a time, with
// the promises the FTP layer's callers rely on checked for every entry; and
// the listing's line reader, fed the same bytes over a real loopback data
// connection, checked against a plain split of them.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loopback.h"
#include "platform/wininet/ftp_data.h"
#include "platform/wininet/ftp_error.h"
#include "platform/wininet/ftp_listing.h"
#include "split.h"

namespace {

using platform::ftp::ListEntry;

// Unix LIST dates without a year are read against "now": one moment in the
// middle of a year and one just after a year boundary.
constexpr std::int64_t kNows[] = {1718445600 /* 2024-06-15 10:00 */,
                                  1735689660 /* 2025-01-01 00:01 */};

void Check(const std::optional<ListEntry>& entry) {
  if (!entry) return;
  const std::string& name = entry->name;
  // Entries that are never reported: empty names, "." and "..", names no
  // file can have.
  if (name.empty() || name == "." || name == "..") __builtin_trap();
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) __builtin_trap();
  WIN32_FIND_DATAW data;
  std::memset(&data, 0x5a, sizeof data);
  if (platform::ftp::ToFindData(*entry, &data)) {
    bool terminated = false;
    for (WCHAR c : data.cFileName) {
      if (c == 0) {
        terminated = true;
        break;
      }
    }
    if (!terminated || data.cFileName[0] == 0) __builtin_trap();
    if (((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != entry->directory) __builtin_trap();
    const std::uint64_t size = (std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (size != entry->size) __builtin_trap();
  }
  if (!platform::ftp::MatchesPattern(name, "*")) __builtin_trap();
  if (name.find_first_of("*?") == std::string::npos && !platform::ftp::MatchesPattern(name, name)) {
    __builtin_trap();
  }
}

// What DataReader::ReadLines must make of text: each line without its line
// feed and one CR before it, up to the first line longer than
// kMaxListingLine (which fails the listing); then the bytes after the last
// line feed, which fail it too when longer than that.
struct ExpectedLines {
  std::vector<std::string_view> lines;
  bool fails = false;
  std::string_view rest;
};

ExpectedLines Expect(std::string_view text) {
  ExpectedLines expected;
  std::vector<std::string_view> parts = SplitAt(text, '\n');
  expected.rest = parts.back();
  parts.pop_back();
  for (std::string_view line : parts) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > platform::ftp::kMaxListingLine) {
      expected.fails = true;
      return expected;
    }
    expected.lines.push_back(line);
  }
  expected.fails = expected.rest.size() > platform::ftp::kMaxListingLine;
  return expected;
}

void CheckLineReader(std::string_view text) {
  ServerThread::Start([text](int fd) { SendAll(fd, text); });
  const Loopback& loopback = LoopbackListener();
  sockaddr_storage address{};
  std::memcpy(&address, &loopback.address, sizeof loopback.address);
  std::vector<std::string> lines;
  std::string rest;
  bool failed = false;
  try {
    platform::ftp::DataReader reader(
        platform::ftp::Socket::ConnectAddress(address, sizeof loopback.address, 5000));
    rest = reader.ReadLines([&](std::string_view line) { lines.emplace_back(line); });
  } catch (const platform::ftp::FtpError&) {
    failed = true;
  }
  ServerThread::Join();
  const ExpectedLines expected = Expect(text);
  if (failed != expected.fails || lines.size() != expected.lines.size()) __builtin_trap();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != expected.lines[i]) __builtin_trap();
  }
  if (!failed && rest != expected.rest) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), length);
  std::vector<std::string_view> lines = SplitAt(text, '\n');
  for (std::string_view& line : lines) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    Check(platform::ftp::ParseMlsdLine(line));
    Check(platform::ftp::ParseDosListLine(line));
    for (std::int64_t now : kNows) {
      Check(platform::ftp::ParseUnixListLine(line, now));
      Check(platform::ftp::ParseListLine(line, now));
    }
    const int epsv = platform::ftp::ParseEpsvPort(line);
    const int pasv = platform::ftp::ParsePasvPort(line);
    if (epsv < 0 || epsv > 65535 || pasv < 0 || pasv > 65535) __builtin_trap();
    // Any line as a pattern for the next: the match must end, whatever the
    // stars.
    if (i + 1 < lines.size()) (void)platform::ftp::MatchesPattern(lines[i + 1], line);
  }
  // A connection and the reader's buffer cost far more than the parsers: the
  // reader gets one input length in eight, the parsers keep most of the time.
  if (length % 8 == 0) CheckLineReader(text);
  return 0;
}

// nimbrel-inspect state PATH...   one line per path with its placeholder state
// nimbrel-inspect pin PATH...     keep the items on the device, as Explorer does
// nimbrel-inspect unpin PATH...   free their space, as Explorer does
//
// state prints, per path:
//   PATH placeholder=yes|no hydrated=yes|no insync=yes|no pin=pinned|unpinned|none
//        size=BYTES ondisk=BYTES identity=TEXT
// (on one line). The attributes come from GetFileAttributesW, the in-sync
// state and identity of a placeholder from CfGetPlaceholderInfo. ondisk counts the bytes of the file's data extents
// (SEEK_DATA / SEEK_HOLE), capped at the size; the allocated block count would
// not do, as ext4 counts a block of extended attributes in it. Finding the
// extents reads no data, so it raises no pre-content event. A dehydrated
// placeholder is not opened at all (an open of one fetches it where the
// service holds placeholders by open-permission events): it counts no data
// unless more than one block is allocated. When the file cannot be opened
// the allocated blocks are counted instead. identity is the placeholder's
// file identity, which the system writes as UTF-16 with a terminating NUL,
// shown as UTF-8 without it; control characters in the path and the
// identity are written as \xHH so that one item stays one line.
//
// pin and unpin set FILE_ATTRIBUTE_PINNED or FILE_ATTRIBUTE_UNPINNED and clear
// the other, keeping the item's other attributes, through SetFileAttributesW
// (which writes nothing when nothing changes).
//
// A path that cannot be handled gives one line on standard error; the
// command goes on with the other paths and exits with status 1. So does a
// name the layer cannot address: one with a backslash, which it takes as a
// separator, or with bytes that are no UTF-8.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command.h"
#include "platform/cldapi/cldapi.h"
#include "platform/win32/errors.h"
#include "platform/win32/files.h"
#include "platform/win32/strings.h"

namespace {

std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void ReportError(const char* command, const std::string& path, DWORD error) {
  const char* what = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                         ? "no such file or folder"
                         : error == ERROR_ACCESS_DENIED ? "access denied"
                         : error == ERROR_INVALID_NAME  ? "name the layer cannot address"
                                                        : "failed";
  std::fprintf(stderr, "nimbrel-inspect %s: %s: %s (error %u)\n", command, Printable(path).c_str(),
               what, static_cast<unsigned>(error));
}

// The identity bytes as text: UTF-16LE up to its terminating NUL. Bytes that
// are not UTF-16 (an odd count) are shown as they are.
std::string IdentityText(const std::string& raw) {
  if (raw.size() % 2) return raw;
  std::u16string wide;
  for (std::size_t i = 0; i < raw.size(); i += 2) {
    char16_t c = static_cast<char16_t>(static_cast<unsigned char>(raw[i]) |
                                       (static_cast<unsigned char>(raw[i + 1]) << 8));
    if (c == 0) break;
    wide.push_back(c);
  }
  return platform::WideToUtf8(wide);
}

// Bytes of data present in a regular file, at most its size.
long long DataOnDisk(const std::string& path, const struct stat& st, bool dehydrated) {
  long long size = static_cast<long long>(st.st_size);
  long long allocated = static_cast<long long>(st.st_blocks) * 512;
  long long fallback = allocated < size ? allocated : size;
  constexpr long long kAttributeBlock = 4096;
  if (dehydrated) return allocated <= kAttributeBlock ? 0 : fallback;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fallback;
  long long total = 0;
  off_t pos = 0;
  while (pos < st.st_size) {
    off_t data = lseek(fd, pos, SEEK_DATA);
    if (data < 0) {
      if (errno != ENXIO) total = fallback;  // ENXIO: no data after pos
      break;
    }
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0) {
      total = fallback;
      break;
    }
    if (hole > st.st_size) hole = st.st_size;
    if (hole > data) total += hole - data;
    pos = hole > data ? hole : data + 1;
  }
  close(fd);
  return total;
}

struct PlaceholderState {
  bool inSync = false;
  std::string identity;  // raw bytes
};

// The standard placeholder record of an item; false with the last error set
// when it cannot be read. The handle has no data access, so it conflicts with
// no one's sharing.
bool ReadPlaceholder(const std::u16string& path, PlaceholderState& out) {
  HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  constexpr DWORD kFixed = offsetof(CF_PLACEHOLDER_STANDARD_INFO, FileIdentity);
  std::vector<BYTE> buffer(kFixed + 4096);  // room for the largest identity Windows allows
  DWORD returned = 0;
  HRESULT hr = CfGetPlaceholderInfo(handle, CF_PLACEHOLDER_INFO_STANDARD, buffer.data(),
                                    static_cast<DWORD>(buffer.size()), &returned);
  if (hr == HRESULT_FROM_WIN32(ERROR_MORE_DATA)) {
    CF_PLACEHOLDER_STANDARD_INFO fixed;
    std::memcpy(&fixed, buffer.data(), kFixed);
    buffer.resize(kFixed + fixed.FileIdentityLength);
    hr = CfGetPlaceholderInfo(handle, CF_PLACEHOLDER_INFO_STANDARD, buffer.data(),
                              static_cast<DWORD>(buffer.size()), &returned);
  }
  CfCloseHandle(handle);
  if (FAILED(hr) || returned < kFixed) {
    // A Win32 code travels in the low word of a facility-7 failure.
    bool win32 = FAILED(hr) && (static_cast<std::uint32_t>(hr) & 0xFFFF0000u) == 0x80070000u;
    SetLastError(win32 ? static_cast<DWORD>(hr & 0xFFFF) : ERROR_GEN_FAILURE);
    return false;
  }
  CF_PLACEHOLDER_STANDARD_INFO fixed;
  std::memcpy(&fixed, buffer.data(), kFixed);
  out.inSync = fixed.InSyncState == CF_IN_SYNC_STATE_IN_SYNC;
  out.identity.assign(reinterpret_cast<const char*>(buffer.data()) + kFixed, returned - kFixed);
  return true;
}

// The wide form of a path, as the layer takes it. False when the layer would
// reach another item or none through it: a backslash is a separator there,
// and bytes that are no UTF-8 do not survive widening.
bool ToLayerPath(const std::string& path, std::u16string& wide) {
  wide = platform::Utf8ToWide(path);
  return path.find('\\') == std::string::npos && platform::WideToUtf8(wide) == path;
}

int Usage(const char* command) {
  std::fprintf(stderr, "usage: nimbrel-inspect %s PATH...\n", command);
  return 2;
}

int State(const std::vector<std::string>& args) {
  if (args.empty()) return Usage("state");
  int status = 0;
  for (const auto& path : args) {
    std::u16string wide;
    if (!ToLayerPath(path, wide)) {
      ReportError("state", path, ERROR_INVALID_NAME);
      status = 1;
      continue;
    }
    DWORD attributes = GetFileAttributesW(wide.c_str());
    struct stat st;
    if (attributes == INVALID_FILE_ATTRIBUTES || lstat(path.c_str(), &st) != 0) {
      ReportError("state", path, attributes == INVALID_FILE_ATTRIBUTES ? GetLastError()
                                                                       : platform::Win32ErrorFromErrno(errno));
      status = 1;
      continue;
    }
    // A symbolic link reports a reparse point too, but is no placeholder.
    bool placeholder = !S_ISLNK(st.st_mode) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    bool hydrated = !(attributes & (FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS | FILE_ATTRIBUTE_OFFLINE));
    PlaceholderState info;
    if (placeholder && !ReadPlaceholder(wide, info)) {
      ReportError("state", path, GetLastError());
      status = 1;
      continue;
    }
    const char* pin = (attributes & FILE_ATTRIBUTE_PINNED)     ? "pinned"
                      : (attributes & FILE_ATTRIBUTE_UNPINNED) ? "unpinned"
                                                               : "none";
    long long size = S_ISREG(st.st_mode) ? static_cast<long long>(st.st_size) : 0;
    long long onDisk = S_ISREG(st.st_mode) ? DataOnDisk(path, st, placeholder && !hydrated) : 0;
    std::string identity = IdentityText(info.identity);
    std::printf("%s placeholder=%s hydrated=%s insync=%s pin=%s size=%lld ondisk=%lld identity=%s\n",
                Printable(path).c_str(), placeholder ? "yes" : "no", hydrated ? "yes" : "no",
                info.inSync ? "yes" : "no", pin, size, onDisk, Printable(identity).c_str());
  }
  std::fflush(stdout);
  return status;
}

int SetPin(const char* command, const std::vector<std::string>& args, bool pinned) {
  if (args.empty()) return Usage(command);
  int status = 0;
  for (const auto& path : args) {
    std::u16string wide;
    if (!ToLayerPath(path, wide)) {
      ReportError(command, path, ERROR_INVALID_NAME);
      status = 1;
      continue;
    }
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      ReportError(command, path, GetLastError());
      status = 1;
      continue;
    }
    attributes &= ~(FILE_ATTRIBUTE_PINNED | FILE_ATTRIBUTE_UNPINNED);
    attributes |= pinned ? FILE_ATTRIBUTE_PINNED : FILE_ATTRIBUTE_UNPINNED;
    if (!SetFileAttributesW(wide.c_str(), attributes)) {
      ReportError(command, path, GetLastError());
      status = 1;
    }
  }
  return status;
}

int Pin(const std::vector<std::string>& args) { return SetPin("pin", args, true); }
int Unpin(const std::vector<std::string>& args) { return SetPin("unpin", args, false); }

const CommandRegistrar stateCommand("state", "PATH...", &State);
const CommandRegistrar pinCommand("pin", "PATH...", &Pin);
const CommandRegistrar unpinCommand("unpin", "PATH...", &Unpin);

}  // namespace

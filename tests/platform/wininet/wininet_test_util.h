// Helpers for the WinINet tests: an open session and connection, whole-file
// downloads, recursive listings.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/win32/strings.h"
#include "platform/wininet/wininet.h"

namespace nimbrel::test {

// Deterministic non-text content.
inline std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Explicit TLS for a session: the CA file and pinned fingerprint, as
// CONNECTION.CA_FILE and FINGERPRINT (either may be empty).
struct Tls {
  std::string caFile;
  std::string fingerprint;
};

// An Internet handle and a connection, closed in reverse order.
struct Session {
  HINTERNET internet = nullptr;
  HINTERNET connect = nullptr;
  DWORD error = 0;

  Session(std::uint16_t port, const char16_t* user = u"user", const char16_t* password = u"pass",
          const char16_t* host = u"127.0.0.1") {
    internet = InternetOpenW(nullptr, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    Connect(port, user, password, host);
  }
  Session(std::uint16_t port, const Tls& tls, const char16_t* host = u"127.0.0.1") {
    internet = InternetOpenW(nullptr, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    const std::u16string ca = platform::Utf8ToWide(tls.caFile);
    const std::u16string pin = platform::Utf8ToWide(tls.fingerprint);
    const FTP_TLS_OPTIONS options{TRUE, ca.c_str(), pin.c_str()};
    if (!FtpSetTlsOptionsW(internet, &options)) {
      error = GetLastError();
      return;
    }
    Connect(port, u"user", u"pass", host);
  }
  void Connect(std::uint16_t port, const char16_t* user, const char16_t* password,
               const char16_t* host) {
    connect = InternetConnectW(internet, host, port, user, password, INTERNET_SERVICE_FTP,
                               INTERNET_FLAG_PASSIVE, 0);
    error = GetLastError();
  }
  ~Session() {
    if (connect != nullptr) InternetCloseHandle(connect);
    if (internet != nullptr) InternetCloseHandle(internet);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

struct Download {
  bool ok = false;
  DWORD error = 0;
  std::string data;
};

// Opens and reads a file in blocks of `block` bytes to the end.
inline Download ReadAll(HINTERNET connect, const std::u16string& path, DWORD block = 4096) {
  Download result;
  HINTERNET file = FtpOpenFileW(connect, path.c_str(), GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
  if (file == nullptr) {
    result.error = GetLastError();
    return result;
  }
  std::string buffer(block, '\0');
  for (;;) {
    DWORD got = 0;
    if (!InternetReadFile(file, buffer.data(), block, &got)) {
      result.error = GetLastError();
      InternetCloseHandle(file);
      return result;
    }
    if (got == 0) break;
    result.data.append(buffer.data(), got);
  }
  InternetCloseHandle(file);
  result.ok = true;
  return result;
}

struct Listed {
  bool directory = false;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
};

// Walks the tree as the system does: one search per directory, closed
// before the subdirectories are listed. Keys are the wire names joined with
// "/". Returns false when an enumeration ended with an error other than
// ERROR_NO_MORE_FILES (and then stops descending).
inline bool ListTree(HINTERNET connect, const std::u16string& dir,
                     std::map<std::u16string, Listed>* out) {
  WIN32_FIND_DATAW data;
  std::u16string pattern = dir + u"*";
  HINTERNET find = FtpFindFirstFileW(connect, pattern.c_str(), &data, INTERNET_FLAG_RESYNCHRONIZE, 0);
  if (find == nullptr) return GetLastError() == ERROR_NO_MORE_FILES;
  std::vector<std::u16string> subdirs;
  bool whole = true;
  do {
    std::u16string path = dir + data.cFileName;
    Listed l;
    l.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    l.size = (std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    l.modified = platform::FileTimeToTicks(data.ftLastWriteTime);
    (*out)[path] = l;
    if (l.directory) subdirs.push_back(path + u"/");
  } while (InternetFindNextFileW(find, &data));
  whole = GetLastError() == ERROR_NO_MORE_FILES;
  InternetCloseHandle(find);
  if (!whole) return false;
  for (const auto& sub : subdirs) {
    if (!ListTree(connect, sub, out)) return false;
  }
  return true;
}

inline std::string LastResponse() {
  DWORD code = 0;
  char16_t buffer[1000];
  DWORD length = 1000;
  if (!InternetGetLastResponseInfoW(&code, buffer, &length)) return {};
  return platform::WideToUtf8(std::u16string(buffer, length));
}

}  // namespace nimbrel::test

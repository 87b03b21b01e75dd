// nimbrel-inspect ls-server HOST PORT LOGIN ENCODING [--tls] [--ca FILE]
//                           [--fingerprint sha256:HEX] [--connections N]
//
// --tls: explicit TLS required (AUTH TLS, the server verified against the
// system store, the PEM file of --ca, or the pinned certificate of
// --fingerprint, before the login; protected data connections), as a
// partition with CONNECTION.TLS 1. --ca and --fingerprint need --tls. When
// TLS fails, the line on standard error names why.
//
// Lists a server's whole tree as the partition start reads it (ListServerTree
// from "/" with the given name code page, e.g. 65001 or 1251), N folders at
// once on connections of their own (--connections, 1 to 16; by default as
// many as a partition's CONNECTION.LISTING_CONNECTIONS, 8). The password is
// the first line of standard input, so that it never shows in a process list
// or a shell history. One line per entry, in key order:
//
//   d|f <TAB> size in bytes <TAB> last write "YYYY-MM-DD HH:MM:SS" (UTC) <TAB> key (UTF-8)
//
// Control characters (C0 and C1), "\", U+2028, U+2029 and the bidirectional
// overrides and isolates (U+202A..U+202E, U+2066..U+2069) in a key are
// written as \xNN, one for each byte of their UTF-8 form.
//
// The tree is the one below the folder the server puts the login into (its
// answer to PWD), as a partition's; keys are paths below it.
//
// Entries whose names can never be local names (bytes that do not decode in
// the given code page, a "\" in the name, a name or path too long for Linux)
// are left out; a line on standard error then says how many. Symbolic links
// are resolved as the partition start does; links that lead nowhere are left
// out, and a line says how many. Before these lines, standard error holds one
// line per item left out or folder not listed, "ls-server: " followed by the
// diagnostic line (the item's path and the server's reply), escaped as keys
// are.
//
// Exit status: 0 listed; 1 when the server cannot be reached or refuses the
// login (one line on standard error); 2 for bad arguments; 3 when the
// listing is incomplete (a folder could not be listed whole): the entries
// read are printed, then one line on standard error names the first folder
// that failed.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "platform/win32/errors.h"
#include "platform/win32/strings.h"
#include "platform/wininet/wininet.h"
#include "remote/ftp_session.h"
#include "remote/server_listing.h"

namespace {

// Closes an Internet handle when the scope ends.
class InternetHandle {
 public:
  explicit InternetHandle(HINTERNET handle) : handle_(handle) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (handle_ != nullptr) InternetCloseHandle(handle_);
  }
  HINTERNET get() const { return handle_; }

 private:
  HINTERNET handle_;
};

bool ParseInteger(const std::string& text, long long low, long long high, long long& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && end != nullptr && *end == '\0' && value >= low && value <= high;
}

std::string FormatFileTime(const FILETIME& time) {
  constexpr std::int64_t kUnixEpochSeconds = platform::kFileTimeUnixEpoch / 10000000;
  const time_t seconds = static_cast<time_t>(
      static_cast<std::int64_t>(platform::FileTimeToTicks(time) / 10000000) - kUnixEpochSeconds);
  std::tm utc{};
  char text[64] = "0000-00-00 00:00:00";
  if (gmtime_r(&seconds, &utc) != nullptr)
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return text;
}

// A key as UTF-8 for one output line. Names come from the server: control
// characters (a tab, a line end, a terminal escape; C1 controls, which some
// terminals obey), the line and paragraph separators and the bidirectional
// overrides and isolates (which reorder what the line shows) are written as
// \xNN, byte by byte of their UTF-8 form, so that no name can break the line
// format, drive the terminal or disguise itself.
std::string PrintableKey(const std::u16string& key) {
  const std::string utf8 = platform::WideToUtf8(key);
  std::string out;
  auto escape = [&out](const unsigned char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", bytes[i]);
      out += escaped;
    }
  };
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    std::size_t hidden = 0;  // bytes of a character to escape
    if (b < 0x20 || b == 0x7F || b == '\\') {
      hidden = 1;
    } else if (b == 0xC2 && i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) {
      hidden = 2;  // U+0080..U+009F
    } else if (b == 0xE2 && i + 2 < n &&
               ((p[i + 1] == 0x80 && p[i + 2] >= 0xA8 && p[i + 2] <= 0xAE) ||  // U+2028..U+202E
                (p[i + 1] == 0x81 && p[i + 2] >= 0xA6 && p[i + 2] <= 0xA9))) {  // U+2066..U+2069
      hidden = 3;
    }
    if (hidden > 0) {
      escape(p + i, hidden);
      i += hidden;
    } else {
      out.push_back(static_cast<char>(b));
      ++i;
    }
  }
  return out;
}

struct Options {
  bool tls = false;
  std::string caFile;
  std::string fingerprint;
  long long connections = kDefaultListingConnections;
};

// The options after the four arguments; false for anything unknown.
bool ParseOptions(const std::vector<std::string>& args, Options& out) {
  for (std::size_t i = 4; i < args.size(); ++i) {
    if (args[i] == "--tls") {
      out.tls = true;
    } else if (args[i] == "--ca" && i + 1 < args.size()) {
      out.caFile = args[++i];
    } else if (args[i] == "--fingerprint" && i + 1 < args.size()) {
      out.fingerprint = args[++i];
    } else if (args[i] == "--connections" && i + 1 < args.size()) {
      if (!ParseInteger(args[++i], 1, kMostListingConnections, out.connections)) return false;
    } else {
      return false;
    }
  }
  return out.tls || (out.caFile.empty() && out.fingerprint.empty());
}

// Why a connect failed, for the line on standard error.
std::string ConnectFailure(DWORD error) {
  switch (error) {
    case ERROR_FTP_TLS_NOT_OFFERED: return "the server does not offer TLS";
    case ERROR_INTERNET_SEC_CERT_CN_INVALID: return "the TLS certificate names another host";
    case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
      return "the TLS certificate has expired or is not yet valid";
    case ERROR_INTERNET_INVALID_CA: return "the TLS certificate is not trusted";
    case ERROR_INTERNET_SEC_INVALID_CERT: return "the TLS certificate does not match the fingerprint";
    case ERROR_INTERNET_SECURITY_CHANNEL_ERROR: return "the TLS connection failed";
    case ERROR_FILE_NOT_FOUND: return "the CA file holds no certificate";
    default: return {};
  }
}

int Run(const std::vector<std::string>& args) {
  long long port = 0, encoding = 0;
  Options options;
  if (args.size() < 4 || !ParseInteger(args[1], 1, 65535, port) ||
      !ParseInteger(args[3], INT32_MIN, INT32_MAX, encoding) || !ParseOptions(args, options)) {
    std::fprintf(stderr,
                 "usage: nimbrel-inspect ls-server HOST PORT LOGIN ENCODING "
                 "[--tls] [--ca FILE] [--fingerprint sha256:HEX] [--connections N] "
                 "(password on the first line of standard input)\n");
    return 2;
  }
  const std::string& host = args[0];
  const std::string& login = args[2];
  std::string password;
  std::getline(std::cin, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();

  InternetHandle internet(
      InternetOpenW(nullptr, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
  if (internet.get() == nullptr) {
    std::fprintf(stderr, "ls-server: cannot open an Internet session (error %u)\n",
                 GetLastError());
    return 1;
  }
  // The further connections of the walk are opened as a partition's are,
  // from these settings; the cap keeps them to N in all.
  PartitionConfig config;
  config.url = platform::Utf8ToWide(host);
  config.port = static_cast<std::int32_t>(port);
  config.login = platform::Utf8ToWide(login);
  config.password = platform::Utf8ToWide(password);
  config.encoding = static_cast<std::int32_t>(encoding);
  config.tls = options.tls ? 1 : 0;
  config.caFile = platform::Utf8ToWide(options.caFile);
  config.fingerprint = platform::Utf8ToWide(options.fingerprint);
  config.listingConnections = static_cast<std::int32_t>(options.connections);
  config.maxConnections = std::max<std::int32_t>(1, config.listingConnections - 1);
  config.localPath = u"ls-server";
  struct ForgetPassword {
    std::u16string& password;
    ~ForgetPassword() { std::fill(password.begin(), password.end(), u'\0'); }
  } forgetPassword{config.password};

  if (options.tls) {
    const std::u16string caFile = config.caFile;
    const std::u16string fingerprint = config.fingerprint;
    const FTP_TLS_OPTIONS options{TRUE, caFile.c_str(), fingerprint.c_str()};
    if (!FtpSetTlsOptionsW(internet.get(), &options)) {
      std::fprintf(stderr, "ls-server: the fingerprint is not sha256: followed by 64 hex digits\n");
      return 2;
    }
  }
  InternetHandle connection(InternetConnectW(
      internet.get(), platform::Utf8ToWide(host).c_str(), static_cast<INTERNET_PORT>(port),
      config.login.c_str(), config.password.c_str(),
      INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 0));
  std::fill(password.begin(), password.end(), '\0');
  if (connection.get() == nullptr) {
    const DWORD error = GetLastError();
    if (error == ERROR_INTERNET_LOGIN_FAILURE)
      std::fprintf(stderr, "ls-server: %s:%lld refused the login of %s\n", host.c_str(), port,
                   login.c_str());
    else if (const std::string why = ConnectFailure(error); !why.empty())
      std::fprintf(stderr, "ls-server: cannot connect to %s:%lld: %s (error %u)\n",
                   host.c_str(), port, why.c_str(), error);
    else
      std::fprintf(stderr, "ls-server: cannot connect to %s:%lld (error %u)\n", host.c_str(),
                   port, error);
    return 1;
  }

  // The tree below the login folder, as a partition sees it.
  std::optional<std::u16string> loginFolder = QueryLoginFolder(connection.get());
  if (!loginFolder) {
    const DWORD error = GetLastError();
    if (error != ERROR_INTERNET_EXTENDED_ERROR && error != ERROR_HTTP_INVALID_SERVER_RESPONSE) {
      std::fprintf(stderr, "ls-server: %s:%lld names no login folder (error %u)\n", host.c_str(),
                   port, error);
      return 1;
    }
    // A server without PWD (or without a folder in its answer) puts the
    // login into its root.
    std::fprintf(stderr, "ls-server: %s:%lld names no login folder (error %u): listing from /\n",
                 host.c_str(), port, error);
    loginFolder.emplace();
  }
  ServerListing listing;
  const ServerListingResult result =
      ListServerTree(PartitionListingConnections(connection.get(), config), listing, u"/",
                     config.encoding, {}, *loginFolder);
  for (const auto& [key, entry] : listing) {
    const bool directory = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const std::uint64_t size =
        (static_cast<std::uint64_t>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
    std::printf("%c\t%" PRIu64 "\t%s\t%s\n", directory ? 'd' : 'f', size,
                FormatFileTime(entry.ftLastWriteTime).c_str(),
                PrintableKey(key).c_str());
  }
  std::fflush(stdout);
  for (const ServerListingResult::Note& note : result.notes) {
    std::string line = NoteDiagnosticLine(note);
    line.pop_back();  // its line feed; the escaping would show it
    std::fprintf(stderr, "ls-server: %s\n", PrintableKey(platform::Utf8ToWide(line)).c_str());
  }
  if (result.danglingLinks > 0) {
    std::fprintf(stderr, "ls-server: %zu links left out: they lead nowhere\n",
                 result.danglingLinks);
  }
  if (result.leftOut > 0) {
    std::fprintf(stderr,
                 "ls-server: %zu entries left out: their names cannot be local names "
                 "(not decodable, or too long)\n",
                 result.leftOut);
  }
  if (!result.complete) {
    std::fprintf(stderr, "ls-server: the listing is incomplete: %s could not be listed (error %u)\n",
                 PrintableKey(result.failedDirectory).c_str(), result.error);
    return 3;
  }
  return 0;
}

const CommandRegistrar reg("ls-server",
                           "HOST PORT LOGIN ENCODING [--tls] [--ca FILE] [--fingerprint sha256:HEX]",
                           &Run);

}  // namespace

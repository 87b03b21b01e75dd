#include "config/config.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

#include "platform/win32/errors.h"
#include "platform/win32/file_reader.h"
#include "platform/win32/module.h"
#include "platform/win32/strings.h"
#include "platform/wininet/ftp_tls.h"
#include "platform/wininet/wininet.h"

namespace fs = std::filesystem;

const std::map<std::u16string, std::int32_t> TransportKind = {
    {u"fs", kTransportFs}, {u"ftp", kTransportFtp}, {u"http", kTransportHttp}};
const std::map<std::u16string, std::int32_t> AppliedKind = {
    {u"folders", kAppliedFolders}, {u"orvanevault", kAppliedOrvaneVault}, {u"opencde", kAppliedOpenCde}};

namespace {

fs::path toFsPath(const std::u16string& wide) { return fs::path(platform::ToLinuxPath(wide)); }

// "Text of" a member: asText with an empty fallback, widened from UTF-8.
std::u16string textOf(const JsonHandle& node, std::string_view key) {
  return platform::Utf8ToWide(asText(member(node, key), ""));
}

// "Number of" a member: only a JSON number counts.
std::int32_t numberOf(const JsonHandle& node, std::string_view key) { return asInt(member(node, key)); }

std::int32_t lookUp(const std::map<std::u16string, std::int32_t>& table, const std::u16string& text,
                    std::int32_t unknown) {
  auto it = table.find(asciiLower(text));
  return it == table.end() ? unknown : it->second;
}

// A list of strings; the first element that is not a string clears the list
// and ends the reading of it.
void readStringList(const JsonHandle& sections, std::string_view key, std::vector<std::u16string>& out) {
  JsonHandle list = member(sections, key);
  if (!isArray(list)) return;
  const std::size_t count = size(list);
  for (std::size_t i = 0; i < count; ++i) {
    JsonHandle item = element(list, i);
    if (!item || item->kind != JsonKind::String) {
      out.clear();
      return;
    }
    out.push_back(platform::Utf8ToWide(item->text));
  }
}

// A list setting of strings: the strings of an array, other elements
// passed over; anything but an array leaves the list as it was.
void readTextList(const JsonHandle& parameters, std::string_view key, std::vector<std::string>& out) {
  JsonHandle list = member(parameters, key);
  if (!isArray(list)) return;
  out.clear();
  const std::size_t count = size(list);
  for (std::size_t i = 0; i < count; ++i) {
    JsonHandle item = element(list, i);
    if (item && item->kind == JsonKind::String) out.push_back(item->text);
  }
}

// CONNECTION.TLS, CA_FILE and FINGERPRINT; why they cannot serve, empty when
// they can. A TLS value other than 0 or 1 is refused rather than taken for
// plain FTP, which would send the password in clear.
std::string readTls(const JsonHandle& connection, PartitionConfig& config) {
  JsonHandle tls = member(connection, "TLS");
  if (tls) {
    if (tls->kind != JsonKind::Number || (tls->text != "0" && tls->text != "1")) {
      return "CONNECTION.TLS is neither 0 nor 1";
    }
    config.tls = tls->text == "1" ? 1 : 0;
  }
  config.caFile = textOf(connection, "CA_FILE");
  config.fingerprint = textOf(connection, "FINGERPRINT");
  if (config.tls == 1 && !config.fingerprint.empty() &&
      !platform::ftp::ParseFingerprint(platform::WideToUtf8(config.fingerprint))) {
    return "CONNECTION.FINGERPRINT is not \"sha256:\" followed by 64 hex digits";
  }
  return {};
}

// A text of the file for a diagnostic line: control characters as \xNN,
// so that the line stays one line.
std::string printable(const std::u16string& text) {
  std::string result;
  for (char c : platform::WideToUtf8(text)) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
      result += escaped;
    } else {
      result += c;
    }
  }
  return result;
}

// Built by appending: GCC 12 at -O3 warns (-Wrestrict, falsely) about
// "\"" + std::string&&.
std::string quoted(const std::u16string& text) {
  std::string out = "\"";
  out += printable(text);
  out += '"';
  return out;
}

// A whole JSON number from low to high, as written (no fraction, exponent or
// sign other than "-").
bool wholeNumberIn(const JsonHandle& node, std::int32_t low, std::int32_t high, std::int32_t& value) {
  if (!node || node->kind != JsonKind::Number) return false;
  const std::string& text = node->text;
  const std::size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
  if (text.size() == digits || text.size() > digits + 10) return false;
  for (std::size_t i = digits; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  const long long parsed = std::stoll(text);
  if (parsed < low || parsed > high) return false;
  value = static_cast<std::int32_t>(parsed);
  return true;
}

// A member that counts when present: missing keeps value, a whole number from
// low to high replaces it, anything else is why the partition cannot serve.
std::string readCount(const JsonHandle& connection, std::string_view key, std::int32_t low,
                      std::int32_t high, std::int32_t& value) {
  JsonHandle node = member(connection, key);
  if (!node || wholeNumberIn(node, low, high, value)) return {};
  std::string shown = node->kind == JsonKind::String ? quoted(platform::Utf8ToWide(node->text)) : asText(node, "");
  if (node->kind == JsonKind::Object) shown = "{...}";
  if (node->kind == JsonKind::Array) shown = "[...]";
  const std::string refused = "CONNECTION." + std::string(key) + " " + shown;
  if (low == 0 && high == 1) return refused + " is neither 0 nor 1";
  return refused + " is not a number from " + std::to_string(low) + " to " + std::to_string(high);
}

// CONNECTION.PORT, MAX_CONNECTIONS, REUSE_CONNECTIONS, LISTING_CONNECTIONS
// and ENCODING; why they cannot serve, empty when they can. A wrong value is
// refused rather than replaced by the default: a port typed as text would
// otherwise reach port 21, a code page typed as text would read every name
// in the wrong code page.
std::string readCounts(const JsonHandle& connection, PartitionConfig& config) {
  config.encoding = 0;  // a missing ENCODING: the ANSI code page
  const struct {
    std::string_view key;
    std::int32_t low, high;
    std::int32_t* value;
  } counts[] = {
      {"PORT", 1, 65535, &config.port},
      {"ENCODING", 0, 65535, &config.encoding},
      {"MAX_CONNECTIONS", 1, kMostMaxConnections, &config.maxConnections},
      {"REUSE_CONNECTIONS", 0, 1, &config.reuseConnections},
      {"LISTING_CONNECTIONS", 1, kMostListingConnections, &config.listingConnections},
  };
  for (const auto& count : counts) {
    if (std::string problem = readCount(connection, count.key, count.low, count.high, *count.value);
        !problem.empty())
      return problem;
  }
  return {};
}

// The empty keys of the partition that it cannot do without; the sample
// partition of the example configuration holds them so until it is filled
// in. Checked before the local folder is made: nothing is created for a
// partition that is not filled in.
std::string unfilledProblem(const JsonHandle& item, const PartitionConfig& config) {
  std::vector<std::string> empty;
  if (config.localPath.empty()) empty.push_back("LOCAL_PATH");
  JsonHandle connection = member(item, "CONNECTION");
  if (config.transport == kTransportFtp && isObject(connection)) {
    if (textOf(connection, "URL").empty()) empty.push_back("CONNECTION.URL");
    if (textOf(connection, "LOGIN").empty()) empty.push_back("CONNECTION.LOGIN");
  }
  if (empty.empty()) return {};
  std::string keys = empty[0];
  for (std::size_t i = 1; i < empty.size(); ++i) keys += (i + 1 == empty.size() ? " and " : ", ") + empty[i];
  return keys + (empty.size() == 1 ? " is empty" : " are empty");
}

// CONNECTION.URL as host, host:port, ftp://host or ftp://host:port, with or
// without a final "/" (the scheme in any case, an IPv6 address in brackets
// when a port follows): url becomes the host, port the port it names. Why
// the text cannot serve, empty when it can.
std::string readServerAddress(const JsonHandle& connection, PartitionConfig& config) {
  const std::u16string text = textOf(connection, "URL");
  const std::string refused = "CONNECTION.URL " + quoted(text);
  const std::string expected = " (expected host, host:port or ftp://host[:port]/)";
  std::u16string rest = text;
  if (const std::size_t scheme = rest.find(u"://"); scheme != std::u16string::npos) {
    const std::u16string name = asciiLower(rest.substr(0, scheme));
    if (name == u"ftps") return refused + " names ftps://; write ftp://host[:port]/ and CONNECTION.TLS 1";
    if (name != u"ftp") return refused + " is not an FTP address" + expected;
    rest = rest.substr(scheme + 3);
    if (!rest.empty() && rest.back() == u'/') rest.pop_back();
  }
  if (rest.find(u'@') != std::u16string::npos) {
    return refused + " holds a user name; give it as CONNECTION.LOGIN" + expected;
  }
  if (rest.find(u'/') != std::u16string::npos) {
    return refused + " names a folder; a partition shows the login folder" + expected;
  }
  std::u16string host = rest;
  std::u16string port;
  bool hasPort = false;
  if (!rest.empty() && rest[0] == u'[') {
    const std::size_t close = rest.find(u']');
    if (close == std::u16string::npos) return refused + " is not an address" + expected;
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != u':') return refused + " is not an address" + expected;
      port = rest.substr(close + 2);
      hasPort = true;
    }
  } else if (const std::size_t colon = rest.find(u':');
             colon != std::u16string::npos && rest.find(u':', colon + 1) == std::u16string::npos) {
    // One ":" parts host and port; more are an IPv6 address without a port.
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    hasPort = true;
  }
  for (char16_t c : host)
    if (c <= u' ' || c == 0x7f) return refused + " is not an address" + expected;
  if (host.empty()) return refused + " names no host" + expected;
  if (hasPort) {
    std::int32_t value = 0;
    bool digits = !port.empty() && port.size() <= 5;
    for (char16_t c : port) {
      if (c < u'0' || c > u'9') digits = false;
      else value = value * 10 + (c - u'0');
    }
    if (!digits || value < 1 || value > 65535) {
      return refused + " names no port from 1 to 65535" + expected;
    }
    if (member(connection, "PORT") && value != config.port) {
      return refused + " names the port " + std::to_string(value) + ", CONNECTION.PORT " +
             std::to_string(config.port);
    }
    config.port = value;
  }
  config.url = host;
  return {};
}

// Why the local folder cannot serve; empty when it exists as a directory, or
// nothing was there and it was created with its missing parents.
std::string localFolderProblem(const PartitionConfig& config) {
  // An empty path can be neither found nor created.
  if (config.localPath.empty()) return "LOCAL_PATH is empty";
  const std::string shown = "LOCAL_PATH " + quoted(config.localPath);
  // A relative path would name a folder below wherever the program was
  // started, and "~" is no shell's to expand here.
  if (config.localPath[0] != u'/' && config.localPath[0] != u'\\') return shown + " is not an absolute path";
  try {
    const fs::path folder = toFsPath(config.localPath);
    std::error_code ec;
    fs::file_status status = fs::status(folder, ec);
    if (ec && status.type() != fs::file_type::not_found) return shown + " cannot be examined: " + ec.message();
    if (fs::exists(status)) return fs::is_directory(status) ? "" : shown + " is not a folder";
    fs::create_directories(folder, ec);
    if (ec) return shown + " cannot be created: " + ec.message();
    if (!fs::is_directory(folder, ec) || ec) return shown + " is no folder after its creation";
    return {};
  } catch (const std::exception& error) {
    return shown + " cannot be examined: " + error.what();
  }
}

// The thread's last server reply, its lines joined with a blank.
std::u16string lastReplyLine() {
  DWORD code = 0;
  WCHAR buffer[512];
  DWORD length = 512;
  if (!InternetGetLastResponseInfoW(&code, buffer, &length)) return {};
  std::u16string reply;
  for (DWORD i = 0; i < length; ++i) {
    if (buffer[i] == u'\r') continue;
    reply.push_back(buffer[i] == u'\n' ? u' ' : buffer[i]);
  }
  while (!reply.empty() && reply.back() == u' ') reply.pop_back();
  return reply;
}

// The outcome of the probe: the Win32 error, 0 when the login succeeded
// (and, with TLS, a protected listing of the login folder too).
struct ProbeResult {
  DWORD error = ERROR_SUCCESS;
  bool dataConnection = false;  // the failure came on the data connection
  std::u16string reply;         // the server's last reply then
};

// An FTP login with the partition's settings. With TLS a listing follows,
// so that a server whose data connections refuse TLS (or demand something
// the client cannot give) is found out now. The connection is closed again.
ProbeResult probe(const PartitionConfig& config) {
  ProbeResult result;
  if (config.port < 1 || config.port > 65535) {
    result.error = ERROR_INVALID_PARAMETER;
    return result;
  }
  HINTERNET internet = InternetOpenW(nullptr, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  if (internet == nullptr) {
    result.error = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_GEN_FAILURE;
    return result;
  }
  // A stale error of an earlier call must not fail a login that succeeded.
  SetLastError(ERROR_SUCCESS);
  HINTERNET session = nullptr;
  if (applyTlsSettings(internet, config)) {
    session = InternetConnectW(internet, config.url.c_str(), static_cast<INTERNET_PORT>(config.port),
                               config.login.c_str(), config.password.c_str(), INTERNET_SERVICE_FTP,
                               INTERNET_FLAG_PASSIVE, 0);
  }
  result.error = GetLastError();
  if (session == nullptr && result.error == ERROR_SUCCESS) result.error = ERROR_GEN_FAILURE;
  if (session != nullptr && config.tls == 1) {
    WIN32_FIND_DATAW found{};
    HINTERNET listing = FtpFindFirstFileW(session, u"*", &found, INTERNET_FLAG_RELOAD, 0);
    const DWORD listError = GetLastError();
    if (listing != nullptr) {
      InternetCloseHandle(listing);
    } else if (listError != ERROR_NO_MORE_FILES) {
      result = {listError == ERROR_SUCCESS ? ERROR_GEN_FAILURE : listError, true, lastReplyLine()};
    }
  }
  if (session != nullptr) InternetCloseHandle(session);
  InternetCloseHandle(internet);
  return result;
}

// Why the probe failed, never the password; empty when it succeeded.
std::string probeProblem(const PartitionConfig& config) {
  const ProbeResult result = probe(config);
  const DWORD error = result.error;
  if (error == ERROR_SUCCESS) return {};
  const std::string server =
      "the FTP server " + printable(config.url) + ":" + std::to_string(config.port);
  if (result.dataConnection) {
    std::string problem = server + " refused a protected data connection";
    if (error == ERROR_INTERNET_SECURITY_CHANNEL_ERROR) problem += " (TLS failed)";
    if (!result.reply.empty()) problem += " (reply " + quoted(result.reply) + ")";
    return problem;
  }
  switch (error) {
    case ERROR_INTERNET_LOGIN_FAILURE:
      return server + " refused the login of user " + quoted(config.login);
    case ERROR_INTERNET_NAME_NOT_RESOLVED:
      return "the host name " + quoted(config.url) + " cannot be resolved";
    case ERROR_INTERNET_CANNOT_CONNECT:
    case ERROR_INTERNET_CONNECTION_RESET:
    case ERROR_INTERNET_CONNECTION_ABORTED:
      return server + " cannot be reached";
    case ERROR_INTERNET_TIMEOUT:
      return server + " did not answer in time";
    case ERROR_FTP_TLS_NOT_OFFERED:
      return server + " does not offer TLS (AUTH TLS refused)";
    case ERROR_INTERNET_SEC_CERT_CN_INVALID:
      return "the TLS certificate of " + server + " does not name the host " + quoted(config.url);
    case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
      return "the TLS certificate of " + server + " has expired or is not yet valid";
    case ERROR_INTERNET_INVALID_CA:
      return "the TLS certificate of " + server + " is not trusted (no trusted issuer)";
    case ERROR_INTERNET_SEC_INVALID_CERT:
      return "the TLS certificate of " + server + " does not match CONNECTION.FINGERPRINT";
    case ERROR_INTERNET_SECURITY_CHANNEL_ERROR:
      return "the TLS connection to " + server + " failed";
    case ERROR_FILE_NOT_FOUND:
      if (config.tls == 1 && !config.caFile.empty()) {
        return "CONNECTION.CA_FILE " + quoted(config.caFile) + " holds no readable certificate";
      }
      [[fallthrough]];
    default:
      return "the login to " + server + " failed (error " + std::to_string(error) + ")";
  }
}

// Reads one partition; returns why it is left out, empty when it is accepted.
std::string readPartitionOrThrow(const JsonHandle& item, std::int32_t number, PartitionConfig& config) {
  config.number = number;
  if (!isObject(item)) return "the entry is not a JSON object";
  config.name = textOf(item, "NAME");

  JsonHandle protocol = member(item, "PROTOCOL");
  if (!isObject(protocol)) return "PROTOCOL is missing or not an object";
  config.transport = lookUp(TransportKind, textOf(protocol, "TRANSPORT"), kTransportUnknown);
  config.applied = lookUp(AppliedKind, textOf(protocol, "APPLIED"), kAppliedUnknown);
  if (config.transport == kTransportUnknown) {
    return "PROTOCOL.TRANSPORT " + quoted(textOf(protocol, "TRANSPORT")) + " is none of fs, ftp, http";
  }
  if (config.applied == kAppliedUnknown) {
    return "PROTOCOL.APPLIED " + quoted(textOf(protocol, "APPLIED")) + " is none of folders, orvanevault, opencde";
  }
  if (config.applied != kAppliedFolders) return "only PROTOCOL.APPLIED \"folders\" is served";

  config.version = textOf(protocol, "VERSION");
  config.localPath = textOf(item, "LOCAL_PATH");
  if (std::string problem = unfilledProblem(item, config); !problem.empty()) return problem;
  if (std::string problem = localFolderProblem(config); !problem.empty()) return problem;

  if (config.transport != kTransportFs) {
    JsonHandle connection = member(item, "CONNECTION");
    if (!isObject(connection)) return "CONNECTION is missing or not an object";
    config.login = textOf(connection, "LOGIN");
    config.password = textOf(connection, "PASSWORD");
    if (std::string problem = readCounts(connection, config); !problem.empty()) return problem;
    if (std::string problem = readTls(connection, config); !problem.empty()) return problem;
    if (config.transport != kTransportFtp) return "the transport http is not served";
    if (std::string problem = readServerAddress(connection, config); !problem.empty()) return problem;
    if (std::string problem = probeProblem(config); !problem.empty()) return problem;
    JsonHandle sync = member(item, "SYNC");
    if (isObject(sync)) {
      config.syncRead = numberOf(sync, "READ");
      config.syncWrite = numberOf(sync, "WRITE");
    }
  }

  // The outcome of the naming file does not matter; an error raised while
  // testing for it does (it rejects the partition, caught by the caller).
  loadNamingRules(member(item, "NAMING"), config.naming);

  JsonHandle sections = member(item, "SECTIONS");
  if (isObject(sections)) {
    readStringList(sections, "PROJECT_IDS", config.projectIds);
    readStringList(sections, "FOLDER_NAMES", config.folderNames);
    readStringList(sections, "REGEX_FOLDER_NAMES", config.regexFolderNames);
  }
  JsonHandle display = member(item, "DISPLAY");
  if (isObject(display)) {
    config.partitionIcon = textOf(display, "PARTITION_ICON");
    config.sectionIcon = textOf(display, "SECTION_ICON");
  }
  return {};
}

// Reads one partition, catching every error; why it is left out, empty when
// it is accepted.
std::string partitionProblem(const JsonHandle& element, std::int32_t number, PartitionConfig& config) {
  try {
    return readPartitionOrThrow(element, number, config);
  } catch (const std::exception& error) {
    return std::string("reading it failed: ") + error.what();
  } catch (...) {
    return "reading it failed";
  }
}

// The diagnostic line on standard error, and the record for the caller.
void reportLeftOut(std::int32_t number, const std::u16string& name, const std::string& reason,
                   std::vector<LeftOutPartition>* leftOut) {
  const std::string line =
      "Partition " + std::to_string(number) + " " + quoted(name) + " is left out: " + reason + ".";
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  if (leftOut != nullptr) leftOut->push_back({number, platform::Utf8ToWide(line)});
}

// The line of a file that is not read as a whole; false.
bool reportNotRead(const std::u16string& path, const std::string& reason) {
  std::fprintf(stderr, "The configuration %s is not read: %s.\n", quoted(path).c_str(), reason.c_str());
  std::fflush(stderr);
  return false;
}

}  // namespace

std::u16string asciiLower(std::u16string text) {
  for (char16_t& c : text)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return text;
}

std::vector<std::string> DefaultNoDownloadPrograms() {
  return {"tracker-extract-3",        "tracker-miner-fs-3",      "baloo_file_extractor",
          "baloo_file",               "gdk-pixbuf-thumbnailer",  "totem-video-thumbnailer",
          "evince-thumbnailer",       "ffmpegthumbnailer",       "gnome-desktop-thumbnailer",
          "kioworker",                "kioslave5"};
}

bool ensureLocalFolder(const PartitionConfig& config) { return localFolderProblem(config).empty(); }

bool probeServer(const PartitionConfig& config) { return probe(config).error == ERROR_SUCCESS; }

bool applyTlsSettings(HINTERNET internet, const PartitionConfig& config) {
  if (config.tls != 1) return true;
  const FTP_TLS_OPTIONS options{TRUE, config.caFile.c_str(), config.fingerprint.c_str()};
  return FtpSetTlsOptionsW(internet, &options) != FALSE;
}

std::u16string resolveIconPath(const std::u16string& name) {
  if (name.empty()) return {};
  try {
    const std::u16string folder = settingsFolder();
    fs::path candidate = toFsPath(name);
    if (!candidate.is_absolute()) {
      if (folder.empty()) return {};
      candidate = toFsPath(folder) / "ICO" / candidate;
    }
    std::error_code ec;
    if (!fs::exists(candidate, ec) || ec) return {};
    return platform::FromLinuxPath(candidate.string());
  } catch (const std::exception&) {
    return {};
  }
}

bool readPartition(const JsonHandle& element, std::int32_t number, PartitionConfig& config) {
  return partitionProblem(element, number, config).empty();
}

bool loadConfiguration(const std::u16string& path, AppSettings& settings,
                       std::vector<LeftOutPartition>* leftOut) {
  try {
    if (path.empty()) return false;
    std::string error;
    JsonHandle root = parseFile(path, error);
    if (!root) {
      if (!platform::RegularFileReader(platform::ToLinuxPath(path)).is_open()) {
        return reportNotRead(path, "it cannot be read");
      }
      return reportNotRead(path, "it is not JSON: " + (error.empty() ? std::string("it ends early") : error));
    }
    if (!isObject(root)) return reportNotRead(path, "its outermost value is not an object");

    JsonHandle parameters = member(root, "PARAMETERS");
    if (!isObject(parameters)) return reportNotRead(path, "PARAMETERS is missing or not an object");
    settings.autorun = numberOf(parameters, "AUTORUN") != 0;
    settings.log = numberOf(parameters, "LOG") != 0;
    settings.trayIcon = numberOf(parameters, "TRAY_ICON") != 0;
    readTextList(parameters, "NO_DOWNLOAD_PROGRAMS", settings.noDownloadPrograms);

    JsonHandle partitions = member(root, "PARTITIONS");
    if (!isArray(partitions)) return reportNotRead(path, "PARTITIONS is missing or not an array");
    const std::size_t count = size(partitions);
    for (std::size_t i = 0; i < count; ++i) {
      PartitionConfig config;
      // Every element counts, accepted or not. Positions beyond int32 cannot
      // come from a file the reader accepts; they keep the largest number.
      const std::int32_t number = i < 0x7FFFFFFEu ? static_cast<std::int32_t>(i + 1) : 0x7FFFFFFF;
      std::string problem = partitionProblem(element(partitions, i), number, config);
      if (problem.empty()) {
        const auto [first, inserted] = settings.partitions.try_emplace(config.name, config);
        // The first of a name stays.
        if (!inserted) problem = "partition " + std::to_string(first->second.number) + " has the same NAME";
      }
      if (!problem.empty()) reportLeftOut(number, config.name, problem, leftOut);
    }
    return true;
  } catch (...) {
    return false;
  }
}

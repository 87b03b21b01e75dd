#include "config/config.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

#include "platform/win32/errors.h"
#include "platform/win32/module.h"
#include "platform/win32/strings.h"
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

// CONNECTION.PORT when it is a JSON number of a valid port, else 21.
std::int32_t portOf(const JsonHandle& connection) {
  JsonHandle port = member(connection, "PORT");
  if (!port || port->kind != JsonKind::Number) return kDefaultFtpPort;
  std::int32_t value = asInt(port);
  return value >= 1 && value <= 65535 ? value : kDefaultFtpPort;
}

// CONNECTION.MAX_CONNECTIONS when it is a JSON number from 1 to
// kMostMaxConnections, else the default.
std::int32_t maxConnectionsOf(const JsonHandle& connection) {
  JsonHandle count = member(connection, "MAX_CONNECTIONS");
  if (!count || count->kind != JsonKind::Number) return kDefaultMaxConnections;
  std::int32_t value = asInt(count);
  return value >= 1 && value <= kMostMaxConnections ? value : kDefaultMaxConnections;
}

// CONNECTION.REUSE_CONNECTIONS when it is the JSON number 0 or 1, else 1.
std::int32_t reuseConnectionsOf(const JsonHandle& connection) {
  JsonHandle reuse = member(connection, "REUSE_CONNECTIONS");
  if (!reuse || reuse->kind != JsonKind::Number) return 1;
  return asInt(reuse) == 0 ? 0 : 1;
}

// CONNECTION.LISTING_CONNECTIONS when it is a JSON number from 1 to
// kMostListingConnections, else the default.
std::int32_t listingConnectionsOf(const JsonHandle& connection) {
  JsonHandle count = member(connection, "LISTING_CONNECTIONS");
  if (!count || count->kind != JsonKind::Number) return kDefaultListingConnections;
  std::int32_t value = asInt(count);
  return value >= 1 && value <= kMostListingConnections ? value : kDefaultListingConnections;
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

// Why the local folder cannot serve; empty when it exists as a directory, or
// nothing was there and it was created with its missing parents.
std::string localFolderProblem(const PartitionConfig& config) {
  // An empty path can be neither found nor created.
  if (config.localPath.empty()) return "LOCAL_PATH is empty";
  const std::string shown = "LOCAL_PATH " + quoted(config.localPath);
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

// The Win32 error of an FTP login with the partition's settings, 0 when it
// succeeds. The connection is closed again.
DWORD probeError(const PartitionConfig& config) {
  if (config.port < 1 || config.port > 65535) return ERROR_INVALID_PARAMETER;
  HINTERNET internet = InternetOpenW(nullptr, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  if (internet == nullptr) return GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_GEN_FAILURE;
  // A stale error of an earlier call must not fail a login that succeeded.
  SetLastError(ERROR_SUCCESS);
  HINTERNET session = InternetConnectW(internet, config.url.c_str(), static_cast<INTERNET_PORT>(config.port),
                                       config.login.c_str(), config.password.c_str(), INTERNET_SERVICE_FTP,
                                       INTERNET_FLAG_PASSIVE, 0);
  DWORD error = GetLastError();
  if (session == nullptr && error == ERROR_SUCCESS) error = ERROR_GEN_FAILURE;
  if (session != nullptr) InternetCloseHandle(session);
  InternetCloseHandle(internet);
  return error;
}

// The reason a failed login gives; never the password.
std::string probeProblem(const PartitionConfig& config, DWORD error) {
  const std::string server =
      "the FTP server " + printable(config.url) + ":" + std::to_string(config.port);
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
  if (std::string problem = localFolderProblem(config); !problem.empty()) return problem;

  if (config.transport != kTransportFs) {
    JsonHandle connection = member(item, "CONNECTION");
    if (!isObject(connection)) return "CONNECTION is missing or not an object";
    config.url = textOf(connection, "URL");
    config.login = textOf(connection, "LOGIN");
    config.password = textOf(connection, "PASSWORD");
    config.encoding = numberOf(connection, "ENCODING");
    config.port = portOf(connection);
    config.maxConnections = maxConnectionsOf(connection);
    config.reuseConnections = reuseConnectionsOf(connection);
    config.listingConnections = listingConnectionsOf(connection);
    if (config.transport != kTransportFtp) return "the transport http is not served";
    if (const DWORD error = probeError(config); error != ERROR_SUCCESS) return probeProblem(config, error);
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

bool probeServer(const PartitionConfig& config) { return probeError(config) == ERROR_SUCCESS; }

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
    if (!isObject(root)) return false;

    JsonHandle parameters = member(root, "PARAMETERS");
    if (!isObject(parameters)) return false;
    settings.autorun = numberOf(parameters, "AUTORUN") != 0;
    settings.log = numberOf(parameters, "LOG") != 0;
    settings.trayIcon = numberOf(parameters, "TRAY_ICON") != 0;
    readTextList(parameters, "NO_DOWNLOAD_PROGRAMS", settings.noDownloadPrograms);

    JsonHandle partitions = member(root, "PARTITIONS");
    if (!isArray(partitions)) return false;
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

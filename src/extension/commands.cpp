// The commands: records to the running program, and pin / unpin.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

#include <QString>

#include "extension/extension.h"
#include "notifications/desktop_notice.h"
#include "platform/shell/command_socket.h"
#include "platform/storage/sync_root_registry.h"
#include "platform/win32/errors.h"
#include "platform/win32/files.h"
#include "platform/win32/module.h"
#include "platform/win32/strings.h"
#include "shellchannel/copy_data.h"
#include "shellchannel/shell_command.h"

namespace fs = std::filesystem;

namespace extension {
namespace {

constexpr int kExitServed = 0;
constexpr int kExitSomeFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoProgram = 3;

// What went wrong for the user, one line each (the notification's text).
class Failures {
 public:
  void add(const std::string& line) { lines_.push_back(line); }
  // A line about one item, named by its last element.
  void add(const std::string& item, const std::string& what) {
    std::string name = fs::path(item).filename().string();
    if (name.empty()) name = item;
    add(name + ": " + what);
  }
  bool empty() const { return lines_.empty(); }
  // The lines, the first kShown of them and how many more.
  std::string text() const {
    constexpr std::size_t kShown = 10;
    std::string text;
    for (std::size_t i = 0; i < lines_.size() && i < kShown; ++i) text += (i ? "\n" : "") + lines_[i];
    if (lines_.size() > kShown) text += "\n… и ещё " + std::to_string(lines_.size() - kShown);
    return text;
  }

 private:
  std::vector<std::string> lines_;
};

void TellFailures(const std::string& command, const Failures& failures) {
  if (failures.empty()) return;
  const QString title = QStringLiteral("Nimbrel: ") + QString::fromStdString(ActionLabel(command));
  TellUser(title, QString::fromStdString(failures.text()));
}

int Usage() {
  std::cerr << "usage: nimbrel-context-menu register | unregister | "
               "upload|send-file|send-folder|info|metadata|pin|unpin PATH... | send CODE PATH...\n";
  return kExitUsage;
}

// The path as the program's file functions take it. A name with a
// backslash cannot be handed over: the layer reads it as a separator and
// would act on another item.
std::optional<std::u16string> WidePath(const std::string& argument) {
  std::error_code ec;
  fs::path absolute = fs::absolute(argument, ec);
  if (ec) return std::nullopt;
  const std::string text = absolute.lexically_normal().string();
  std::u16string wide = platform::Utf8ToWide(text);
  if (text.find('\\') != std::string::npos || platform::WideToUtf8(wide) != text) {
    return std::nullopt;
  }
  // lexically_normal keeps a trailing separator of a folder argument.
  while (wide.size() > 1 && wide.back() == u'/') wide.pop_back();
  return wide;
}

// The path a local file's URI names ("file:///a%20b" is "/a b"); nothing
// for any other URI (another scheme or host, a query or fragment, a broken
// or NUL escape): such a name cannot be had intact.
std::optional<std::string> FileUriPath(const std::string& uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(uri[i])) != kScheme[i]) return std::nullopt;
  }
  const std::size_t pathStart = uri.find('/', kScheme.size());
  if (pathStart == std::string::npos) return std::nullopt;
  const std::string host = uri.substr(kScheme.size(), pathStart - kScheme.size());
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string path;
  for (std::size_t i = pathStart; i < uri.size(); ++i) {
    const char c = uri[i];
    if (c == '?' || c == '#') return std::nullopt;
    if (c != '%') {
      path += c;
      continue;
    }
    if (i + 2 >= uri.size() || !std::isxdigit(static_cast<unsigned char>(uri[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(uri[i + 2]))) {
      return std::nullopt;
    }
    const char byte = static_cast<char>(std::stoi(uri.substr(i + 1, 2), nullptr, 16));
    if (byte == '\0') return std::nullopt;
    path += byte;
    i += 2;
  }
  return path;
}

// The items a file manager handed over, as paths:
//   --uris URI...         local files' URIs (Nemo's %U)
//   --nautilus [NAME...]  a Nautilus script: the URIs of
//                         NAUTILUS_SCRIPT_SELECTED_URIS (one a line) when it
//                         is set, else the names (Nautilus expands "%" in
//                         them, so they are only a fallback)
//   NAME...               the paths themselves (%F, a command line)
// A URI that is no local file's is refused with a line on standard error and
// sets `refused`. Nothing when no item was named at all.
std::optional<std::vector<std::string>> SelectedPaths(const std::vector<std::string>& args, bool& refused,
                                                      Failures& failures) {
  std::vector<std::string> uris;
  if (!args.empty() && args[0] == "--uris") {
    uris.assign(args.begin() + 1, args.end());
  } else if (!args.empty() && args[0] == "--nautilus") {
    const char* selected = std::getenv("NAUTILUS_SCRIPT_SELECTED_URIS");
    if (selected == nullptr) {
      if (args.size() == 1) return std::nullopt;
      return std::vector<std::string>(args.begin() + 1, args.end());
    }
    std::istringstream lines(selected);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) uris.push_back(line);
    }
  } else {
    if (args.empty()) return std::nullopt;
    return args;
  }
  if (uris.empty()) return std::nullopt;
  std::vector<std::string> paths;
  for (const std::string& uri : uris) {
    if (std::optional<std::string> path = FileUriPath(uri)) {
      paths.push_back(*path);
    } else {
      std::cerr << "nimbrel-context-menu: " << uri << ": not a local file's URI; left alone\n";
      failures.add(uri + ": не локальный файл");
      refused = true;
    }
  }
  return paths;
}

// Sends one record per path; the code of each comes from `codeOf`.
template <typename CodeOf>
int Send(const std::vector<std::string>& paths, CodeOf codeOf, Failures& failures) {
  const std::string socket = platform::CommandSocketPath();
  int status = kExitServed;
  for (const std::string& argument : paths) {
    std::optional<std::u16string> path = WidePath(argument);
    if (!path) {
      std::cerr << "nimbrel-context-menu: " << argument << ": a name the program cannot address\n";
      failures.add(argument, "такое имя программа не может принять (например, с «\\»)");
      status = kExitSomeFailed;
      continue;
    }
    std::optional<std::uint32_t> reply =
        platform::SendCommandRecord(socket, EncodeCopyData(codeOf(*path), *path), -1);
    if (!reply) {
      const DWORD error = GetLastError();
      if (error == ERROR_ACCESS_DENIED) {
        std::cerr << "nimbrel-context-menu: " << socket
                  << " belongs to another user; nothing sent\n";
        failures.add("Nimbrel этого пользователя не запущен: ничего не сделано.");
      } else if (error == ERROR_BROKEN_PIPE) {
        std::cerr << "nimbrel-context-menu: the program refused the command\n";
        failures.add("Nimbrel не принял команду: ничего не сделано.");
      } else {
        std::cerr << "nimbrel-context-menu: Nimbrel is not running (" << socket << ", error "
                  << error << ")\n";
        failures.add("Nimbrel не запущен: ничего не сделано.");
      }
      return kExitNoProgram;
    }
    if (*reply == kReplyDone) continue;
    status = kExitSomeFailed;
    if (*reply == kReplyOutside) {
      std::cerr << "nimbrel-context-menu: " << argument << ": outside every partition folder\n";
      failures.add(argument, "вне папок разделов Nimbrel");
    } else if (*reply == kReplyFailed) {
      std::cerr << "nimbrel-context-menu: " << argument << ": not uploaded\n";
      failures.add(argument, "не отправлен на сервер");
    } else {
      std::cerr << "nimbrel-context-menu: " << argument << ": not found by the program\n";
      failures.add(argument, "не найден");
    }
  }
  return status;
}

// Whether a registered sync root (a started partition of this user) holds
// the item: nothing is written to items outside every partition.
bool InSyncRoot(const std::u16string& path) {
  return platform::storage::FindSyncRootContaining(platform::WideToUtf8(path)).has_value();
}

int SetPin(const std::vector<std::string>& paths, bool pinned, Failures& failures) {
  int status = kExitServed;
  for (const std::string& argument : paths) {
    std::optional<std::u16string> path = WidePath(argument);
    if (path && !InSyncRoot(*path)) {
      std::cerr << "nimbrel-context-menu: " << argument << ": outside every started partition; left alone\n";
      failures.add(argument, "вне папок запущенных разделов Nimbrel");
      status = kExitSomeFailed;
      continue;
    }
    DWORD attributes = path ? GetFileAttributesW(path->c_str()) : INVALID_FILE_ATTRIBUTES;
    if (path && attributes != INVALID_FILE_ATTRIBUTES) {
      attributes &= ~(FILE_ATTRIBUTE_PINNED | FILE_ATTRIBUTE_UNPINNED);
      attributes |= pinned ? FILE_ATTRIBUTE_PINNED : FILE_ATTRIBUTE_UNPINNED;
      if (SetFileAttributesW(path->c_str(), attributes)) continue;
    }
    const DWORD error = path ? GetLastError() : ERROR_INVALID_NAME;
    std::cerr << "nimbrel-context-menu: " << argument << ": cannot "
              << (pinned ? "pin" : "unpin") << " (error " << error << ")\n";
    failures.add(argument, !path ? "такое имя программа не может принять (например, с «\\»)"
                                 : "не удалось изменить (ошибка " + std::to_string(error) + ")");
    status = kExitSomeFailed;
  }
  return status;
}

fs::path ProgramPath() {
  WCHAR buffer[4096];
  DWORD length = GetModuleFileNameW(nullptr, buffer, 4096);
  if (length == 0 || length >= 4096) return {};
  return platform::WideToUtf8(std::u16string(buffer, length));
}

}  // namespace

int RunExtension(const std::vector<std::string>& args) {
  if (args.empty()) return Usage();
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "register" || command == "unregister") {
    if (!rest.empty()) return Usage();
    const fs::path dataHome = DataHome();
    if (dataHome.empty()) {
      std::cerr << "nimbrel-context-menu: neither XDG_DATA_HOME nor HOME is set\n";
      return kExitSomeFailed;
    }
    bool ok = command == "register" ? RegisterActions(dataHome, ProgramPath())
                                    : UnregisterActions(dataHome);
    return ok ? kExitServed : kExitSomeFailed;
  }
  static const std::map<std::string, std::uint64_t> fixed = {
      {"send-file", SendFile}, {"send-folder", SendFolder},
      {"info", ShowInfo},      {"metadata", ShowMetadata}};
  const auto it = fixed.find(command);
  if (command == "pin" || command == "unpin" || command == "upload" || it != fixed.end()) {
    bool refused = false;
    Failures failures;
    const std::optional<std::vector<std::string>> paths = SelectedPaths(rest, refused, failures);
    if (!paths) return Usage();
    int status = kExitServed;
    if (command == "pin" || command == "unpin") {
      status = SetPin(*paths, command == "pin", failures);
    } else if (it != fixed.end()) {
      status = Send(*paths, [code = it->second](const std::u16string&) { return code; }, failures);
    } else {
      status = Send(*paths, [](const std::u16string& path) -> std::uint64_t {
        DWORD attributes = GetFileAttributesW(path.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)
                   ? SendFolder
                   : SendFile;
      }, failures);
    }
    TellFailures(command, failures);
    return refused && status == kExitServed ? kExitSomeFailed : status;
  }
  if (command == "send") {
    if (rest.size() < 2) return Usage();
    std::uint64_t code = 0;
    try {
      std::size_t used = 0;
      code = std::stoull(rest[0], &used);
      if (used != rest[0].size()) return Usage();
    } catch (const std::exception&) {
      return Usage();
    }
    // Diagnostics: standard error only.
    Failures failures;
    return Send(std::vector<std::string>(rest.begin() + 1, rest.end()),
                [code](const std::u16string&) { return code; }, failures);
  }
  return Usage();
}

}  // namespace extension

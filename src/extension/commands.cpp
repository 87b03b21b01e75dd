// The commands: records to the running program, and pin / unpin.
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <system_error>

#include "extension/extension.h"
#include "platform/shell/command_socket.h"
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

// Sends one record per path; the code of each comes from `codeOf`.
template <typename CodeOf>
int Send(const std::vector<std::string>& paths, CodeOf codeOf) {
  if (paths.empty()) return Usage();
  const std::string socket = platform::CommandSocketPath();
  int status = kExitServed;
  for (const std::string& argument : paths) {
    std::optional<std::u16string> path = WidePath(argument);
    if (!path) {
      std::cerr << "nimbrel-context-menu: " << argument << ": a name the program cannot address\n";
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
      } else if (error == ERROR_BROKEN_PIPE) {
        std::cerr << "nimbrel-context-menu: the program refused the command\n";
      } else {
        std::cerr << "nimbrel-context-menu: Nimbrel is not running (" << socket << ", error "
                  << error << ")\n";
      }
      return kExitNoProgram;
    }
    if (*reply == 0) {
      std::cerr << "nimbrel-context-menu: " << argument << ": not found by the program\n";
      status = kExitSomeFailed;
    }
  }
  return status;
}

int SetPin(const std::vector<std::string>& paths, bool pinned) {
  if (paths.empty()) return Usage();
  int status = kExitServed;
  for (const std::string& argument : paths) {
    std::optional<std::u16string> path = WidePath(argument);
    DWORD attributes = path ? GetFileAttributesW(path->c_str()) : INVALID_FILE_ATTRIBUTES;
    if (path && attributes != INVALID_FILE_ATTRIBUTES) {
      attributes &= ~(FILE_ATTRIBUTE_PINNED | FILE_ATTRIBUTE_UNPINNED);
      attributes |= pinned ? FILE_ATTRIBUTE_PINNED : FILE_ATTRIBUTE_UNPINNED;
      if (SetFileAttributesW(path->c_str(), attributes)) continue;
    }
    std::cerr << "nimbrel-context-menu: " << argument << ": cannot "
              << (pinned ? "pin" : "unpin") << " (error " << (path ? GetLastError() : ERROR_INVALID_NAME)
              << ")\n";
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
  if (command == "pin" || command == "unpin") return SetPin(rest, command == "pin");
  static const std::map<std::string, std::uint64_t> fixed = {
      {"send-file", SendFile}, {"send-folder", SendFolder},
      {"info", ShowInfo},      {"metadata", ShowMetadata}};
  if (auto it = fixed.find(command); it != fixed.end()) {
    return Send(rest, [code = it->second](const std::u16string&) { return code; });
  }
  if (command == "upload") {
    return Send(rest, [](const std::u16string& path) -> std::uint64_t {
      DWORD attributes = GetFileAttributesW(path.c_str());
      return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)
                 ? SendFolder
                 : SendFile;
    });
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
    return Send(std::vector<std::string>(rest.begin() + 1, rest.end()),
                [code](const std::u16string&) { return code; });
  }
  return Usage();
}

}  // namespace extension

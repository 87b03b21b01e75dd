// Installing and removing the file managers' menu entries.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include "extension/extension.h"

namespace fs = std::filesystem;

namespace extension {

const char kInstalledMarker[] = "# Installed by nimbrel-context-menu; removed by its unregister.";

namespace {

struct Action {
  const char* id;       // file names and Dolphin's action key
  const char* command;  // the command line word
  const char* label;    // the menu text
  const char* icon;
};

constexpr Action kActions[] = {
    {"upload", "upload", "Отправить на сервер", "go-up"},
    {"info", "info", "Информация о файле", "dialog-information"},
    {"metadata", "metadata", "Метаданные", "document-properties"},
    {"pin", "pin", "Всегда сохранять на этом устройстве", "emblem-favorite"},
    {"unpin", "unpin", "Освободить место", "edit-clear"},
};

const fs::path kManifest = fs::path("nimbrel") / "extension-installed";
const fs::path kDolphinFile = fs::path("kio") / "servicemenus" / "nimbrel.desktop";

fs::path NautilusScript(const Action& action) {
  return fs::path("nautilus") / "scripts" / (std::string("Nimbrel - ") + action.label);
}

fs::path NemoAction(const Action& action) {
  return fs::path("nemo") / "actions" / (std::string("nimbrel-") + action.id + ".nemo_action");
}

// One argument of an Exec line in the desktop-entry syntax (Dolphin, Nemo):
// double quotes, with ", `, $ and \ escaped inside them, % doubled; then the
// key file's own escape of the backslash.
std::string ExecArgument(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// One shell word in single quotes.
std::string ShellWord(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted + "'";
}

// How Dolphin's Exec line starts the program. Dolphin looks for the program
// named first before it un-doubles the "%" in it, so a path with a "%" is
// started through env, which Dolphin finds and which gets the path as the
// desktop-entry rules give it. env would take a path with a "=" for a
// variable: such a path with a "%" cannot be started at all (nothing).
std::optional<std::string> DolphinCommand(const std::string& program) {
  if (program.find('%') == std::string::npos) return ExecArgument(program);
  if (program.find('=') != std::string::npos) return std::nullopt;
  return "env " + ExecArgument(program);
}

std::string DolphinMenu(const std::string& command) {
  std::ostringstream out;
  out << kInstalledMarker << "\n[Desktop Entry]\nType=Service\nMimeType=all/all;\n"
      << "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\nX-KDE-Submenu=Nimbrel\nActions=";
  for (const Action& action : kActions) out << "nimbrel_" << action.id << ";";
  out << "\n";
  for (const Action& action : kActions) {
    out << "\n[Desktop Action nimbrel_" << action.id << "]\nName=" << action.label
        << "\nIcon=" << action.icon << "\nExec=" << command << " " << action.command << " %F\n";
  }
  return out.str();
}

// Nautilus expands "%" in the names it passes as arguments; the exact names
// are in NAUTILUS_SCRIPT_SELECTED_URIS, which the program reads.
std::string NautilusScriptText(const std::string& program, const Action& action) {
  return "#!/bin/sh\n" + std::string(kInstalledMarker) + "\nexec " + ShellWord(program) + " " +
         action.command + " --nautilus \"$@\"\n";
}

std::string NemoActionText(const std::string& program, const Action& action) {
  std::ostringstream out;
  // URIs: Nemo changes a line break in a name that it passes as a path.
  // Nemo puts them into the command line, which it then splits into
  // arguments by the shell's quoting rules (no expansion): a URI keeps "'"
  // unescaped, which would open a quote that never closes, and the action
  // would not run at all. Quote=double puts each URI in double quotes, where
  // only "\"" and "\\" count, and a URI has both percent-escaped.
  out << kInstalledMarker << "\n[Nemo Action]\nName=" << action.label << "\nComment=Nimbrel: "
      << action.label << "\nExec=" << ExecArgument(program) << " " << action.command
      << " --uris %U\nQuote=double\nIcon-Name=" << action.icon << "\nSelection=notnone\nExtensions=any;\n";
  return out.str();
}

bool CarriesMarker(const fs::path& file) {
  std::error_code ec;
  // A link is never ours: register writes plain files only.
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return false;
  std::ifstream in(file);
  std::string line;
  for (int i = 0; i < 3 && std::getline(in, line); ++i) {
    if (line == kInstalledMarker) return true;
  }
  return false;
}

// The manifest: "dir <path>" for each folder register created, "file <path>"
// for each file it wrote; paths relative to the data home.
struct Manifest {
  std::set<fs::path> folders;
  std::set<fs::path> files;
};

Manifest ReadManifest(const fs::path& dataHome) {
  Manifest manifest;
  std::ifstream in(dataHome / kManifest);
  std::string line;
  while (std::getline(in, line)) {
    fs::path relative;
    if (line.rfind("dir ", 0) == 0) relative = line.substr(4);
    else if (line.rfind("file ", 0) == 0) relative = line.substr(5);
    else continue;
    // Only paths below the data home: the manifest is no list of things to
    // delete anywhere.
    if (relative.empty() || relative.is_absolute() ||
        std::find(relative.begin(), relative.end(), "..") != relative.end()) {
      continue;
    }
    (line[0] == 'd' ? manifest.folders : manifest.files).insert(relative);
  }
  return manifest;
}

// Creates the folders leading to dataHome / relative, recording the ones it
// made.
bool MakeFolders(const fs::path& dataHome, const fs::path& relative, Manifest& manifest) {
  fs::path current;
  for (const fs::path& part : relative) {
    current /= part;
    std::error_code ec;
    if (fs::is_directory(dataHome / current, ec)) continue;
    if (!fs::create_directory(dataHome / current, ec) || ec) return false;
    manifest.folders.insert(current);
  }
  return true;
}

// Writes one file through a temporary beside it, unless a file of that name
// is somebody else's.
bool Install(const fs::path& dataHome, const fs::path& relative, const std::string& text,
             fs::perms mode, Manifest& manifest) {
  const fs::path target = dataHome / relative;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec)) && !CarriesMarker(target)) {
    std::cerr << "nimbrel-context-menu: " << target.string()
              << " exists and is not ours; left alone\n";
    return true;
  }
  if (!MakeFolders(dataHome, relative.parent_path(), manifest)) {
    std::cerr << "nimbrel-context-menu: cannot create the folder of " << target.string() << "\n";
    return false;
  }
  const fs::path temporary = target.string() + ".nimbrel-new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      std::cerr << "nimbrel-context-menu: cannot write " << target.string() << "\n";
      fs::remove(temporary, ec);
      return false;
    }
  }
  fs::permissions(temporary, mode, ec);
  if (!ec) fs::rename(temporary, target, ec);
  if (ec) {
    std::cerr << "nimbrel-context-menu: cannot install " << target.string() << ": "
              << ec.message() << "\n";
    fs::remove(temporary, ec);
    return false;
  }
  manifest.files.insert(relative);
  return true;
}

}  // namespace

std::string ActionLabel(const std::string& command) {
  const std::string word = command == "send-file" || command == "send-folder" ? "upload" : command;
  for (const Action& action : kActions) {
    if (word == action.command) return action.label;
  }
  return {};
}

fs::path DataHome() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    return data;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return fs::path(home) / ".local" / "share";
  }
  return {};
}

std::vector<fs::path> ActionFiles() {
  std::vector<fs::path> files{kDolphinFile};
  for (const Action& action : kActions) files.push_back(NautilusScript(action));
  for (const Action& action : kActions) files.push_back(NemoAction(action));
  return files;
}

// Makes a missing data home and the folders leading to it, each private to
// the user, as the XDG base-directory rules ask. They are the user's
// standard folders, not ours: the manifest does not list them, and
// unregister leaves them.
static bool MakeDataHome(const fs::path& dataHome) {
  std::error_code ec;
  if (fs::is_directory(dataHome, ec)) return true;
  fs::path current;
  for (const fs::path& part : dataHome) {
    current /= part;
    if (fs::is_directory(current, ec)) continue;
    if (!fs::create_directory(current, ec) || ec) break;
    fs::permissions(current, fs::perms::owner_all, ec);
  }
  if (!fs::is_directory(dataHome, ec)) {
    std::cerr << "nimbrel-context-menu: cannot create " << dataHome.string() << "\n";
    return false;
  }
  return true;
}

bool RegisterActions(const fs::path& dataHome, const fs::path& program) {
  if (dataHome.empty() || !MakeDataHome(dataHome)) return false;
  Manifest manifest = ReadManifest(dataHome);
  const std::string exe = program.string();
  const auto executable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
  const auto plain = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                     fs::perms::others_read;
  bool ok = MakeFolders(dataHome, kManifest.parent_path(), manifest);
  // Dolphin runs only service menus that are marked executable.
  if (const std::optional<std::string> command = DolphinCommand(exe)) {
    ok = Install(dataHome, kDolphinFile, DolphinMenu(*command), executable, manifest) && ok;
  } else {
    std::cerr << "nimbrel-context-menu: Dolphin cannot start a program whose path holds both \"%\" and \"=\" ("
              << exe << "); its menu is not installed\n";
    ok = false;
  }
  for (const Action& action : kActions) {
    ok = Install(dataHome, NautilusScript(action), NautilusScriptText(exe, action), executable,
                 manifest) && ok;
    ok = Install(dataHome, NemoAction(action), NemoActionText(exe, action), plain, manifest) && ok;
  }
  std::ofstream out(dataHome / kManifest, std::ios::trunc);
  for (const fs::path& folder : manifest.folders) out << "dir " << folder.string() << "\n";
  for (const fs::path& file : manifest.files) out << "file " << file.string() << "\n";
  return static_cast<bool>(out.flush()) && ok;
}

bool UnregisterActions(const fs::path& dataHome) {
  if (dataHome.empty()) return false;
  Manifest manifest = ReadManifest(dataHome);
  std::set<fs::path> files(manifest.files);
  for (const fs::path& file : ActionFiles()) files.insert(file);
  bool ok = true;
  std::error_code ec;
  for (const fs::path& file : files) {
    if (!CarriesMarker(dataHome / file)) continue;
    if (!fs::remove(dataHome / file, ec) || ec) {
      std::cerr << "nimbrel-context-menu: cannot remove " << (dataHome / file).string() << "\n";
      ok = false;
    }
  }
  fs::remove(dataHome / kManifest, ec);
  // Deepest first, and only when empty: a folder that holds anything else
  // now is no longer only ours.
  for (auto it = manifest.folders.rbegin(); it != manifest.folders.rend(); ++it) {
    const fs::path folder = dataHome / *it;
    if (fs::is_directory(fs::symlink_status(folder, ec)) && fs::is_empty(folder, ec)) {
      fs::remove(folder, ec);
    }
  }
  return ok;
}

}  // namespace extension

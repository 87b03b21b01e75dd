/*
 * Decides where settings and logs live: beside the executable, or in XDG per-user folders when the
 * program runs from a system binary folder with no settings file beside it. BaseFolder resolves
 * the XDG variable or its $HOME fallback. SettingsFolder and LogFolder add the caller's name and
 * return empty when no absolute base exists.
 */
#include "platform/win32/user_folders.h"

#include <sys/stat.h>

#include <cstdlib>

namespace platform {

namespace {

// An XDG variable when it holds an absolute path, else $HOME + fallback.
std::string BaseFolder(const char* variable, const char* fallback) {
  // Relative or empty values are ignored; e.g. with XDG_CONFIG_HOME unset and HOME=/home/a, the
  // config base is /home/a/.config.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return value;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    return std::string(home) + fallback;
  return {};
}

std::string Joined(const std::string& folder, const std::string& name) {
  // Avoids a doubled slash; an empty folder yields the bare name.
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace

std::string UserConfigHome() { return BaseFolder("XDG_CONFIG_HOME", "/.config"); }

std::string UserStateHome() { return BaseFolder("XDG_STATE_HOME", "/.local/state"); }

bool IsSystemProgramFolder(const std::string& folder) {
  return folder == "/usr/bin" || folder == "/usr/local/bin";
}

bool UsesUserFolders(const std::string& executableFolder, const std::string& settingsFile) {
  if (!IsSystemProgramFolder(executableFolder)) return false;
  // Anything at the name (even what cannot be read) keeps the folder's rule.
  struct stat info{};
  // Nonzero from lstat means nothing is at the name, which switches to user folders.
  return ::lstat(Joined(executableFolder, settingsFile).c_str(), &info) != 0;
}

std::string SettingsFolder(const std::string& executableFolder, const std::string& settingsFile,
                           const std::string& name) {
  if (!UsesUserFolders(executableFolder, settingsFile)) return executableFolder;
  const std::string base = UserConfigHome();
  return base.empty() ? std::string() : Joined(base, name);
}

std::string LogFolder(const std::string& executableFolder, const std::string& settingsFile,
                      const std::string& name) {
  if (executableFolder.empty()) return {};
  if (!UsesUserFolders(executableFolder, settingsFile)) return Joined(executableFolder, "Log");
  const std::string base = UserStateHome();
  // For example, /usr/bin with no settings file and a state base of /x/state gives
  // /x/state/<name>/Log.
  return base.empty() ? std::string() : Joined(Joined(base, name), "Log");
}

}  // namespace platform

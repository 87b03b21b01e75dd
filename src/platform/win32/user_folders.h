// Where a program keeps its files: beside its executable, or, for a program
// installed in the system's program folder, in the user's own folders (the
// XDG base directories, where Windows has the user's application data).
//
// Thread-safety: thread-safe; the environment is read, never written, and
// the file system only asked.
#pragma once

#include <string>

namespace platform {

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config; empty
// when neither is usable. Relative values are ignored, as the XDG base
// directory rules ask.
std::string UserConfigHome();

// $XDG_STATE_HOME when it is an absolute path, else $HOME/.local/state;
// empty when neither is usable.
std::string UserStateHome();

// The folders the system's packages install programs into ("/usr/bin",
// "/usr/local/bin"); `folder` is compared as given, without a trailing "/".
bool IsSystemProgramFolder(const std::string& folder);

// A program whose executable lies in `executableFolder` keeps its settings
// (`settingsFile` and the folders beside it) and its logs in the user's
// folders: it is installed in a system program folder and no `settingsFile`
// lies beside it. Otherwise (a build tree, a folder of its own, or a system
// folder that holds the file) everything stays beside the executable.
bool UsesUserFolders(const std::string& executableFolder, const std::string& settingsFile);

// The folder of the settings: `executableFolder`, or
// UserConfigHome() + "/" + `name` when UsesUserFolders. Empty when the user
// folder cannot be named.
std::string SettingsFolder(const std::string& executableFolder, const std::string& settingsFile,
                           const std::string& name);

// The folder of the logs: `executableFolder` + "/Log", or
// UserStateHome() + "/" + `name` + "/Log" when UsesUserFolders. Empty when
// `executableFolder` is empty or the user folder cannot be named.
std::string LogFolder(const std::string& executableFolder, const std::string& settingsFile,
                      const std::string& name);

}  // namespace platform

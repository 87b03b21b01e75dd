// nimbrel-context-menu: the file-manager extension program, installed beside
// the `nimbrel` executable. It hands the file manager's commands to the
// running program over its command socket, one copy-data record per path,
// and installs and removes the file managers' menu entries that call it.
//
// Command lines (the program runs it without a shell, argument by argument):
//
//   nimbrel-context-menu register      install the actions for this user
//   nimbrel-context-menu unregister    remove exactly what register installed
//   nimbrel-context-menu upload PATH...      send a file (code 1) or a
//                                            folder (code 2), by its kind
//   nimbrel-context-menu send-file PATH...   code 1
//   nimbrel-context-menu send-folder PATH... code 2
//   nimbrel-context-menu info PATH...        code 3 (file information dialog)
//   nimbrel-context-menu metadata PATH...    code 4 (metadata notice)
//   nimbrel-context-menu send CODE PATH...   any code (diagnostics)
//   nimbrel-context-menu pin PATH...         keep on this device
//   nimbrel-context-menu unpin PATH...       free up space
//
// In place of PATH... the commands upload to unpin take the forms that the
// installed actions use: "--uris URI..." (local files' URIs, Nemo's %U) and
// "--nautilus [PATH...]" (a Nautilus script: the URIs in
// NAUTILUS_SCRIPT_SELECTED_URIS, one a line, when it is set, else the
// PATHs). Both file managers change some names that they pass as paths
// ("%" sequences, line breaks); URIs carry every name intact. A URI that
// names no local file is refused, never taken for another file.
//
// Relative paths are taken from the current folder (file managers start
// scripts in the folder shown). pin and unpin set FILE_ATTRIBUTE_PINNED or
// FILE_ATTRIBUTE_UNPINNED on the item and clear the other: Linux file
// managers have no such commands, and the running program sees the
// attribute change and downloads or frees the item itself.
//
// The program is found at platform::CommandSocketPath() (the user's runtime
// folder); a reply is accepted only from a listener running as the same
// user or root. Each record is answered only once the program has run the
// command, so info waits until the dialog is closed.
//
// Exit status: 0 when every path was served (reply 1, attribute set);
// 1 when some path did not exist for the program (reply 0), lay outside
// every partition folder (reply 2; pin and unpin: outside every registered
// sync root, and then nothing is written to it), was left not in sync by
// its upload (reply 3), could not be addressed or pinned or was a refused
// URI; 2 for a wrong command line; 3 when the program is not running,
// refused the record or is no program of this user.
//
// The file-manager commands (upload to unpin) also tell the user of every
// failure, beside the line on standard error: one desktop notification
// titled after the action, one line per failure; where no notification
// service answers, a message box (when a display is named); else nothing
// more.
//
// register writes, under $XDG_DATA_HOME (or ~/.local/share; a missing one is
// made, private to the user, and left in place by unregister):
//   kio/servicemenus/nimbrel.desktop           Dolphin (one submenu)
//   nautilus/scripts/Nimbrel - <action>        Nautilus scripts
//   nemo/actions/nimbrel-<action>.nemo_action  Nemo actions
//   nimbrel/extension-installed                what it installed
// for the actions upload, info, metadata, pin and unpin. Dolphin cannot
// start a program whose path holds both "%" and "=": from there it gets no
// menu, and register says so and ends with status 1. Every file carries
// a marker line. A file of the same name without the marker is somebody
// else's and is left alone (and not recorded). unregister removes the files
// that carry the marker, then the folders register created, when empty.
//
// Thread-safety: the functions are meant for the program's single thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace extension {

// The line every installed file carries.
extern const char kInstalledMarker[];

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share;
// empty when neither is known.
std::filesystem::path DataHome();

// The files register installs under dataHome (relative paths).
std::vector<std::filesystem::path> ActionFiles();

// Installs the actions calling `program`; lines about files left alone go
// to standard error. False when a file could not be written.
bool RegisterActions(const std::filesystem::path& dataHome, const std::filesystem::path& program);

// Removes what RegisterActions installed. False when a file of ours could not
// be removed.
bool UnregisterActions(const std::filesystem::path& dataHome);

// The menu text of an action's command word ("upload", "send-file", ...);
// empty for other words.
std::string ActionLabel(const std::string& command);

// The whole program; args without the program name.
int RunExtension(const std::vector<std::string>& args);

}  // namespace extension

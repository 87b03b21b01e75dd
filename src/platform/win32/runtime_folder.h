// The user's runtime folder: where the program keeps what belongs to one
// desktop session (the command socket), and what scopes the session's named
// objects (the single-instance name).
//
// Thread-safety: thread-safe; the environment is read, never written.
#pragma once

#include <string>

namespace platform {

// The folder for the user's runtime files, created when missing: the
// $XDG_RUNTIME_DIR of the session, else /run/user/<uid>, else
// /tmp/nimbrel-<uid>. A folder is used only when it is an absolute path of a
// real folder (no symbolic link), owned by the user and closed to everybody
// else (no group or other permission bits), so no other user can put a
// socket of their own in our place or reach ours. Empty when none
// qualifies.
std::string UserRuntimeFolder();

}  // namespace platform

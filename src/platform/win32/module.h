// The running executable's path and the layer's own settings.
// Thread-safe; the overrides are meant to be set before other threads start.
#pragma once

#include <string>

#include "platform/win32/types.h"

using HMODULE = void*;

// Writes the executable's full path (from /proc/self/exe, widened from UTF-8)
// into the buffer. Returns the characters written without the terminator; when
// the buffer is too small the path is truncated to size - 1 characters, the
// result is size and the last error is ERROR_INSUFFICIENT_BUFFER, as Windows
// does. Only the null module (the executable) is supported.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);

namespace platform {

// Makes GetModuleFileNameW report this path instead of the real executable
// (tests place "nimbrel_cfg.json", "Naming" or "Log" beside a fake one).
// An empty path restores the real one.
void SetExecutablePathOverride(const std::u16string& path);

// The folder where the layer keeps its persistent state (sync-root
// registrations, search scope rules). Default: $NIMBREL_STATE_DIR when set
// (tests), else /var/lib/nimbrel for root and $XDG_STATE_HOME/nimbrel or
// ~/.local/state/nimbrel otherwise. Created on first use by its users.
std::string PlatformStateFolder();
void SetPlatformStateFolder(const std::string& folder);

}  // namespace platform

// Linux capabilities that the system's features need, asked about by name of
// the feature rather than by the kernel's constant, so callers outside the
// layer can tell the user what is missing.
//
// Capabilities are per thread on Linux: the queries read the calling
// thread's sets, DropCapability changes the calling thread and the threads it
// starts afterwards. All functions are thread-safe.
#pragma once

namespace platform {

enum class Capability {
  // CAP_SYS_ADMIN: fanotify pre-content events (on-demand download) and the
  // directory-entry events of a connected sync root.
  FileContentEvents,
  // CAP_DAC_READ_SEARCH: the backup privilege ("SeBackupPrivilege").
  Backup,
};

// Whether the calling thread has the capability in its permitted set (so it
// is held or can be enabled). False when the sets cannot be read.
bool HoldsCapability(Capability capability);

// The kernel's name of the capability, e.g. "CAP_SYS_ADMIN".
const char* CapabilityName(Capability capability);

// Removes the capability from the calling thread's effective, permitted and
// inheritable sets; it cannot come back in this thread. False when the kernel
// refuses.
bool DropCapability(Capability capability);

}  // namespace platform

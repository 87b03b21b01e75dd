// What the running kernel offers of the fanotify interface the service
// builds on, probed once at start, and which way a sync root's placeholders
// are held (per root: the file system has its say too).
//
//   feature                          since   without it
//   permission events (CONFIG_FANOTIFY_ACCESS_PERMISSIONS)
//                                    2.6.37  the service does not start
//   FAN_OPEN_EXEC_PERM               5.0     the service does not start
//   FAN_REPORT_DFID_NAME             5.9     the service does not start
//   FAN_RENAME                       5.17    the service does not start
//   FAN_PRE_ACCESS (pre-content)     6.14    open-permission events
//   FAN_DENY_ERRNO                   6.14    refusals read as EPERM
//
// Thread-safety: the functions keep no state.
#pragma once

#include <string>

namespace platform::filter {

// The way the placeholders of a sync root are held.
enum class EventMode {
  Auto,        // pre-content where the kernel and the file system allow it
  PreContent,  // FAN_PRE_ACCESS: each read or write waits for its range
  Open,        // FAN_OPEN_PERM and FAN_OPEN_EXEC_PERM: the open waits for the whole file
};

// "pre-content" or "open" (Auto reads "auto").
const char* EventModeName(EventMode mode);
// The mode a --events value names; false for an unknown one.
bool ParseEventMode(const std::string& text, EventMode& mode);

struct KernelFeatures {
  std::string release;           // uname's release, e.g. "6.1.0-58-amd64"
  bool permissionEvents = false;
  bool openExecPerm = false;
  bool dirEntryNames = false;    // FAN_REPORT_DFID_NAME
  bool renameEvents = false;     // FAN_RENAME
  bool preContent = false;       // FAN_PRE_ACCESS
  bool denyErrno = false;        // FAN_DENY_ERRNO answers
};

KernelFeatures ProbeKernel();

// "" when the service can run on this kernel; otherwise the sentence that
// names the release and the first missing feature, e.g. "Linux 5.15.0 lacks
// FAN_RENAME directory-entry events (Linux 5.17 and later)".
std::string MissingFeature(const KernelFeatures& features);

// Whether the file system holding folderFd takes pre-content marks: 0, or
// the errno of a trial mark (EOPNOTSUPP: the file system refuses them;
// EINVAL: the kernel has none).
int ProbePreContent(int folderFd);

// The file system type of a folder ("ext4", "tmpfs", ...) for messages.
std::string FileSystemName(int folderFd);

}  // namespace platform::filter

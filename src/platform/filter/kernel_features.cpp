#include "platform/filter/kernel_features.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fstream>

#include "platform/filter/fanotify_defs.h"

namespace platform::filter {

namespace {

// A group of its own for each trial, so that no trial mark stays behind.
class TrialGroup {
 public:
  TrialGroup(unsigned flags, unsigned eventFlags) : fd_(::fanotify_init(flags | FAN_CLOEXEC, eventFlags)) {}
  ~TrialGroup() {
    if (fd_ >= 0) ::close(fd_);
  }
  TrialGroup(const TrialGroup&) = delete;
  TrialGroup& operator=(const TrialGroup&) = delete;
  int get() const { return fd_; }
  // 0 or the errno of a mark of the folder (the probe's own or "/").
  int Mark(std::uint64_t mask, int folderFd = -1) const {
    const std::string path = folderFd >= 0 ? "/proc/self/fd/" + std::to_string(folderFd) : "/";
    return ::fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_ONLYDIR, mask, AT_FDCWD, path.c_str()) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

}  // namespace

const char* EventModeName(EventMode mode) {
  switch (mode) {
    case EventMode::PreContent: return "pre-content";
    case EventMode::Open: return "open";
    default: return "auto";
  }
}

bool ParseEventMode(const std::string& text, EventMode& mode) {
  if (text == "auto") mode = EventMode::Auto;
  else if (text == "pre-content") mode = EventMode::PreContent;
  else if (text == "open") mode = EventMode::Open;
  else return false;
  return true;
}

KernelFeatures ProbeKernel() {
  KernelFeatures features;
  utsname name{};
  if (::uname(&name) == 0) features.release = name.release;
  {
    TrialGroup group(FAN_CLASS_PRE_CONTENT, O_RDONLY);
    features.permissionEvents = group.get() >= 0;
    if (features.permissionEvents) {
      // EINVAL: a mask bit the kernel does not know. Any other refusal
      // (EOPNOTSUPP, EXDEV, ENODEV: the file system of "/" allows none, an
      // overlay say) still tells that the kernel has them.
      features.openExecPerm = group.Mark(FAN_OPEN_EXEC_PERM) != EINVAL;
      features.preContent = group.Mark(FAN_PRE_ACCESS | FAN_EVENT_ON_CHILD) != EINVAL;
      // An answer for an event that is not there: ENOENT once the kernel
      // knows the answer's form, EINVAL before it does.
      fanotify_response answer{};
      answer.fd = INT_MAX;
      answer.response = cf::DenyWithErrno(EIO);
      features.denyErrno = ::write(group.get(), &answer, sizeof answer) < 0 && errno == ENOENT;
    }
  }
  {
    TrialGroup group(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME, O_RDONLY);
    features.dirEntryNames = group.get() >= 0;
    if (features.dirEntryNames) features.renameEvents = group.Mark(FAN_RENAME) != EINVAL;
  }
  return features;
}

std::string MissingFeature(const KernelFeatures& f) {
  const char* missing = !f.permissionEvents ? "fanotify permission events (kernel option "
                                              "CONFIG_FANOTIFY_ACCESS_PERMISSIONS)"
                        : !f.openExecPerm   ? "FAN_OPEN_EXEC_PERM events (Linux 5.0 and later)"
                        : !f.dirEntryNames  ? "FAN_REPORT_DFID_NAME directory-entry events (Linux 5.9 and later)"
                        : !f.renameEvents   ? "FAN_RENAME directory-entry events (Linux 5.17 and later)"
                                            : nullptr;
  if (missing == nullptr) return {};
  return "Linux " + f.release + " lacks " + missing;
}

int ProbePreContent(int folderFd) {
  TrialGroup group(FAN_CLASS_PRE_CONTENT, O_RDWR | O_LARGEFILE);
  if (group.get() < 0) return errno;
  return group.Mark(FAN_PRE_ACCESS | FAN_EVENT_ON_CHILD, folderFd);
}

std::string FileSystemName(int folderFd) {
  // The type as /proc/self/mountinfo names it: the mount that holds the
  // folder's device.
  struct stat st{};
  if (::fstat(folderFd, &st) != 0) return "?";
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  const std::string device = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  while (std::getline(mounts, line)) {
    // id parent major:minor root mountpoint options ... - fstype source ...
    std::size_t start = line.find(' ', line.find(' ') + 1);
    if (start == std::string::npos || line.compare(start + 1, device.size() + 1, device + " ") != 0) continue;
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const std::size_t end = line.find(' ', dash + 3);
    return line.substr(dash + 3, end == std::string::npos ? std::string::npos : end - dash - 3);
  }
  return "?";
}

}  // namespace platform::filter

#include "platform/win32/runtime_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {
namespace {

// A private folder of the user: a real folder (not a link to one), owned by
// the user, with no permission bits for group or others.
bool IsPrivateFolder(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::string UserRuntimeFolder() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && IsPrivateFolder(xdg)) {
    return xdg;
  }
  const std::string uid = std::to_string(::geteuid());
  if (IsPrivateFolder("/run/user/" + uid)) return "/run/user/" + uid;
  // /tmp is shared: a folder of that name made by somebody else fails the
  // check below and is never used.
  const std::string fallback = "/tmp/nimbrel-" + uid;
  if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return IsPrivateFolder(fallback) ? fallback : std::string();
}

}  // namespace platform

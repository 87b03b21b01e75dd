/*
 * Answers GetModuleFileNameW and PlatformStateFolder, each from an override when one is set and
 * otherwise from the system: the target of /proc/self/exe for the executable, and environment
 * variables, the effective uid and HOME for the state folder. One mutex guards both overrides;
 * readers copy the value under the lock and do the slower lookups (readlink, getenv) outside it.
 */
#include "platform/win32/module.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/win32/errors.h"
#include "platform/win32/strings.h"

namespace {

std::mutex g_settingsMutex;
std::u16string g_exeOverride;
std::string g_stateFolder;

std::u16string RealExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink writes no terminator and returns the byte count, so the buffer is cut to n before it
  // is converted.
  if (n <= 0) return {};
  buf.resize(static_cast<std::size_t>(n));
  return platform::FromLinuxPath(buf);
}

}  // namespace

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  if (module != nullptr || (buffer == nullptr && size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string path;
  {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    path = g_exeOverride;
  }
  if (path.empty()) path = RealExecutablePath();
  if (path.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  // A null buffer passes the check above only with size 0, which ends here without writing
  // anything.
  if (size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Truncation example: a 10-character path with size 8 copies 7 characters, puts the terminator
  // at index 7 and returns 8.
  if (path.size() + 1 > size) {
    std::memcpy(buffer, path.data(), (size - 1) * sizeof(WCHAR));
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, path.data(), path.size() * sizeof(WCHAR));
  buffer[path.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(path.size());
}

namespace platform {

void SetExecutablePathOverride(const std::u16string& path) {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  g_exeOverride = path;
}

std::string PlatformStateFolder() {
  {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    if (!g_stateFolder.empty()) return g_stateFolder;
  }
  if (const char* env = std::getenv("NIMBREL_STATE_DIR"); env && *env) return env;
  if (geteuid() == 0) return "/var/lib/nimbrel";
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg)
    return std::string(xdg) + "/nimbrel";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.local/state/nimbrel";
}

void SetPlatformStateFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  g_stateFolder = folder;
}

}  // namespace platform

#include "config/config.h"

#include "platform/win32/module.h"

namespace {

// The system asks for its executable's path with a buffer of this many
// characters.
constexpr DWORD kModulePathChars = 500;

}  // namespace

std::u16string executableFolder() {
  WCHAR buffer[kModulePathChars] = {};
  DWORD length = GetModuleFileNameW(nullptr, buffer, kModulePathChars);
  if (length == 0 || length >= kModulePathChars) return {};
  std::u16string path(buffer, length);
  std::size_t last = path.find_last_of(u"\\/");
  if (last == std::u16string::npos) return {};
  std::u16string folder = path.substr(0, last);
  while (!folder.empty() && (folder.back() == u'/' || folder.back() == u'\\')) folder.pop_back();
  // An executable in "/" itself: keep the root rather than a relative "".
  if (folder.empty()) folder.push_back(u'/');
  return folder;
}

std::u16string configurationPath() {
  std::u16string folder = executableFolder();
  if (folder.empty()) return {};
  if (folder.back() != u'/') folder += u'/';
  return folder + u"nimbrel_cfg.json";
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "config/config.h"
#include "platform/win32/module.h"
#include "platform/win32/strings.h"
#include "platform/win32/user_folders.h"

namespace {

// The system asks for its executable's path with a buffer of this many
// characters.
constexpr DWORD kModulePathChars = 500;

constexpr char kSettingsFile[] = "nimbrel_cfg.json";
// The name of the program's folders among the user's folders.
constexpr char kUserFolderName[] = "nimbrel";

// One sample partition, left out (with its line) until LOCAL_PATH,
// CONNECTION.URL and CONNECTION.LOGIN are filled in.
constexpr char kExampleConfiguration[] =
    "{\n"
    "  \"PARAMETERS\": {\"AUTORUN\": 0, \"LOG\": 1, \"TRAY_ICON\": 1},\n"
    "  \"PARTITIONS\": [\n"
    "    {\n"
    "      \"NAME\": \"ftp\",\n"
    "      \"PROTOCOL\": {\"TRANSPORT\": \"ftp\", \"APPLIED\": \"folders\"},\n"
    "      \"LOCAL_PATH\": \"\",\n"
    "      \"CONNECTION\": {\n"
    "        \"URL\": \"\",\n"
    "        \"LOGIN\": \"\",\n"
    "        \"PASSWORD\": \"\",\n"
    "        \"ENCODING\": 65001,\n"
    "        \"TLS\": 0\n"
    "      }\n"
    "    }\n"
    "  ]\n"
    "}\n";

std::string executableFolderUtf8() { return platform::ToLinuxPath(executableFolder()); }

std::u16string wide(const std::string& path) {
  return path.empty() ? std::u16string() : platform::FromLinuxPath(path);
}

// mkdir -p with mode 0700 for the folders it makes.
bool makeFolders(const std::string& folder) {
  for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  struct stat info{};
  return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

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

bool usesUserFolders() {
  const std::string folder = executableFolderUtf8();
  return !folder.empty() && platform::UsesUserFolders(folder, kSettingsFile);
}

std::u16string settingsFolder() {
  const std::string folder = executableFolderUtf8();
  if (folder.empty()) return {};
  return wide(platform::SettingsFolder(folder, kSettingsFile, kUserFolderName));
}

std::u16string logFolder() {
  const std::string folder = executableFolderUtf8();
  if (folder.empty()) return {};
  return wide(platform::LogFolder(folder, kSettingsFile, kUserFolderName));
}

std::u16string configurationPath() {
  std::u16string folder = settingsFolder();
  if (folder.empty()) return {};
  if (folder.back() != u'/') folder += u'/';
  return folder + u"nimbrel_cfg.json";
}

bool writeExampleConfiguration(const std::u16string& path) {
  if (path.empty()) return false;
  const std::string file = platform::ToLinuxPath(path);
  const std::size_t slash = file.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  const std::string folder = file.substr(0, slash);
  if (!makeFolders(folder)) return false;
  // O_EXCL: a file that appeared meanwhile, or a link at the name, is kept.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string text = kExampleConfiguration;
  const bool written = ::fchmod(fd, 0600) == 0 &&
                       ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ::unlink(file.c_str());
    return false;
  }
  // Where naming files and icons go; their absence is no failure.
  ::mkdir((folder + "/Naming").c_str(), 0700);
  ::mkdir((folder + "/ICO").c_str(), 0700);
  return true;
}

#include "platform/shell/folder_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/strings.h"

namespace {

constexpr const char* kFileName = ".directory";
constexpr const char* kGroup = "[Desktop Entry]";
constexpr std::size_t kMaxFileSize = 1 << 20;  // a larger file is not ours to rewrite

HRESULT FromErrno(int err) { return HRESULT_FROM_WIN32(platform::Win32ErrorFromErrno(err)); }

std::string Trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Desktop-entry string escapes: a value is one line.
std::string Escape(const std::string& value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Unescape(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 's': out += ' '; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += value[i];
    }
  }
  return out;
}

std::vector<std::string> SplitLines(const std::string& content) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    lines.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool IsGroupLine(const std::string& line) {
  std::string t = Trim(line);
  return t.size() >= 2 && t.front() == '[' && t.back() == ']';
}

bool IsIconLine(const std::string& line) {
  std::size_t eq = line.find('=');
  return eq != std::string::npos && Trim(line.substr(0, eq)) == "Icon";
}

std::optional<std::string> ReadIcon(const std::string& content) {
  bool inGroup = false;
  for (const std::string& line : SplitLines(content)) {
    if (IsGroupLine(line)) {
      inGroup = Trim(line) == kGroup;
    } else if (inGroup && IsIconLine(line)) {
      return Unescape(Trim(line.substr(line.find('=') + 1)));
    }
  }
  return std::nullopt;
}

// The content with the group's Icon entry set to icon (or removed).
std::string WithIcon(const std::string& content, const std::optional<std::string>& icon) {
  std::vector<std::string> lines = SplitLines(content);
  std::vector<std::string> out;
  bool inGroup = false;
  bool sawGroup = false;
  bool written = false;
  for (const std::string& line : lines) {
    if (IsGroupLine(line)) {
      inGroup = Trim(line) == kGroup;
      out.push_back(line);
      if (inGroup && !sawGroup) {
        sawGroup = true;
        if (icon) {
          out.push_back("Icon=" + Escape(*icon));
          written = true;
        }
      }
      continue;
    }
    if (inGroup && IsIconLine(line)) continue;
    out.push_back(line);
  }
  if (icon && !written) {
    if (!out.empty() && !Trim(out.back()).empty()) out.push_back("");
    out.push_back(kGroup);
    out.push_back("Icon=" + Escape(*icon));
  }
  std::string result;
  for (const std::string& line : out) result += line + "\n";
  return result;
}

// Whether the content holds nothing but group headers and blank lines.
bool IsEmptyOfEntries(const std::string& content) {
  for (const std::string& line : SplitLines(content)) {
    std::string t = Trim(line);
    if (!t.empty() && !IsGroupLine(t)) return false;
  }
  return true;
}

// Reads the settings file; a missing one (or a link, which is not followed)
// reads as empty. Returns 0 or an errno value.
int ReadSettings(const std::string& path, std::string* content, bool* exists) {
  content->clear();
  *exists = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return (errno == ENOENT || errno == ELOOP) ? 0 : errno;
  struct stat st;
  int statErr = ::fstat(fd, &st) != 0 ? errno
                : !S_ISREG(st.st_mode) ? EINVAL
                : static_cast<std::size_t>(st.st_size) > kMaxFileSize ? EFBIG
                                                                      : 0;
  if (statErr) {
    ::close(fd);
    return statErr;
  }
  *exists = true;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && content->size() <= kMaxFileSize) content->append(buf, n);
  int err = n < 0 ? errno : 0;
  ::close(fd);
  return err;
}

int WriteAll(int fd, const std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Writes the settings file without ever renaming anything in the folder:
// the folder may be a connected sync root, where a rename is a user's
// rename that goes to the server (and a temporary file renamed over the
// settings file would be one). A new file is written unnamed (O_TMPFILE)
// and then linked in whole; an existing one is rewritten in place.
int WriteSettings(const std::string& folder, const struct stat& folderStat, const std::string& content,
                  bool exists) {
  const std::string target = folder + "/" + kFileName;
  // A symbolic link in the file's place is replaced, never written through.
  auto dropLink = [&target] {
    struct stat st {};
    return ::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(target.c_str()) == 0;
  };
  if (!exists) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
      int err = WriteAll(fd, content);
      if (!err && ::geteuid() == 0 && folderStat.st_uid != 0 &&
          ::fchown(fd, folderStat.st_uid, folderStat.st_gid) != 0)
        err = errno;
      // A descriptor of an unnamed file gets its name through /proc (a link
      // by AT_EMPTY_PATH would need CAP_DAC_READ_SEARCH).
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      auto link = [&] {
        return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
      };
      if (!err) err = link();
      if (err == EEXIST && dropLink()) err = link();
      ::close(fd);
      // A file that appeared meanwhile is rewritten below like any other.
      if (err != EEXIST) return err;
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return errno;
    } else {
      dropLink();
    }
  }
  // O_TMPFILE is missing on this file system, or the file is there.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno;
  struct stat st {};
  // A file with another name elsewhere (a hard link) is not rewritten
  // through this one.
  int err = ::fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) || st.st_nlink != 1 ? EINVAL : 0;
  if (!err) err = WriteAll(fd, content);
  if (!err && ::ftruncate(fd, static_cast<off_t>(content.size())) != 0) err = errno;
  if (!err && ::geteuid() == 0 && folderStat.st_uid != 0 && st.st_uid == 0 &&
      ::fchown(fd, folderStat.st_uid, folderStat.st_gid) != 0)
    err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  return err;
}

bool IsSystemIcon(const std::u16string& icon) {
  if (icon.empty()) return true;
  std::size_t slash = icon.find_last_of(u"\\/");
  std::u16string name = slash == std::u16string::npos ? icon : icon.substr(slash + 1);
  static const std::u16string kShell32 = u"shell32.dll";
  if (name.size() != kShell32.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char16_t c = name[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != kShell32[i]) return false;
  }
  return true;
}

}  // namespace

HRESULT SHGetSetFolderCustomSettings(LPSHFOLDERCUSTOMSETTINGS pfcs, PCWSTR pszPath, DWORD dwReadWrite) {
  if (pfcs == nullptr || pszPath == nullptr || pfcs->dwSize != sizeof(SHFOLDERCUSTOMSETTINGS) ||
      (dwReadWrite != FCS_READ && dwReadWrite != FCS_FORCEWRITE && dwReadWrite != FCS_WRITE))
    return E_INVALIDARG;
  const std::string folder = platform::ToLinuxPath(pszPath);
  struct stat folderStat;
  if (folder.empty() || ::stat(folder.c_str(), &folderStat) != 0)
    return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  if (!S_ISDIR(folderStat.st_mode)) return HRESULT_FROM_WIN32(ERROR_DIRECTORY);
  if (!(pfcs->dwMask & FCSM_ICONFILE)) return S_OK;

  const std::string file = folder + "/" + kFileName;
  std::string content;
  bool exists = false;
  if (int err = ReadSettings(file, &content, &exists)) return FromErrno(err);
  const std::optional<std::string> current = ReadIcon(content);

  if (dwReadWrite == FCS_READ) {
    std::u16string icon = platform::Utf8ToWide(current.value_or(""));
    if (pfcs->pszIconFile == nullptr || pfcs->cchIconFile < icon.size() + 1)
      return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(pfcs->pszIconFile, icon.c_str(), (icon.size() + 1) * sizeof(WCHAR));
    pfcs->iIconIndex = 0;
    return S_OK;
  }
  if (dwReadWrite == FCS_WRITE && current) return S_OK;

  std::u16string icon;
  if (pfcs->pszIconFile != nullptr) {
    icon = pfcs->pszIconFile;
    if (pfcs->cchIconFile != 0 && pfcs->cchIconFile < icon.size()) icon.resize(pfcs->cchIconFile);
  }
  std::optional<std::string> wanted;
  if (!IsSystemIcon(icon)) wanted = platform::ToLinuxPath(icon);
  if (wanted == current) return S_OK;

  const std::string updated = WithIcon(content, wanted);
  if (!wanted && IsEmptyOfEntries(updated)) {
    if (exists && ::unlink(file.c_str()) != 0 && errno != ENOENT) return FromErrno(errno);
    return S_OK;
  }
  if (int err = WriteSettings(folder, folderStat, updated, exists)) return FromErrno(err);
  return S_OK;
}

static_assert(sizeof(void*) != 8 || sizeof(SHFOLDERCUSTOMSETTINGS) == 104,
              "the record keeps the Windows x64 layout");

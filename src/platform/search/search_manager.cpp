/*
 * Provides the search manager calls: CoCreateInstance returns an ISearchManager, GetCatalog
 * returns a catalog manager only for SystemIndex, and GetCrawlScopeManager returns a scope
 * manager. AddDefaultScopeRule only validates a rule and buffers it in pending_. SaveAll merges
 * the buffered rules, under a flock, into the tab-separated scope-rules file in the platform state
 * folder, writing a temp file and renaming it into place. LoadScopeRules reads that file back and
 * skips any line it cannot parse.
 */
#include "platform/search/search_manager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <cstring>
#include <thread>

#include "platform/win32/errors.h"
#include "platform/win32/module.h"
#include "platform/win32/strings.h"

namespace {

// Reading gives up once more than 16 MiB have accumulated, and the file is then treated as
// unreadable.
constexpr std::size_t kMaxRulesBytes = 16u << 20;
constexpr int kLockAttempts = 500;  // 10 ms apart: 5 s

HRESULT FromErrno(int err) { return HRESULT_FROM_WIN32(platform::Win32ErrorFromErrno(err)); }

std::string SearchFolder() { return platform::PlatformStateFolder() + "/search"; }
std::string RulesFile() { return SearchFolder() + "/scope-rules"; }

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

bool MakeFolders(const std::string& path) {
  // Creates each prefix in turn: "/a/b" tries "/a" and then "/a/b". Starting the search at 1 skips
  // the root's leading slash.
  for (std::size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    std::string partial = path.substr(0, pos);
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) break;
  }
  struct stat st;
  // mkdir also reports EEXIST for an existing non-folder, so the final stat checks that the path
  // really is a folder.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<platform::search::ScopeRule> ParseLine(std::string_view line) {
  std::size_t tab1 = line.find('\t');
  // A line is an include flag, a tab, decimal follow flags, a tab and the URL; the first tab must
  // come right after a single '0' or '1'.
  if (tab1 != 1 || (line[0] != '0' && line[0] != '1')) return std::nullopt;
  std::size_t tab2 = line.find('\t', tab1 + 1);
  if (tab2 == std::string_view::npos) return std::nullopt;
  platform::search::ScopeRule rule;
  rule.include = line[0] == '1';
  const char* first = line.data() + tab1 + 1;
  const char* last = line.data() + tab2;
  // from_chars must consume the whole field between the tabs, so "12x" or an empty field is
  // rejected.
  auto [end, ec] = std::from_chars(first, last, rule.followFlags);
  if (ec != std::errc() || end != last || first == last) return std::nullopt;
  rule.url = std::string(line.substr(tab2 + 1));
  if (rule.url.empty()) return std::nullopt;
  return rule;
}

std::string FormatRule(const std::string& url, bool include, DWORD flags) {
  return std::string(include ? "1" : "0") + "\t" + std::to_string(flags) + "\t" + url;
}

// The file's lines; nullopt when it exists but cannot be read.
std::optional<std::vector<std::string>> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file means an empty rule set, not an error.
    if (errno == ENOENT) return lines;
    return std::nullopt;
  }
  std::string data;
  char buf[8192];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || data.size() > kMaxRulesBytes) {
      ok = false;
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  if (!ok) return std::nullopt;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t end = data.find('\n', pos);
    if (end == std::string::npos) end = data.size();
    // Empty lines, such as two newlines in a row, are dropped.
    if (end > pos) lines.push_back(data.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

}  // namespace

HRESULT ISearchCrawlScopeManager::AddDefaultScopeRule(LPCWSTR url, BOOL include, DWORD followFlags) {
  if (!url) return E_POINTER;
  std::u16string_view text(url, platform::WideLength(url));
  // Only FF_INDEXCOMPLEXURLS and FF_SUPPRESSINDEXING may be set.
  if (text.empty() || (followFlags & ~(FF_INDEXCOMPLEXURLS | FF_SUPPRESSINDEXING)) != 0)
    return E_INVALIDARG;
  // Refusing control characters, which include tab and newline, keeps the URL from breaking its
  // one-line, tab-separated record.
  for (char16_t c : text)
    if (c < 0x20 || c == 0x7F) return E_INVALIDARG;
  // The text before the first ':' must be a scheme: a letter, then letters, digits, '+', '-' or
  // '.'. So "c:x" passes, while "1x:y" and ":y" fail.
  std::size_t colon = text.find(u':');
  if (colon == std::u16string_view::npos || colon == 0) return E_INVALIDARG;
  for (std::size_t i = 0; i < colon; ++i) {
    char16_t c = text[i];
    bool alpha = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    if (!alpha && (i == 0 || !((c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.')))
      return E_INVALIDARG;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing is written here; the rule waits in pending_ until SaveAll.
  pending_.push_back({platform::WideToUtf8(text), include != FALSE, followFlags});
  return S_OK;
}

HRESULT ISearchCrawlScopeManager::SaveAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_.empty()) return S_OK;
  std::string folder = SearchFolder();
  if (!MakeFolders(folder)) return FromErrno(errno ? errno : ENOTDIR);

  // The .lock file serializes SaveAll between processes that share this folder.
  int lockFd = open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd < 0) return FromErrno(errno);
  HRESULT hr = HRESULT_FROM_WIN32(ERROR_BUSY);
  // The loop makes up to 500 non-blocking tries 10 ms apart, so a lock held for more than 5 s
  // gives ERROR_BUSY. Any error other than EWOULDBLOCK or EINTR ends the wait at once.
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    if (flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
      hr = S_OK;
      break;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      hr = FromErrno(errno);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (FAILED(hr)) {
    close(lockFd);
    return hr;
  }

  // The file is read only once the lock is held, so rules another process saved in the meantime
  // are kept.
  auto lines = ReadLines(RulesFile());
  if (!lines) {
    int err = errno ? errno : EIO;
    close(lockFd);
    return FromErrno(err);
  }
  // Each pending rule overwrites, in place, the first line with the same URL and blanks any later
  // duplicates. A new URL is appended at the end, so of two pending rules for one URL the later
  // one wins.
  for (const auto& rule : pending_) {
    std::string formatted = FormatRule(rule.url, rule.include, rule.followFlags);
    bool replaced = false;
    for (auto& line : *lines) {
      auto existing = ParseLine(line);
      if (!existing || existing->url != rule.url) continue;
      if (!replaced) line = formatted;
      else line.clear();  // a hand-edited file may hold the URL twice
      replaced = true;
    }
    if (!replaced) lines->push_back(formatted);
  }
  std::string data;
  // Lines blanked as duplicates are left out here.
  for (const auto& line : *lines)
    if (!line.empty()) data += line + "\n";

  // Because the temp file is fsynced and then renamed over the rules file, readers see either the
  // old file or the new one, whole. The pid keeps the temp names of different processes apart.
  std::string temp = RulesFile() + ".tmp." + std::to_string(getpid());
  hr = S_OK;
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) hr = FromErrno(errno);
  std::size_t written = 0;
  while (SUCCEEDED(hr) && written < data.size()) {
    ssize_t n = write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) hr = FromErrno(errno);
    else written += static_cast<std::size_t>(n);
  }
  if (fd >= 0) {
    if (SUCCEEDED(hr) && fsync(fd) != 0) hr = FromErrno(errno);
    if (close(fd) != 0 && SUCCEEDED(hr)) hr = FromErrno(errno);
  }
  if (SUCCEEDED(hr) && rename(temp.c_str(), RulesFile().c_str()) != 0) hr = FromErrno(errno);
  // On failure pending_ is kept, so a later SaveAll tries the same rules again.
  if (FAILED(hr)) unlink(temp.c_str());
  else pending_.clear();
  close(lockFd);
  return hr;
}

HRESULT ISearchCatalogManager::GetCrawlScopeManager(ISearchCrawlScopeManager** out) {
  if (!out) return E_POINTER;
  *out = new ISearchCrawlScopeManager();
  return S_OK;
}

HRESULT ISearchManager::GetCatalog(LPCWSTR catalog, ISearchCatalogManager** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!catalog) return E_POINTER;
  std::u16string_view name(catalog, platform::WideLength(catalog));
  static constexpr std::u16string_view kSystemIndex = u"SystemIndex";
  // The comparison folds ASCII case only, so "systemindex" matches, while every other character
  // must match exactly.
  bool same = name.size() == kSystemIndex.size();
  for (std::size_t i = 0; same && i < name.size(); ++i) {
    char16_t a = name[i], b = kSystemIndex[i];
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a + 32);
    if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b + 32);
    same = a == b;
  }
  if (!same) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  *out = new ISearchCatalogManager();
  return S_OK;
}

HRESULT CoCreateInstance(const GUID& clsid, void* outer, DWORD context, const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  // Either the in-process or the local-server context is accepted.
  if (!SameGuid(clsid, CLSID_CSearchManager) ||
      (context & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER)) == 0)
    return REGDB_E_CLASSNOTREG;
  if (!SameGuid(iid, IID_ISearchManager)) return E_NOINTERFACE;
  *out = new ISearchManager();
  return S_OK;
}

namespace platform::search {

// An unreadable file gives an empty list, just as a missing one does, and malformed lines are
// skipped.
std::vector<ScopeRule> LoadScopeRules() {
  std::vector<ScopeRule> rules;
  auto lines = ReadLines(RulesFile());
  if (!lines) return rules;
  for (const auto& line : *lines)
    if (auto rule = ParseLine(line)) rules.push_back(std::move(*rule));
  return rules;
}

}  // namespace platform::search

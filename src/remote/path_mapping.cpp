/*
 * Maps paths between a partition's local folder and its server. Local paths are made absolute,
 * folded of "." and "..", cut to the part below the configured folder and rooted with "/" for the
 * server. Server paths are joined below the local root and split into identity, name and parent.
 * Every run of "/" or "\" collapses to one character, and ToWireForm and DecodeListedName convert
 * names through UTF-8 when the partition encoding is CP_UTF8.
 */
#include "remote/path_mapping.h"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/win32/strings.h"

namespace {

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// The non-empty elements of a path split at "/" and "\".
std::vector<std::u16string_view> SplitElements(std::u16string_view path) {
  std::vector<std::u16string_view> elements;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && IsSeparator(path[i])) ++i;
    std::size_t start = i;
    while (i < path.size() && !IsSeparator(path[i])) ++i;
    // Empty elements from leading, trailing or repeated separators are skipped: "\a//b/" gives a
    // and b.
    if (i > start) elements.push_back(path.substr(start, i - start));
  }
  return elements;
}

std::u16string JoinElements(const std::vector<std::u16string_view>& elements, std::size_t from,
                            bool leadingSeparator) {
  std::u16string out;
  for (std::size_t k = from; k < elements.size(); ++k) {
    // A separator goes before every element but the first, and before the first too when
    // leadingSeparator is set: [a, b] gives "/a/b" or "a/b".
    if (k > from || leadingSeparator) out.push_back(u'/');
    out.append(elements[k]);
  }
  return out;
}

std::u16string CurrentDirectory() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  // A process whose current directory cannot be read resolves relative paths
  // against the root, which lies outside every partition folder but "/".
  if (ec) return u"/";
  return platform::FromLinuxPath(cwd.string());
}

}  // namespace

// Runs of "/" and "\" become one replacement: "a//b\\c" with '/' gives "a/b/c".
std::u16string CollapseSeparators(std::u16string text, char16_t replacement) {
  std::u16string out;
  out.reserve(text.size());
  bool inRun = false;
  for (char16_t c : text) {
    if (IsSeparator(c)) {
      if (!inRun) out.push_back(replacement);
      inRun = true;
    } else {
      out.push_back(c);
      inRun = false;
    }
  }
  return out;
}

std::u16string NormalizeServerDir(std::u16string text) {
  if (text.empty()) return text;
  std::u16string out = CollapseSeparators(std::move(text), u'/');
  if (out.back() != u'/') out.push_back(u'/');
  return out;
}

std::u16string NormalizeServerFile(std::u16string text) {
  if (text.empty()) return text;
  std::u16string out = CollapseSeparators(std::move(text), u'/');
  if (out.front() != u'/') out.insert(out.begin(), u'/');
  return out;
}

std::u16string RootedServerPath(std::u16string text) {
  std::u16string out = CollapseSeparators(std::move(text), u'/');
  // Empty text becomes "/", the server root.
  if (out.empty() || out.front() != u'/') out.insert(out.begin(), u'/');
  return out;
}

std::u16string FullLocalPath(std::u16string path) {
  // With current directory "/home/u", "../x" becomes "/home/u/../x", which folds to "/home/x"; a
  // ".." at the root is dropped, so "/.." gives "/".
  std::u16string absolute =
      (!path.empty() && IsSeparator(path.front())) ? std::move(path)
                                                    : CurrentDirectory() + u"/" + path;
  std::vector<std::u16string_view> folded;
  for (std::u16string_view element : SplitElements(absolute)) {
    if (element == u".") continue;
    if (element == u"..") {
      if (!folded.empty()) folded.pop_back();
      continue;
    }
    folded.push_back(element);
  }
  std::u16string out = JoinElements(folded, 0, true);
  return out.empty() ? u"/" : out;
}

std::u16string RelativeLocalPath(std::u16string localPath, std::u16string configLocalPath) {
  const std::u16string fullLocal = FullLocalPath(std::move(localPath));
  const std::u16string fullConfig = FullLocalPath(std::move(configLocalPath));
  const std::vector<std::u16string_view> local = SplitElements(fullLocal);
  const std::vector<std::u16string_view> config = SplitElements(fullConfig);

  std::size_t common = 0;
  while (common < local.size() && common < config.size() && local[common] == config[common])
    ++common;
  // Every element of the partition folder must be matched: anything else
  // would need ".." steps and names a place outside the partition.
  if (common < config.size()) return JoinElements(local, 0, true);
  return JoinElements(local, common, false);
}

std::u16string ToServerPath(std::u16string localPath, std::u16string configLocalPath) {
  return RootedServerPath(RelativeLocalPath(std::move(localPath), std::move(configLocalPath)));
}

std::u16string ToWireForm(std::u16string serverPath, std::int32_t encoding) {
  if (encoding != static_cast<std::int32_t>(CP_UTF8)) return serverPath;
  // Encodes the path as UTF-8 and reads those bytes back in the ANSI code page, so each byte
  // becomes one character of that page; other encodings pass unchanged.
  return platform::ToWide(platform::WideToUtf8(serverPath), CP_ACP);
}

unsigned int FileSystemCodePage() { return AreFileApisANSI() ? CP_ACP : CP_OEMCP; }

std::u16string DecodeListedName(std::u16string listedName, std::int32_t encoding) {
  // Turns the listed name back into bytes in the code page the file APIs use, ANSI or OEM, then
  // decodes those bytes as UTF-8 or ANSI according to the partition encoding.
  const std::string bytes = platform::FromWide(listedName, FileSystemCodePage());
  const UINT decodePage = encoding == static_cast<std::int32_t>(CP_UTF8) ? CP_UTF8 : CP_ACP;
  return CollapseSeparators(platform::ToWide(bytes, decodePage), u'/');
}

std::u16string LocalRoot(std::u16string configLocalPath) {
  return CollapseSeparators(NormalizeServerDir(std::move(configLocalPath)), u'/');
}

LocalNames ToLocalPath(std::u16string serverPath, std::u16string configLocalPath) {
  LocalNames names;
  const bool rooted = !serverPath.empty() && IsSeparator(serverPath[0]);
  const std::u16string relative = rooted ? serverPath.substr(1) : std::move(serverPath);
  // With folder "/home/u/part" and server path "/a/b.txt", the root gets a trailing "/", so
  // localPath is "/home/u/part/a/b.txt", fileIdentity "a\b.txt", name "b.txt" and parent
  // "/home/u/part/a".
  names.fileIdentity = CollapseSeparators(relative, u'\\');
  names.localPath = CollapseSeparators(LocalRoot(std::move(configLocalPath)) + relative, u'/');

  std::size_t cut = names.localPath.find_last_of(u"/\\");
  if (cut == std::u16string::npos) {
    // A path with no separator, such as an empty folder with "/x", gives "x" as name and leaves
    // parentDirectory unset by this function.
    names.name = names.localPath;
    return names;
  }
  names.name = names.localPath.substr(cut + 1);
  std::size_t end = cut;
  while (end > 0 && IsSeparator(names.localPath[end - 1])) --end;
  // The parent of an item directly below "/" is "/" itself, not empty text.
  names.parentDirectory = end == 0 && cut == 0 ? std::u16string(1, names.localPath[0])
                                               : names.localPath.substr(0, end);
  return names;
}

std::u16string PartitionDisplayName(std::u16string name) {
  std::string utf8 = platform::WideToUtf8(name);
  if (utf8.size() > kPartitionDisplayNameMaxBytes) {
    std::size_t cut = kPartitionDisplayNameMaxBytes;
    // Step back over continuation bytes so that no character is split.
    while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
    utf8.resize(cut);
  }
  return platform::Utf8ToWide(utf8);
}

/*
 * Stores item properties as extended attributes and reads them back. SetAsync captures the item's
 * path and list; on the pool, SetProperties checks that the item exists and lies in a registered
 * sync root. It then writes one escaped value/icon attribute per id and removes any prefixed
 * attribute whose id is no longer wanted or does not parse. Last, it writes or removes the comment
 * summary. ReadItemProperties works the other way: it decodes each prefixed attribute with
 * PropertyIdOf and Unescape and skips any that fail.
 */
#include "platform/storage/item_properties.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

#include "platform/storage/sync_root_registry.h"
#include "platform/win32/errors.h"
#include "platform/win32/item_state.h"
#include "platform/win32/strings.h"

namespace platform::storage {

namespace {

// After escaping, the stored text holds no raw line feed, so the first line feed in an attribute
// always separates the value from the icon; a line feed in the text becomes a backslash followed
// by n.
std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// The exact inverse of Escape. A trailing lone backslash, or a backslash before any character
// other than a backslash or n, yields nullopt, and readers then drop that attribute.
std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    if (text[i] == '\\') out += '\\';
    else if (text[i] == 'n') out += '\n';
    else return std::nullopt;
  }
  return out;
}

[[noreturn]] void ThrowErrno(int err, const std::string& what) {
  throw HResultError(HRESULT_FROM_WIN32(Win32ErrorFromErrno(err)), what);
}

// Names of the extended attributes of an item (links not followed).
std::vector<std::string> ListAttributes(const std::string& path) {
  std::vector<char> buf(1024);
  // The list can grow between the size query and the read. An ERANGE is therefore retried up to
  // four times, each time with the newly reported size plus 256 bytes of slack, before the call
  // gives up with ERANGE.
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t n = llistxattr(path.c_str(), buf.data(), buf.size());
    if (n >= 0) {
      std::vector<std::string> names;
      for (ssize_t pos = 0; pos < n;) {
        // The buffer holds a run of NUL-terminated names; each name's length plus its terminator
        // moves pos to the next one.
        std::string name(buf.data() + pos);
        pos += static_cast<ssize_t>(name.size()) + 1;
        names.push_back(std::move(name));
      }
      return names;
    }
    if (errno != ERANGE) ThrowErrno(errno, path);
    ssize_t needed = llistxattr(path.c_str(), nullptr, 0);
    if (needed < 0) ThrowErrno(errno, path);
    buf.resize(static_cast<std::size_t>(needed) + 256);
  }
  ThrowErrno(ERANGE, path);
}

std::optional<std::int32_t> PropertyIdOf(const std::string& attribute) {
  std::size_t prefix = std::strlen(kItemPropertyPrefix);
  if (attribute.compare(0, prefix, kItemPropertyPrefix) != 0) return std::nullopt;
  std::int32_t id = 0;
  const char* first = attribute.data() + prefix;
  const char* last = attribute.data() + attribute.size();
  // from_chars accepts a leading minus, so a suffix of -3 gives id -3; a suffix such as 12x, or an
  // empty suffix, is rejected.
  auto [end, ec] = std::from_chars(first, last, id);
  if (ec != std::errc() || end != last || first == last) return std::nullopt;
  return id;
}

void SetProperties(const std::string& path,
                   const std::vector<winrt::Windows::Storage::Provider::StorageProviderItemProperty>&
                       properties) {
  if (path.empty()) throw HResultError(E_INVALIDARG, "empty storage item");
  struct stat st;
  // lstat only proves that the item exists, without following links; a failure's errno is mapped
  // through Win32ErrorFromErrno into the HRESULT.
  if (lstat(path.c_str(), &st) != 0) ThrowErrno(errno, path);
  auto root = FindSyncRootContaining(path);
  if (!root) throw HResultError(HRESULT_FROM_WIN32(kErrorCloudFileNotUnderSyncRoot), path);

  // The map orders the ids for the summary, and a repeated id keeps its last entry because each
  // assignment overwrites the previous one.
  std::map<std::int32_t, std::pair<std::string, std::string>> wanted;  // ascending ids
  for (const auto& p : properties)
    wanted[p.Id()] = {WideToUtf8(p.Value()), WideToUtf8(p.IconResource())};

  std::map<std::int32_t, std::string> titles;
  // emplace keeps the first definition of an id if the root lists that id twice.
  for (const auto& def : root->propertyDefinitions) titles.emplace(def.id, def.displayName);

  std::string summary;
  for (const auto& [id, entry] : wanted) {
    std::string name = kItemPropertyPrefix + std::to_string(id);
    if (!state::SetAttr(path, name.c_str(), Escape(entry.first) + "\n" + Escape(entry.second)))
      ThrowErrno(errno, path);
    auto title = titles.find(id);
    if (!summary.empty()) summary += "; ";
    // With definitions {2: Status} and properties 5 = "3 MB" and 2 = "Synced", the summary is
    // "Status: Synced; 5: 3 MB".
    summary += (title != titles.end() ? title->second : std::to_string(id)) + ": " + entry.first;
  }
  // The listing is taken after the writes, so it includes the new attributes. Only prefixed names
  // with no parsable id, or with an id not in wanted, are removed.
  for (const auto& attribute : ListAttributes(path)) {
    auto id = PropertyIdOf(attribute);
    bool stale = attribute.rfind(kItemPropertyPrefix, 0) == 0 && (!id || !wanted.count(*id));
    if (stale && !state::RemoveAttr(path, attribute.c_str())) ThrowErrno(errno, path);
  }
  // An empty list writes no property attributes and removes the comment instead of storing an
  // empty one.
  bool ok = wanted.empty() ? state::RemoveAttr(path, kXdgComment)
                           : state::SetAttr(path, kXdgComment, summary);
  if (!ok) ThrowErrno(errno, path);
}

}  // namespace

std::vector<StoredItemProperty> ReadItemProperties(const std::string& linuxPath) {
  std::vector<StoredItemProperty> out;
  std::vector<std::string> names;
  try {
    // A missing or unlistable item reads as having no properties rather than raising.
    names = ListAttributes(linuxPath);
  } catch (const HResultError&) {
    return out;
  }
  for (const auto& name : names) {
    auto id = PropertyIdOf(name);
    if (!id) continue;
    auto raw = state::GetAttr(linuxPath, name.c_str());
    if (!raw) continue;
    // Escape leaves no raw line feed in either part, so the first line feed found is the split
    // point.
    std::size_t split = raw->find('\n');
    if (split == std::string::npos) continue;
    auto value = Unescape(std::string_view(*raw).substr(0, split));
    auto icon = Unescape(std::string_view(*raw).substr(split + 1));
    if (!value || !icon) continue;
    out.push_back({*id, std::move(*value), std::move(*icon)});
  }
  // Sorted by id because the listing order need not follow the ids.
  std::sort(out.begin(), out.end(),
            [](const StoredItemProperty& a, const StoredItemProperty& b) { return a.id < b.id; });
  return out;
}

}  // namespace platform::storage

namespace winrt::Windows::Storage::Provider {

Foundation::IAsyncAction StorageProviderItemProperties::SetAsync(
    const IStorageItem& item, const std::vector<StorageProviderItemProperty>& properties) {
  // The path and the list are copied into the task, so the caller's item and vector need not
  // outlive the operation.
  return platform::async::RunOnThreadPool(
      [path = item.LinuxPath(), properties] { platform::storage::SetProperties(path, properties); });
}

}  // namespace winrt::Windows::Storage::Provider

#include "naming/metadata.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "naming/decompose.h"
#include "platform/storage/item_properties.h"
#include "platform/storage/storage_item.h"
#include "platform/win32/files.h"
#include "platform/win32/strings.h"

namespace {

namespace fs = std::filesystem;
using winrt::Windows::Storage::StorageFile;
using winrt::Windows::Storage::Provider::StorageProviderItemProperties;
using winrt::Windows::Storage::Provider::StorageProviderItemProperty;

// Whether anything exists at path; an error other than absence ends the
// operation (it is thrown to the catch-all of ApplyItemProperties).
bool Present(const std::u16string& path) {
  std::error_code ec;
  const fs::path linuxPath(platform::ToLinuxPath(path));
  const bool exists = fs::exists(linuxPath, ec);
  if (ec) throw fs::filesystem_error("exists", linuxPath, ec);
  return exists;
}

std::u16string LastElement(const std::u16string& path) {
  const std::size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::u16string ResolveNamingIcon(const NamingRules& rules, const std::u16string& name) {
  const fs::path folder = fs::path(platform::ToLinuxPath(rules.filePath)).parent_path();
  return platform::FromLinuxPath((folder / platform::ToLinuxPath(name)).string());
}

void ApplyItemProperties(const std::u16string& path, const NamingRules& rules) {
  try {
    if (!rules.loaded) return;
    std::vector<StorageProviderItemProperty> properties;
    const DecompositionResult values = decomposeFileName(rules, LastElement(path));

    const std::u16string defaultIconPath = ResolveNamingIcon(rules, rules.defaultIcon);
    const std::u16string defaultIcon =
        Present(defaultIconPath) ? defaultIconPath : std::u16string(kFallbackNamingIcon);

    std::int32_t id = 0;
    for (const auto& [key, field] : rules.fields) {
      ++id;
      std::u16string text = u"-";
      std::u16string icon = defaultIcon;
      const auto found = values.find(field.display);
      if (found != values.end()) {
        text = found->second;
        const NamingValue value = findValueByLabel(field, found->second);
        if (value.found) {
          const std::u16string valueIcon = ResolveNamingIcon(rules, value.icon);
          if (Present(valueIcon)) icon = valueIcon;
        }
      }
      if (found == values.end() && !rules.showEmptyIcon) continue;
      StorageProviderItemProperty property;
      property.Id(id);
      property.Value(text);
      property.IconResource(icon);
      properties.push_back(std::move(property));
    }
    if (properties.empty()) return;

    // The file lookup and the property call run on the thread pool; this
    // thread waits, and an error raised there comes back here.
    platform::async::RunOnThreadPool([path, properties] {
      StorageFile file = StorageFile::GetFileFromPathAsync(path).get();
      StorageProviderItemProperties::SetAsync(file, properties).get();
    }).get();
  } catch (...) {
    // Every failure is silent: the caller goes on as if it had worked.
  }
}

void ApplyMetadataToPath(const std::u16string& path, const Tarnwell_Connection& connection) {
  try {
    const NamingRules& rules = connection.config.naming;
    // Without a naming convention there is nothing to apply: the item's
    // attributes need not be read (population calls this for every file).
    if (!rules.loaded) return;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
    ApplyItemProperties(path, rules);
  } catch (...) {
  }
}

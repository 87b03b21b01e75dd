// Naming files: where they are looked for and how they are read into
// NamingRules.
#include "naming/naming.h"

#include <filesystem>
#include <system_error>

#include "platform/win32/module.h"
#include "platform/win32/strings.h"
#include "platform/win32/user_folders.h"

namespace {

// Buffer size, in characters, for the executable's path.
constexpr DWORD kModulePathBuffer = 500;

// The node's text converted from UTF-8 to a wide string.
std::u16string TextOf(const JsonHandle& node) { return platform::Utf8ToWide(asText(node, {})); }

// Appends the texts of an array's elements, in order.
void AppendTexts(const JsonHandle& array, std::vector<std::u16string>& out) {
  for (std::size_t i = 0, n = size(array); i < n; ++i) out.push_back(TextOf(element(array, i)));
}

// The settings folder (the executable's, or the user's for an installed
// program: user_folders.h) joined with "Naming" and then with the NAMING
// text; an absolute NAMING text replaces everything before it.
std::filesystem::path NamingFilePath(const std::u16string& naming) {
  WCHAR buffer[kModulePathBuffer] = {};
  DWORD length = GetModuleFileNameW(nullptr, buffer, kModulePathBuffer);
  // When the path fills the buffer, the returned length may equal the buffer size. It is clamped
  // to 499, so the copy never reads past the buffer.
  std::u16string exe(buffer, length < kModulePathBuffer ? length : kModulePathBuffer - 1);
  const std::string exeFolder = std::filesystem::path(platform::ToLinuxPath(exe)).parent_path().string();
  const std::filesystem::path folder = platform::SettingsFolder(exeFolder, "nimbrel_cfg.json", "nimbrel");
  if (folder.empty()) return {};
  return folder / "Naming" / platform::ToLinuxPath(naming);
}

}  // namespace

bool loadNamingRules(const JsonHandle& namingMember, NamingRules& rules) {
  if (!namingMember || namingMember->kind != JsonKind::String) return false;
  std::filesystem::path path = NamingFilePath(platform::Utf8ToWide(namingMember->text));
  // filePath is stored before the existence test, so a caller still sees which file was looked for
  // when the load fails.
  rules.filePath = platform::FromLinuxPath(path.native());

  std::error_code ec;
  bool exists = std::filesystem::exists(path, ec);
  if (ec) throw std::filesystem::filesystem_error("exists", path, ec);
  if (!exists) return false;

  std::string error;
  // The parse error text is not examined. A failed parse is caught by the isObject(root) check
  // below.
  JsonHandle root = parseFile(rules.filePath, error);
  JsonHandle delims = member(root, "DELIMS");
  JsonHandle metadata = member(root, "METADATA");
  JsonHandle defaultIcon = member(root, "DEFAULT_ICON");
  JsonHandle showEmptyIcon = member(root, "SHOW_EMPTY_ICON");
  JsonHandle display = member(root, "DISPLAY");
  // Every top-level member is checked before anything is stored, and SHOW_EMPTY_ICON must be a
  // number.
  if (!isObject(root) || !isObject(delims) || !isObject(metadata) || !defaultIcon ||
      defaultIcon->kind != JsonKind::String || !showEmptyIcon ||
      showEmptyIcon->kind != JsonKind::Number || !isArray(display))
    return false;

  rules.defaultIcon = TextOf(defaultIcon);
  // Any positive number turns the setting on. For example, 1 gives true, while 0 or -1 give false.
  rules.showEmptyIcon = asInt(showEmptyIcon) > 0;

  JsonHandle fieldDelims = member(delims, "FIELD_DELIMS");
  JsonHandle groupDelims = member(delims, "GROUP_DELIMS");
  JsonHandle fieldZones = member(delims, "FIELD_ZONES");
  // If this check fails, defaultIcon and showEmptyIcon have already been stored in rules.
  if (!isArray(fieldDelims) || !isArray(groupDelims) || !isArray(fieldZones)) return false;
  // Texts are appended to whatever the vectors already hold.
  AppendTexts(fieldDelims, rules.fieldDelims);
  AppendTexts(groupDelims, rules.groupDelims);
  AppendTexts(fieldZones, rules.fieldZones);

  for (const auto& [name, node] : metadata->children) {
    MetadataField field;
    std::u16string key = platform::Utf8ToWide(name);
    // One bad field ends the load. Fields read before it stay in rules.fields, while loaded stays
    // false.
    if (!readMetadataField(key, node, field)) return false;
    rules.fields.try_emplace(std::move(key), std::move(field));
  }

  // DISPLAY names pair with fields in the map's sorted key order, not file order. With fields "b"
  // and "a" and DISPLAY ["X","Y"], "a" gets X and "b" gets Y. Extra names are ignored, and fields
  // beyond the list keep their key as display.
  auto field = rules.fields.begin();
  for (std::size_t i = 0, n = size(display); i < n && field != rules.fields.end(); ++i, ++field)
    field->second.display = TextOf(element(display, i));

  rules.loaded = true;
  return true;
}

bool readMetadataField(const std::u16string& name, const JsonHandle& node, MetadataField& field) {
  field.key = name;
  // display defaults to the key and is replaced only by a DISPLAY entry.
  field.display = name;
  if (!isObject(node)) return false;
  field.desc = TextOf(member(node, "DESC"));
  field.groupNum = asInt(member(node, "GROUP_NUM"));
  field.fieldNum = asInt(member(node, "FIELD_NUM"));
  field.zoneType = asInt(member(node, "ZONE_TYPE"));
  field.zoneNum = asInt(member(node, "ZONE_NUM"));
  // VALUES may be an array or an object (whose member names are ignored); a
  // scalar has no children and adds nothing.
  if (JsonHandle values = member(node, "VALUES")) {
    for (const auto& child : values->children) {
      NamingValue value;
      if (!readNamingValue(child.second, value)) return false;
      // The code is copied because value is moved in the same call.
      std::u16string code = value.code;
      field.values.try_emplace(std::move(code), std::move(value));
    }
  }
  return true;
}

bool readNamingValue(const JsonHandle& node, NamingValue& value) {
  if (!isArray(node) || size(node) != 3) return false;
  value.code = TextOf(element(node, 0));
  value.label = TextOf(element(node, 1));
  value.icon = TextOf(element(node, 2));
  // found distinguishes a real entry from the default-constructed one that a lookup miss returns.
  value.found = true;
  return true;
}

NamingValue findValueByCode(const MetadataField& field, const std::u16string& code) {
  auto it = field.values.find(code);
  // Returns a copy, so the caller cannot change the rules.
  return it == field.values.end() ? NamingValue{} : it->second;
}

NamingValue findValueByLabel(const MetadataField& field, const std::u16string& label) {
  // Linear search in code order. When several values share a label, the one with the smallest code
  // wins.
  for (const auto& [code, value] : field.values)
    if (value.label == label) return value;
  return {};
}

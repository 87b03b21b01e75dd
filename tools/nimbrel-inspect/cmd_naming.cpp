// nimbrel-inspect naming FILE: the rules read from one naming file. FILE is
// taken as a partition's NAMING text: a relative name is looked for in the
// "Naming" folder beside this executable, an absolute path is used as it is.
//
// Output, one "name = value" line each, texts as UTF-8 without escaping:
//   loaded = true|false
//   showEmptyIcon = true|false
//   defaultIcon = <text>
//   fieldDelims = [<d1>, <d2>]          (also groupDelims, fieldZones)
//   filePath = <path>
// then for each metadata field in key order:
//   field.<key>.key = <key>
//   field.<key>.display = <text>
//   field.<key>.desc = <text>
//   field.<key>.groupNum = <int>        (also fieldNum, zoneType, zoneNum)
//   field.<key>.value.<code> = <label> | <icon>     (one per value, code order)
// A file that was found but rejected prints with loaded = false (exit 0). A
// file that does not exist or cannot be read, or an error while testing for
// it, exits 1 with one line on standard error.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "command.h"
#include "naming/naming.h"
#include "platform/win32/strings.h"

namespace {

void Line(const std::string& name, const std::u16string& value) {
  std::string text = name + " = " + platform::WideToUtf8(value) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void Line(const std::string& name, const std::string& value) {
  std::string text = name + " = " + value + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

std::u16string List(const std::vector<std::u16string>& items) {
  std::u16string out = u"[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? u", " : u"") + items[i];
  return out + u"]";
}

int Run(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: nimbrel-inspect naming FILE\n");
    return 2;
  }
  NamingRules rules;
  try {
    loadNamingRules(makeNode(JsonKind::String, args[0]), rules);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nimbrel-inspect naming: %s\n", e.what());
    return 1;
  }
  const std::string path = platform::ToLinuxPath(rules.filePath);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || !std::ifstream(path).is_open()) {
    std::fprintf(stderr, "nimbrel-inspect naming: cannot read %s\n", path.c_str());
    return 1;
  }
  Line("loaded", rules.loaded ? "true" : "false");
  Line("showEmptyIcon", rules.showEmptyIcon ? "true" : "false");
  Line("defaultIcon", rules.defaultIcon);
  Line("fieldDelims", List(rules.fieldDelims));
  Line("groupDelims", List(rules.groupDelims));
  Line("fieldZones", List(rules.fieldZones));
  Line("filePath", rules.filePath);
  for (const auto& [key, field] : rules.fields) {
    const std::string prefix = "field." + platform::WideToUtf8(key) + ".";
    Line(prefix + "key", field.key);
    Line(prefix + "display", field.display);
    Line(prefix + "desc", field.desc);
    Line(prefix + "groupNum", std::to_string(field.groupNum));
    Line(prefix + "fieldNum", std::to_string(field.fieldNum));
    Line(prefix + "zoneType", std::to_string(field.zoneType));
    Line(prefix + "zoneNum", std::to_string(field.zoneNum));
    for (const auto& [code, value] : field.values)
      Line(prefix + "value." + platform::WideToUtf8(code), value.label + u" | " + value.icon);
  }
  return 0;
}

const CommandRegistrar reg("naming", "FILE", &Run);

}  // namespace

// nimbrel-inspect decompose NAMINGFILE NAME...: the metadata values that each
// file name encodes under one naming file. NAMINGFILE is taken as a
// partition's NAMING text (relative to the "Naming" folder beside this
// executable, or an absolute path).
//
// Output, one line per NAME in argument order: the name, a tab, then the
// result as "display=label" pairs in display order separated by "; " (nothing
// after the tab when the name encodes no value). Texts are UTF-8 without
// escaping. A naming file that does not exist, cannot be read or is rejected
// exits 1 with one line on standard error and no output.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "command.h"
#include "naming/decompose.h"
#include "platform/win32/strings.h"

namespace {

int Run(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: nimbrel-inspect decompose NAMINGFILE NAME...\n");
    return 2;
  }
  NamingRules rules;
  try {
    loadNamingRules(makeNode(JsonKind::String, args[0]), rules);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nimbrel-inspect decompose: %s\n", e.what());
    return 1;
  }
  const std::string path = platform::ToLinuxPath(rules.filePath);
  if (!rules.loaded) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec))
      std::fprintf(stderr, "nimbrel-inspect decompose: naming file rejected: %s\n", path.c_str());
    else
      std::fprintf(stderr, "nimbrel-inspect decompose: cannot read %s\n", path.c_str());
    return 1;
  }
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string line = args[i] + "\t";
    bool first = true;
    for (const auto& [display, label] : decomposeFileName(rules, platform::Utf8ToWide(args[i]))) {
      if (!first) line += "; ";
      first = false;
      line += platform::WideToUtf8(display) + "=" + platform::WideToUtf8(label);
    }
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return 0;
}

const CommandRegistrar reg("decompose", "NAMINGFILE NAME...", &Run);

}  // namespace

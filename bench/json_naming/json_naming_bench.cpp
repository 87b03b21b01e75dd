// Throughput of the JSON reader (a generated 5 MiB configuration-like file,
// read from disk with parseFile) and of decomposeFileName (100,000 names
// against a naming file of 10 fields x 200 values). Prints the best of a few
// rounds; goals: 20 MiB/s and 200,000 names/s in a Release build.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "json/json.h"
#include "naming/decompose.h"
#include "platform/win32/strings.h"

namespace {

constexpr double kParseGoalMiBs = 20.0;
constexpr double kNamesGoalPerSecond = 200000.0;

std::string Code(int field, int value) {
  std::string code = "F";
  code.append(std::to_string(field)).append("V").append(std::to_string(value));
  return code;
}

// Partitions with the members a configuration file holds, comments and all.
std::string ConfigurationText(std::size_t targetBytes) {
  std::string text = "{\n  // generated\n  \"PARTITIONS\": [\n";
  for (int i = 0; text.size() < targetBytes; ++i) {
    if (i) text += ",\n";
    text += "    {\"ID\": " + std::to_string(i) + ", \"TYPE\": \"ftp\", \"URL\": \"ftp" + std::to_string(i) +
            ".example.org\", \"PORT\": 21, /* server */ \"LOGIN\": \"user" + std::to_string(i) +
            "\", \"PASSWORD\": \"p\\\"a\\\\ss\", \"LOCAL\": \"D:\\\\Sync\\\\partition" + std::to_string(i) +
            "\", \"ENCODING\": 65001, \"NAMING\": \"doc.json\", \"ACTIVE\": true, \"RATIO\": -1.25e+2,"
            " \"EXCLUDE\": [\"*.tmp\", \"~*\", null], \"ICON\": \"folder.ico\"}";
  }
  return text + "\n  ]\n}\n";
}

std::string NamingText(int fields, int values) {
  std::string text = R"({"DELIMS": {"FIELD_DELIMS": ["-"], "GROUP_DELIMS": ["_"], "FIELD_ZONES": []},)";
  text += "\n\"METADATA\": {";
  for (int f = 0; f < fields; ++f) {
    if (f) text += ",";
    // Two groups of five fields; half the fields are counted from the end.
    int group = f < fields / 2 ? 1 : -1;
    int field = f % 5 + 1;
    if (f % 2) field = field - 6;
    text += "\n\"FIELD" + std::to_string(f) + "\": {\"DESC\": \"field\", \"GROUP_NUM\": " + std::to_string(group) +
            ", \"FIELD_NUM\": " + std::to_string(field) + ", \"VALUES\": [";
    for (int v = 0; v < values; ++v) {
      if (v) text += ", ";
      text += "[\"" + Code(f, v) + "\", \"Label " + std::to_string(f) + "." + std::to_string(v) + "\", \"i.ico\"]";
    }
    text += "]}";
  }
  text += "},\n\"SHOW_EMPTY_ICON\": 1, \"DEFAULT_ICON\": \"d.ico\", \"DISPLAY\": [";
  for (int f = 0; f < fields; ++f) text += (f ? ", \"Column " : "\"Column ") + std::to_string(f) + "\"";
  return text + "]}\n";
}

template <typename Fn>
double BestSeconds(int rounds, Fn fn) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  fs::path dir = fs::path("/var/tmp") / ("nimbrel-json-naming-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  // JSON: 5 MiB from disk.
  const std::string config = ConfigurationText(5u << 20);
  std::ofstream(dir / "config.json", std::ios::binary) << config;
  const std::u16string configPath = platform::FromLinuxPath((dir / "config.json").string());
  std::size_t partitions = 0;
  double parseSeconds = BestSeconds(5, [&] {
    std::string error;
    JsonHandle root = parseFile(configPath, error);
    partitions = size(member(root, "PARTITIONS"));
  });
  double mib = static_cast<double>(config.size()) / (1 << 20);
  double mibPerSecond = mib / parseSeconds;
  std::printf("json parseFile: %.2f MiB, %zu partitions, %.1f ms, %.1f MiB/s (goal %.0f MiB/s: %s)\n", mib,
              partitions, parseSeconds * 1e3, mibPerSecond, kParseGoalMiBs,
              mibPerSecond >= kParseGoalMiBs ? "met" : "NOT met");

  // Naming: 10 fields x 200 values, 100,000 names.
  std::ofstream(dir / "naming.json", std::ios::binary) << NamingText(10, 200);
  NamingRules rules;
  loadNamingRules(makeNode(JsonKind::String, (dir / "naming.json").string()), rules);
  if (!rules.loaded) {
    std::fprintf(stderr, "naming file not loaded\n");
    return 1;
  }
  std::mt19937 random(42);
  std::vector<std::u16string> names;
  names.reserve(100000);
  for (int n = 0; n < 100000; ++n) {
    std::string name;
    for (int g = 0; g < 2; ++g) {
      if (g) name += "_";
      for (int f = 0; f < 5; ++f) {
        if (f) name += "-";
        int field = g * 5 + f;
        // One field in ten holds a code no field knows.
        name += random() % 10 ? Code(field, static_cast<int>(random() % 200)) : "XX" + std::to_string(n);
      }
    }
    names.push_back(platform::Utf8ToWide(name + ".pdf"));
  }
  std::size_t values = 0;
  double decomposeSeconds = BestSeconds(3, [&] {
    values = 0;
    for (const auto& name : names) values += decomposeFileName(rules, name).size();
  });
  double namesPerSecond = static_cast<double>(names.size()) / decomposeSeconds;
  std::printf("decomposeFileName: %zu names, %zu values found, %.1f ms, %.0f names/s (goal %.0f names/s: %s)\n",
              names.size(), values, decomposeSeconds * 1e3, namesPerSecond, kNamesGoalPerSecond,
              namesPerSecond >= kNamesGoalPerSecond ? "met" : "NOT met");
  fs::remove_all(dir);
  return 0;
}

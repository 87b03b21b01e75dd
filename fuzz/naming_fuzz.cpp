// libFuzzer target: arbitrary bytes as a naming file, read with
// loadNamingRules, then a few file names decomposed by the rules (one of them
// taken from the input itself).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "naming/decompose.h"
#include "platform/win32/strings.h"

namespace {

std::string g_dir;
std::string g_file;

void RemoveDir() {
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/nimbrel-naming-fuzz-XXXXXX";
  if (!mkdtemp(pattern.data())) std::abort();
  g_dir = pattern;
  g_file = g_dir + "/naming.json";
  std::atexit(RemoveDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
  std::FILE* f = std::fopen(g_file.c_str(), "wb");
  if (!f) std::abort();
  if (length && std::fwrite(data, 1, length, f) != length) std::abort();
  std::fclose(f);

  NamingRules rules;
  loadNamingRules(makeNode(JsonKind::String, g_file), rules);
  if (rules.filePath != platform::FromLinuxPath(g_file)) __builtin_trap();
  rules.loaded = true;  // decompose whatever was read, even after a failure

  const std::u16string names[] = {
      u"AB-X_Y-01.pdf", u"AB-X_Y-01.rev.pdf", u".pdf", u"----", u"", u"a_b-c_d-e_f.txt",
      platform::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data), length < 64 ? length : 64)),
  };
  for (const auto& name : names) {
    DecompositionResult result = decomposeFileName(rules, name);
    for (const auto& [display, label] : result) {
      // Every result names a field's display and one of its values' labels.
      bool known = false;
      for (const auto& [key, field] : rules.fields)
        if (field.display == display && findValueByLabel(field, label).found) known = true;
      if (!known) __builtin_trap();
    }
  }
  return 0;
}

// File-name decomposition by a partition's naming rules.
#include "naming/decompose.h"

#include <cstdint>

std::vector<std::u16string> splitByDelimiters(const std::u16string& text,
                                              const std::vector<std::u16string>& delimiters) {
  std::vector<std::u16string> pieces;
  // Each delimiter's next occurrence at or after pos, cached: pos only grows,
  // so a cached occurrence stays valid until pos passes it, and a delimiter
  // that no longer occurs never will. This keeps the walk linear in the text.
  constexpr std::size_t kUnknown = std::u16string::npos - 1;
  std::vector<std::size_t> next(delimiters.size(), kUnknown);
  std::size_t pos = 0;
  while (true) {
    std::size_t at = std::u16string::npos;
    std::size_t length = 0;
    for (std::size_t k = 0; k < delimiters.size(); ++k) {
      // An empty delimiter would match everywhere without advancing; it is
      // ignored.
      if (delimiters[k].empty()) continue;
      if (next[k] == kUnknown || (next[k] != std::u16string::npos && next[k] < pos))
        next[k] = text.find(delimiters[k], pos);
      if (next[k] != std::u16string::npos) {
        at = next[k];
        length = delimiters[k].size();
        break;
      }
    }
    std::size_t end = at == std::u16string::npos ? text.size() : at;
    if (end > pos) pieces.push_back(text.substr(pos, end - pos));
    if (at == std::u16string::npos) break;
    pos = at + length;
    if (pos >= text.size()) break;
  }
  return pieces;
}

DecompositionResult decomposeFileName(const NamingRules& rules, const std::u16string& name) {
  DecompositionResult result;
  if (!rules.loaded) return result;
  std::size_t dot = name.rfind(u'.');
  std::u16string stem = dot == std::u16string::npos ? name : name.substr(0, dot);
  std::vector<std::u16string> groups = splitByDelimiters(stem, rules.groupDelims);
  const auto groupCount = static_cast<std::int64_t>(groups.size());
  for (std::int64_t i = 0; i < groupCount; ++i) {
    std::vector<std::u16string> fields = splitByDelimiters(groups[i], rules.fieldDelims);
    const auto fieldCount = static_cast<std::int64_t>(fields.size());
    for (std::int64_t j = 0; j < fieldCount; ++j) {
      for (const auto& [key, field] : rules.fields) {
        const std::int64_t fieldNum = field.fieldNum, groupNum = field.groupNum;
        if (fieldNum != j + 1 && fieldNum != j - fieldCount) continue;
        if (groupNum != 0 && groupNum != i + 1 && groupNum != i - groupCount) continue;
        auto value = field.values.find(fields[j]);
        if (value == field.values.end()) continue;
        result.try_emplace(field.display, value->second.label);
        break;
      }
    }
  }
  return result;
}

// Splitting a fuzz input into parts at a separator byte, for the targets
// whose inputs are sequences (listing lines, server replies).
#pragma once

#include <string_view>
#include <vector>

// The parts between separators; n separators give n + 1 parts (some empty).
inline std::vector<std::string_view> SplitAt(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find(separator, at);
    if (end == std::string_view::npos) end = text.size();
    parts.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

/*
 * Writes diagnostic text to standard output and flushes after each write; the path overload
 * converts the path to UTF-8 first.
 */
#include "tracking/diagnostics.h"

#include <cstdio>

#include "platform/win32/strings.h"

void WriteDiagnostic(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void WriteDiagnostic(const char* format, const std::u16string& path) {
  const std::string utf8 = platform::WideToUtf8(path);
  std::printf(format, utf8.c_str());
  std::fflush(stdout);
}

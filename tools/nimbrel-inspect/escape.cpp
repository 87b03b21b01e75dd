/*
 * Converts UTF-16 text to one line of UTF-8: it widens to UTF-8 first, then copies byte by byte,
 * escaping the backslash and every control byte.
 */
#include "escape.h"

#include <cstdio>

#include "platform/win32/strings.h"

std::string EscapeLine(const std::u16string& text) {
  const std::string utf8 = platform::WideToUtf8(text);
  std::string out;
  out.reserve(utf8.size());
  for (unsigned char c : utf8) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other C0 controls and DEL become uppercase hex, e.g. 0x1B gives \x1B; bytes from 0x80 up
        // pass through, which keeps UTF-8 sequences whole.
        if (c < 0x20 || c == 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

/*
 * Implements the Windows code page functions over UTF-8 and the single-byte pages 1251 and 866,
 * with CP_ACP and CP_OEMCP resolving to those two pages. MultiByteToWideChar and
 * WideCharToMultiByte check their arguments and convert the whole input into a temporary string.
 * They then either report its length or copy it out, setting the last error on failure. ToWide and
 * FromWide use the same converters in lenient mode, and the path helpers build on them.
 * Single-byte decoding is a table lookup for bytes 0x80 and up; encoding uses a reverse table
 * built lazily for each page.
 */
#include "platform/win32/strings.h"

#include <cstring>
#include <vector>

#include "platform/win32/codepage_tables.h"
#include "platform/win32/errors.h"

// Fixed answers matching the pages this layer emulates, independent of the host locale.
UINT GetACP() { return 1251; }
UINT GetOEMCP() { return 866; }
BOOL AreFileApisANSI() { return TRUE; }

namespace {

// Gives the 128-entry table of UTF-16 values for bytes 0x80..0xFF of a single-byte page; any other
// page, CP_UTF8 included, gets null.
const char16_t* HighTable(UINT codePage) {
  switch (codePage) {
    case CP_ACP:
    case 1251: return platform::codepages::kCp1251High;
    case CP_OEMCP:
    case 866: return platform::codepages::kCp866High;
    default: return nullptr;
  }
}

// CP_UTF8 has no table, so it is tested apart.
bool Supported(UINT codePage) { return codePage == CP_UTF8 || HighTable(codePage) != nullptr; }

// Decodes UTF-8; returns false at the first invalid sequence when strict.
bool DecodeUtf8(std::string_view in, std::u16string& out, bool strict) {
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    int extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // Classifies the lead byte: 110xxxxx starts 2 bytes, 1110xxxx 3, 11110xxx 4. Each class
    // carries the smallest value its length may encode.
    if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; min = 0x10000; }
    else {
      // A stray continuation byte or a 0xF8..0xFF lead gives one U+FFFD in lenient mode and moves
      // on by one byte.
      if (strict) return false;
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    std::size_t j = 1;
    bool ok = true;
    for (; j <= static_cast<std::size_t>(extra); ++j) {
      // Truncated input, or a byte that is not 10xxxxxx, ends the sequence early; j then counts
      // the lead plus the continuation bytes already accepted.
      if (i + j >= n || (static_cast<unsigned char>(in[i + j]) & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (static_cast<unsigned char>(in[i + j]) & 0x3F);
    }
    // Rejects overlong forms, values past U+10FFFF and encoded surrogates even when the byte
    // pattern is complete; e.g. E0 80 80 decodes to 0, below the minimum 0x800.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      if (strict) return false;
      out.push_back(0xFFFD);
      i += j;  // skip the lead byte and the continuation bytes seen so far
      continue;
    }
    // Values from U+10000 up become a surrogate pair, and the high unit carries the top 10 bits of
    // cp - 0x10000.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return true;
}

bool EncodeUtf8(std::u16string_view in, std::string& out, bool strict) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t cp = in[i];
    // Only a high surrogate directly followed by a low one forms a pair; any other surrogate is
    // unpaired.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
        in[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (strict) return false;
      // In lenient mode an unpaired surrogate is written as U+FFFD, the three bytes EF BF BD.
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  // The only way to return false is strict mode meeting an unpaired surrogate.
  return true;
}

void DecodeSingleByte(std::string_view in, const char16_t* high, std::u16string& out) {
  out.reserve(out.size() + in.size());
  for (char ch : in) {
    unsigned char c = static_cast<unsigned char>(ch);
    // ASCII passes through unchanged, and each byte 0x80..0xFF indexes its page's table at c -
    // 0x80.
    out.push_back(c < 0x80 ? c : high[c - 0x80]);
  }
}

// Reverse table of one single-byte code page: UTF-16 value -> byte, 0 where
// the page has no byte for it. Built once per table on first use.
struct ReverseTable {
  explicit ReverseTable(const char16_t* high) : bytes(0x10000, 0) {
    // Walks downward, so if a page maps two bytes to one value the lowest byte is kept. Stored
    // bytes are always at least 0x80, which leaves 0 free to mean unmapped.
    for (int k = 127; k >= 0; --k) bytes[high[k]] = static_cast<unsigned char>(0x80 + k);
  }
  std::vector<unsigned char> bytes;
};

const ReverseTable& ReverseFor(const char16_t* high) {
  static const ReverseTable cp1251(platform::codepages::kCp1251High);
  static const ReverseTable cp866(platform::codepages::kCp866High);
  // Any table other than 1251's gets the 866 reverse table, so the argument must be one of
  // HighTable's two results. Function-local statics are built once, on first call, and C++ makes
  // that initialisation thread-safe.
  return high == platform::codepages::kCp1251High ? cp1251 : cp866;
}

// Encodes to a single-byte code page; unmappable characters become defaultChar.
void EncodeSingleByte(std::u16string_view in, const char16_t* high, char defaultChar,
                      std::string& out, bool& usedDefault) {
  const ReverseTable& reverse = ReverseFor(high);
  out.reserve(out.size() + in.size());
  for (char16_t w : in) {
    if (w < 0x80) {
      out.push_back(static_cast<char>(w));
      continue;
    }
    // Any char16_t indexes the 65,536-entry table directly.
    unsigned char b = reverse.bytes[w];
    if (b == 0) {
      out.push_back(defaultChar);
      usedDefault = true;
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR mb, int cbMultiByte,
                        LPWSTR wide, int cchWideChar) {
  // Fails up front on empty input, an unsupported page or a negative output size; a null output is
  // allowed only when asking for the size.
  if (!Supported(codePage) || mb == nullptr || cbMultiByte == 0 || cchWideChar < 0 ||
      (cchWideChar > 0 && wide == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A negative count means NUL-terminated, and the +1 converts the terminator too, so the result
  // counts it.
  std::size_t len = cbMultiByte < 0 ? std::strlen(mb) + 1 : static_cast<std::size_t>(cbMultiByte);
  std::string_view in(mb, len);
  std::u16string out;
  if (codePage == CP_UTF8) {
    // Only strict UTF-8 can fail here; the single-byte pages map every byte.
    if (!DecodeUtf8(in, out, (flags & MB_ERR_INVALID_CHARS) != 0)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
  } else {
    DecodeSingleByte(in, HighTable(codePage), out);
  }
  // For a size query the full conversion has already run, so the reported length is exact.
  if (cchWideChar == 0) return static_cast<int>(out.size());
  // The buffer must hold all of the output; nothing is written when it is too small.
  if (out.size() > static_cast<std::size_t>(cchWideChar)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(wide, out.data(), out.size() * sizeof(char16_t));
  return static_cast<int>(out.size());
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int cchWideChar,
                        LPSTR mb, int cbMultiByte, LPCSTR defaultChar,
                        BOOL* usedDefaultChar) {
  // For CP_UTF8, passing a default character or a flag pointer is an invalid parameter.
  if (!Supported(codePage) || wide == nullptr || cchWideChar == 0 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && mb == nullptr) ||
      (codePage == CP_UTF8 && (defaultChar != nullptr || usedDefaultChar != nullptr))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::size_t len = cchWideChar < 0 ? platform::WideLength(wide) + 1
                                    : static_cast<std::size_t>(cchWideChar);
  std::u16string_view in(wide, len);
  std::string out;
  bool usedDefault = false;
  if (codePage == CP_UTF8) {
    if (!EncodeUtf8(in, out, (flags & WC_ERR_INVALID_CHARS) != 0)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
  } else {
    // With no caller default, unmappable characters become '?'.
    EncodeSingleByte(in, HighTable(codePage), defaultChar ? *defaultChar : '?', out, usedDefault);
  }
  // The flag is reported before the size check, so it is set even on a size query or when the
  // buffer is too small.
  if (usedDefaultChar) *usedDefaultChar = usedDefault ? TRUE : FALSE;
  if (cbMultiByte == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<std::size_t>(cbMultiByte)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(mb, out.data(), out.size());
  return static_cast<int>(out.size());
}

namespace platform {

std::u16string ToWide(std::string_view bytes, UINT codePage) {
  std::u16string out;
  if (codePage == CP_UTF8) {
    // Lenient mode turns invalid sequences into U+FFFD, so this call cannot fail.
    DecodeUtf8(bytes, out, false);
  } else if (const char16_t* high = HighTable(codePage)) {
    DecodeSingleByte(bytes, high, out);
  }
  return out;
}

std::string FromWide(std::u16string_view wide, UINT codePage) {
  std::string out;
  if (codePage == CP_UTF8) {
    EncodeUtf8(wide, out, false);
  } else if (const char16_t* high = HighTable(codePage)) {
    bool usedDefault = false;
    EncodeSingleByte(wide, high, '?', out, usedDefault);
  }
  return out;
}

// A null pointer counts as length 0.
std::size_t WideLength(LPCWSTR s) {
  std::size_t n = 0;
  if (s) {
    while (s[n] != 0) ++n;
  }
  return n;
}

std::string ToLinuxPath(std::u16string_view widePath) {
  std::string path = WideToUtf8(widePath);
  for (char& c : path) {
    // Only backslashes change, so a path mixing both separators ends up with '/' throughout.
    if (c == '\\') c = '/';
  }
  return path;
}

std::u16string FromLinuxPath(std::string_view linuxPath) { return Utf8ToWide(linuxPath); }

bool IsLinuxOnlyName(std::string_view linuxName) {
  return linuxName.find('\\') != std::string_view::npos;
}

}  // namespace platform

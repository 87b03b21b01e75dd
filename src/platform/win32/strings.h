// Code pages and wide-string conversions.
//
// The layer behaves like a Windows system whose ANSI code page is 1251 and
// whose OEM code page is 866, with file functions in ANSI. Supported code
// pages: CP_UTF8 (65001), 1251 (also CP_ACP), 866 (also CP_OEMCP). Every byte
// of 1251 and 866 round-trips. All functions are thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32/types.h"

constexpr UINT CP_ACP = 0;
constexpr UINT CP_OEMCP = 1;
constexpr UINT CP_UTF8 = 65001;

constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

UINT GetACP();
UINT GetOEMCP();
BOOL AreFileApisANSI();

// Windows semantics: cbMultiByte / cchWideChar of -1 means NUL-terminated and
// the terminator is converted (and counted) too; a zero output size returns
// the size needed. Failure returns 0 with ERROR_INVALID_PARAMETER,
// ERROR_INSUFFICIENT_BUFFER or ERROR_NO_UNICODE_TRANSLATION (1113).
// Invalid UTF-8 becomes U+FFFD unless MB_ERR_INVALID_CHARS is given; a wide
// character that a single-byte code page lacks becomes '?' and sets
// *lpUsedDefaultChar.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR mb, int cbMultiByte,
                        LPWSTR wide, int cchWideChar);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int cchWideChar,
                        LPSTR mb, int cbMultiByte, LPCSTR defaultChar,
                        BOOL* usedDefaultChar);

constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;

namespace platform {

// Whole-string conversions (no terminators). Unknown code pages give empty
// results.
std::u16string ToWide(std::string_view bytes, UINT codePage);
std::string FromWide(std::u16string_view wide, UINT codePage);

inline std::u16string Utf8ToWide(std::string_view utf8) { return ToWide(utf8, CP_UTF8); }
inline std::string WideToUtf8(std::u16string_view wide) { return FromWide(wide, CP_UTF8); }

// Length of a NUL-terminated wide string.
std::size_t WideLength(LPCWSTR s);

// Local paths. A wide path the system hands to the layer may use "\" or "/"
// as separators (Windows treats both as separators); the Linux path is its
// UTF-8 form with every "\" turned into "/". Paths the layer hands back to the
// system are the Linux form widened, with "/" separators.
std::string ToLinuxPath(std::u16string_view widePath);
std::u16string FromLinuxPath(std::string_view linuxPath);

// True when a Linux name holds a "\": on Linux an ordinary character, but the
// wide form of its path reads it as a separator and so names another item.
// Such items have no wide path; walks of local folders pass them over, and
// everything below them.
bool IsLinuxOnlyName(std::string_view linuxName);

}  // namespace platform

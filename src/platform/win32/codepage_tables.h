// The UTF-16 value of each byte 0x80..0xFF of the single-byte code pages the
// layer supports. Bytes below 0x80 are ASCII in both. Immutable; thread-safe.
#pragma once

namespace platform::codepages {
extern const char16_t kCp1251High[128];
extern const char16_t kCp866High[128];
}  // namespace platform::codepages

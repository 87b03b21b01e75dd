// The copy-data record through which the file-manager extension hands one
// command to the program: the command code (64-bit unsigned), the byte count
// of the payload (32-bit unsigned, the terminating zero included), then the
// payload, the full path of one file or folder as UTF-16 text ending with a
// zero character. Integers and code units are little-endian, as the record
// is laid out in memory on the x86-64 machines it was made for.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Bytes before the payload: the command code and the byte count.
constexpr std::size_t kCopyDataHeaderBytes = 12;
// The largest payload accepted: a path of 32767 UTF-16 code units (the
// longest path the file functions take) and its zero.
constexpr std::uint32_t kMaxCopyDataPayload = 32768 * 2;
constexpr std::size_t kMaxCopyDataRecord = kCopyDataHeaderBytes + kMaxCopyDataPayload;

struct CopyDataRecord {
  std::uint64_t dwData = 0;  // the command code
  std::u16string path;       // the payload up to its first zero
};

// The record for a command and a path (the zero is added here).
std::string EncodeCopyData(std::uint64_t code, std::u16string_view path);

// Reads one whole record. A malformed record gives nothing and a one-line
// English reason in *problem: fewer bytes than the header, a byte count
// above the limit, a byte count that disagrees with the bytes that follow
// it, an odd byte count (no whole UTF-16 text), or a payload without its
// terminating zero (its last code unit). The path is the payload up to its
// first zero character.
std::optional<CopyDataRecord> ParseCopyData(std::string_view bytes, std::string* problem);

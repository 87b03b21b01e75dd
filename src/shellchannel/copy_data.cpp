/*
 * Builds and checks the command record's bytes. EncodeCopyData writes the little-endian header and
 * the zero-terminated UTF-16 path. ParseCopyData checks each header rule in turn and then reads
 * the path back. Both go through the two byte-order helpers.
 */
#include "shellchannel/copy_data.h"

namespace {

// Assembles width bytes from offset, lowest first; the caller has already checked that they exist.
// The bytes 01 02 read as 0x0201.
std::uint64_t ReadLittleEndian(std::string_view bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  }
  return value;
}

void AppendLittleEndian(std::string& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

std::string EncodeCopyData(std::uint64_t code, std::u16string_view path) {
  std::string out;
  out.reserve(kCopyDataHeaderBytes + (path.size() + 1) * 2);
  AppendLittleEndian(out, code, 8);
  // The count includes the terminating zero: for u"C:" it is (2 + 1) * 2 = 6, and the whole record
  // is 12 + 6 = 18 bytes.
  AppendLittleEndian(out, static_cast<std::uint32_t>((path.size() + 1) * 2), 4);
  for (char16_t unit : path) AppendLittleEndian(out, unit, 2);
  AppendLittleEndian(out, 0, 2);
  return out;
}

std::optional<CopyDataRecord> ParseCopyData(std::string_view bytes, std::string* problem) {
  auto refuse = [&](std::string reason) -> std::optional<CopyDataRecord> {
    if (problem != nullptr) *problem = std::move(reason);
    return std::nullopt;
  };
  if (bytes.size() < kCopyDataHeaderBytes) {
    return refuse("the record has " + std::to_string(bytes.size()) +
                  " bytes, fewer than its 12-byte header");
  }
  const std::uint64_t code = ReadLittleEndian(bytes, 0, 8);
  const std::uint64_t count = ReadLittleEndian(bytes, 8, 4);
  const std::size_t arrived = bytes.size() - kCopyDataHeaderBytes;
  // The limit is checked before the size match, so an oversized count is reported as too large
  // even when the bytes agree with it.
  if (count > kMaxCopyDataPayload) {
    return refuse("the byte count " + std::to_string(count) + " exceeds the limit of " +
                  std::to_string(kMaxCopyDataPayload));
  }
  if (count != arrived) {
    return refuse("the byte count " + std::to_string(count) + " disagrees with the " +
                  std::to_string(arrived) + " payload bytes received");
  }
  if (count % 2 != 0) {
    return refuse("the byte count " + std::to_string(count) + " is odd, no UTF-16 text");
  }
  // A count of 0 is refused here as having no zero; the zero checked is the last code unit, at the
  // record's very end.
  if (count == 0 || ReadLittleEndian(bytes, bytes.size() - 2, 2) != 0) {
    return refuse("the path has no terminating zero");
  }
  CopyDataRecord record;
  record.dwData = code;
  for (std::size_t offset = kCopyDataHeaderBytes; offset < bytes.size(); offset += 2) {
    const auto unit = static_cast<char16_t>(ReadLittleEndian(bytes, offset, 2));
    // An earlier zero ends the path, and the code units after it are ignored.
    if (unit == 0) break;
    record.path += unit;
  }
  return record;
}

// IBuffer (a byte buffer) and CryptographicBuffer's string conversions.
// Thread-safety: IBuffer is a value; const use from several threads is safe.
// The conversions are pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace winrt::Windows::Storage::Streams {

class IBuffer {
 public:
  IBuffer() = default;
  explicit IBuffer(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  std::uint32_t Length() const { return static_cast<std::uint32_t>(bytes_.size()); }
  const std::uint8_t* data() const { return bytes_.data(); }
  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

  bool operator==(const IBuffer&) const = default;

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace winrt::Windows::Storage::Streams

namespace winrt::Windows::Security::Cryptography {

enum class BinaryStringEncoding : std::int32_t { Utf8 = 0, Utf16LE = 1, Utf16BE = 2 };

class CryptographicBuffer {
 public:
  // The text in the encoding, without a terminator or byte-order mark. An
  // unpaired surrogate becomes U+FFFD in UTF-8. An unknown encoding raises
  // E_INVALIDARG.
  static Storage::Streams::IBuffer ConvertStringToBinary(std::u16string_view value,
                                                         BinaryStringEncoding encoding);
  // The reverse. Malformed UTF-8 gives U+FFFD; an odd byte count in UTF-16
  // or an unknown encoding raises E_INVALIDARG.
  static std::u16string ConvertBinaryToString(BinaryStringEncoding encoding,
                                              const Storage::Streams::IBuffer& buffer);
};

}  // namespace winrt::Windows::Security::Cryptography

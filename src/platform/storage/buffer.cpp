/*
 * Converts between UTF-16 text and byte buffers in UTF-8 or in either UTF-16 byte order. UTF-8
 * goes through the platform string helpers, while UTF-16 code units are packed and unpacked by
 * hand.
 */
#include "platform/storage/buffer.h"

#include "platform/win32/errors.h"
#include "platform/win32/strings.h"

namespace winrt::Windows::Security::Cryptography {

Storage::Streams::IBuffer CryptographicBuffer::ConvertStringToBinary(
    std::u16string_view value, BinaryStringEncoding encoding) {
  std::vector<std::uint8_t> bytes;
  switch (encoding) {
    case BinaryStringEncoding::Utf8: {
      std::string utf8 = platform::WideToUtf8(value);
      bytes.assign(utf8.begin(), utf8.end());
      break;
    }
    case BinaryStringEncoding::Utf16LE:
    case BinaryStringEncoding::Utf16BE: {
      bool little = encoding == BinaryStringEncoding::Utf16LE;
      bytes.reserve(value.size() * 2);
      for (char16_t c : value) {
        // Each code unit is split into two bytes. For U+00E9, lo is 0xE9 and hi is 0x00, giving E9
        // 00 in LE and 00 E9 in BE. Surrogates pass through as plain code units.
        std::uint8_t lo = static_cast<std::uint8_t>(c & 0xFF), hi = static_cast<std::uint8_t>(c >> 8);
        bytes.push_back(little ? lo : hi);
        bytes.push_back(little ? hi : lo);
      }
      break;
    }
    // An integer cast to BinaryStringEncoding that names no enumerator lands here.
    default:
      throw platform::HResultError(E_INVALIDARG, "unknown binary string encoding");
  }
  return Storage::Streams::IBuffer(std::move(bytes));
}

std::u16string CryptographicBuffer::ConvertBinaryToString(BinaryStringEncoding encoding,
                                                          const Storage::Streams::IBuffer& buffer) {
  const auto& bytes = buffer.Bytes();
  switch (encoding) {
    case BinaryStringEncoding::Utf8:
      return platform::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                   bytes.size()));
    case BinaryStringEncoding::Utf16LE:
    case BinaryStringEncoding::Utf16BE: {
      // Odd counts are rejected before the loop, because the loop reads bytes i and i+1 as a pair.
      if (bytes.size() % 2) throw platform::HResultError(E_INVALIDARG, "odd UTF-16 byte count");
      bool little = encoding == BinaryStringEncoding::Utf16LE;
      std::u16string out;
      out.reserve(bytes.size() / 2);
      for (std::size_t i = 0; i < bytes.size(); i += 2) {
        unsigned first = bytes[i], second = bytes[i + 1];
        // The bytes 41 00 give U+0041 when read as LE; read as BE they give U+4100.
        out.push_back(static_cast<char16_t>(little ? first | (second << 8) : (first << 8) | second));
      }
      return out;
    }
  }
  // Reached only for a value outside the enumerators, since every named case returns.
  throw platform::HResultError(E_INVALIDARG, "unknown binary string encoding");
}

}  // namespace winrt::Windows::Security::Cryptography

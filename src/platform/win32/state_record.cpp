/*
 * Turns a StateRecord into the byte layout described in the header and back. EncodeStateRecord
 * checks its input, sets two flag bytes that say which optional parts follow, then appends each
 * present part in a fixed order as little-endian integers. DecodeStateRecord reads the same flags
 * through a Reader that never steps past the end. It refuses any flag combination or trailing byte
 * the encoder does not write. Identities that are well-formed UTF-16LE pass through PackUtf16 on
 * encode and UnpackUtf8 on decode, and a flag bit records which form is stored.
 */
#include "platform/win32/state_record.h"

namespace platform::state {

namespace {

// Bits of flag byte 1. Each Known bit says whether the matching optional bool is set, and its
// value bit may be set only together with it.
enum : std::uint8_t {
  kPlaceholderBit = 0x01,
  kInSyncKnown = 0x02,
  kInSyncBit = 0x04,
  kHydratedKnown = 0x08,
  kHydratedBit = 0x10,
  kIdentityPresent = 0x20,
  kCreationPresent = 0x40,
  kModePresent = 0x80,
};
// Bits of flag byte 2; the two pin bits sit just above kSyncedPresent.
enum : std::uint8_t {
  kSyncedPresent = 0x01,
  kPinShift = 1,
  kPinMask = 0x06,
  kIdentityPacked = 0x08,
};

// Identities are mostly UTF-16LE text (a server path); stored as UTF-8 they
// take half the room for Latin names and as much for Cyrillic ones. Packing
// applies only to well-formed UTF-16LE, so that unpacking gives the same
// bytes back; anything else is stored as it is.
std::optional<std::string> PackUtf16(const std::string& bytes) {
  // An odd byte count cannot be a sequence of UTF-16 code units.
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2 * i])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8;
  };
  const std::size_t units = bytes.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t c = unit(i);
    // A low surrogate with no high one before it is not well-formed; refusing it keeps packing
    // reversible.
    if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units || unit(i + 1) < 0xDC00 || unit(i + 1) > 0xDFFF) return std::nullopt;
      // Combines the pair and steps past the low unit; e.g. 0xD83D 0xDE00 gives 0x10000 + (0x3D <<
      // 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(++i) - 0xDC00);
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // Two bytes for U+0080..U+07FF. For example, U+0416 (stored as 16 04) becomes 0xC0|0x10 =
      // 0xD0 and 0x80|0x16 = 0x96, the same length as its UTF-16 form.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

void PutUnit(std::string& out, std::uint32_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>(unit >> 8));
}

// The UTF-16LE bytes of strict UTF-8 (shortest forms, no surrogates, at most
// U+10FFFF); nothing for anything else.
std::optional<std::string> UnpackUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // Sequence length from the lead byte: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx gives 4; a
    // continuation byte or 0xF8..0xFF gives 0 and fails.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                        : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return std::nullopt;
    // Keeps the lead's payload bits: mask 0x1F for 2 bytes, 0x0F for 3, 0x07 for 4.
    std::uint32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (next & 0x3F);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, values past U+10FFFF and surrogates. For example, C0 80 decodes to
    // 0, below the 2-byte minimum 0x80. Every accepted sequence is therefore one PackUtf16
    // produces.
    if (c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    if (c < 0x10000) {
      PutUnit(out, c);
    } else {
      PutUnit(out, 0xD800 + ((c - 0x10000) >> 10));
      PutUnit(out, 0xDC00 + ((c - 0x10000) & 0x3FF));
    }
    i += length;
  }
  return out;
}

// Appends the low `bytes` bytes of value, least significant first.
void PutInt(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Reads little-endian integers off the front of a byte view.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  // Reads width bytes (at most 8) as a little-endian integer; with too few bytes left it returns
  // false and consumes nothing.
  bool Int(int width, std::uint64_t& value) {
    if (bytes_.size() < static_cast<std::size_t>(width)) return false;
    value = 0;
    for (int i = 0; i < width; ++i)
      value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[i])) << (8 * i);
    bytes_.remove_prefix(static_cast<std::size_t>(width));
    return true;
  }
  // When the view is short, the call fails and leaves the view unchanged, so a length field larger
  // than the rest of the input never reads beyond it.
  bool Bytes(std::size_t count, std::string& value) {
    if (bytes_.size() < count) return false;
    value.assign(bytes_.data(), count);
    bytes_.remove_prefix(count);
    return true;
  }
  bool AtEnd() const { return bytes_.empty(); }

 private:
  std::string_view bytes_;
};

}  // namespace

// All checks run before anything is written, so a failed encode returns an empty string. A
// successful one holds at least the three header bytes, which keeps empty unambiguous.
std::string EncodeStateRecord(const StateRecord& record) {
  std::optional<std::string> packed;
  if (record.identity) packed = PackUtf16(*record.identity);
  // Stores the packed form when packing succeeded, else the raw identity. The size limit below
  // applies to whichever is stored, so a UTF-16 identity over 65,535 bytes may still fit once
  // packed.
  const std::string* identity = packed ? &*packed : record.identity ? &*record.identity : nullptr;
  if (identity && identity->size() > 0xFFFF) return {};
  // Only permission bits fit the record; a mode carrying file-type bits such as 0100644 is
  // refused.
  if (record.realMode && (*record.realMode & ~07777) != 0) return {};
  if (record.synced && (record.synced->nanoseconds < 0 || record.synced->nanoseconds >= 1000000000))
    return {};
  std::uint8_t first = 0, second = 0;
  if (record.placeholder) first |= kPlaceholderBit;
  if (record.inSync) first |= kInSyncKnown | (*record.inSync ? kInSyncBit : 0);
  if (record.hydrated) first |= kHydratedKnown | (*record.hydrated ? kHydratedBit : 0);
  if (record.identity) first |= kIdentityPresent;
  if (record.creationTicks) first |= kCreationPresent;
  if (record.realMode) first |= kModePresent;
  if (record.synced) second |= kSyncedPresent;
  if (packed) second |= kIdentityPacked;
  // Pin shifted into bits 1-2: Pinned (1) is stored as 0x02, Unpinned (2) as 0x04.
  second |= static_cast<std::uint8_t>(static_cast<std::uint8_t>(record.pin) << kPinShift);
  std::string out;
  // Reserves the largest possible size: 3 header bytes, the identity with its 2-byte length, 8
  // creation bytes, 2 mode bytes and a 20-byte sync record.
  out.reserve(3 + (identity ? 2 + identity->size() : 0) + 8 + 2 + 20);
  out.push_back(static_cast<char>(kStateRecordVersion));
  out.push_back(static_cast<char>(first));
  out.push_back(static_cast<char>(second));
  if (identity) {
    // Parts are written in the layout's fixed order; the decoder finds them only through the flag
    // bits, so this order and the reading order must match.
    PutInt(out, identity->size(), 2);
    out += *identity;
  }
  if (record.creationTicks) PutInt(out, static_cast<std::uint64_t>(*record.creationTicks), 8);
  if (record.realMode) PutInt(out, *record.realMode, 2);
  if (record.synced) {
    PutInt(out, static_cast<std::uint64_t>(record.synced->size), 8);
    PutInt(out, static_cast<std::uint64_t>(record.synced->seconds), 8);
    PutInt(out, static_cast<std::uint64_t>(record.synced->nanoseconds), 4);
  }
  return out;
}

// Every failed check returns nothing rather than a partial record.
std::optional<StateRecord> DecodeStateRecord(std::string_view bytes) {
  Reader in(bytes);
  std::uint64_t version = 0, first = 0, second = 0;
  if (!in.Int(1, version) || version != kStateRecordVersion || !in.Int(1, first) ||
      !in.Int(1, second)) {
    return std::nullopt;
  }
  // Unknown bits in byte 2 are refused rather than ignored.
  if ((second & ~static_cast<std::uint64_t>(kSyncedPresent | kPinMask | kIdentityPacked)) != 0)
    return std::nullopt;
  // A packed flag without an identity is a combination the encoder never writes; the same holds
  // below for a value bit without its Known bit.
  if ((second & kIdentityPacked) && !(first & kIdentityPresent)) return std::nullopt;
  StateRecord record;
  record.placeholder = (first & kPlaceholderBit) != 0;
  if (first & kInSyncKnown) record.inSync = (first & kInSyncBit) != 0;
  else if (first & kInSyncBit) return std::nullopt;
  if (first & kHydratedKnown) record.hydrated = (first & kHydratedBit) != 0;
  else if (first & kHydratedBit) return std::nullopt;
  const std::uint64_t pin = (second & kPinMask) >> kPinShift;
  // The two pin bits can hold 3, which names no PinState.
  if (pin > static_cast<std::uint64_t>(PinState::Unpinned)) return std::nullopt;
  record.pin = static_cast<PinState>(pin);
  std::uint64_t value = 0;
  if (first & kIdentityPresent) {
    std::string identity;
    // The u16 length caps the stored identity at 65,535 bytes; Bytes fails if fewer remain.
    if (!in.Int(2, value) || !in.Bytes(static_cast<std::size_t>(value), identity)) return std::nullopt;
    if (second & kIdentityPacked) {
      // The packed form goes back to UTF-16LE, and invalid UTF-8 makes the whole record invalid.
      std::optional<std::string> unpacked = UnpackUtf8(identity);
      if (!unpacked) return std::nullopt;
      identity = std::move(*unpacked);
    }
    record.identity = std::move(identity);
  }
  if (first & kCreationPresent) {
    if (!in.Int(8, value)) return std::nullopt;
    record.creationTicks = static_cast<std::int64_t>(value);
  }
  if (first & kModePresent) {
    // Mode bits beyond 07777 are refused, matching what the encoder accepts.
    if (!in.Int(2, value) || (value & ~static_cast<std::uint64_t>(07777)) != 0) return std::nullopt;
    record.realMode = static_cast<std::uint16_t>(value);
  }
  if (second & kSyncedPresent) {
    SyncRecord synced;
    std::uint64_t size = 0, seconds = 0, nanoseconds = 0;
    if (!in.Int(8, size) || !in.Int(8, seconds) || !in.Int(4, nanoseconds) ||
        nanoseconds >= 1000000000) {
      return std::nullopt;
    }
    synced.size = static_cast<std::int64_t>(size);
    synced.seconds = static_cast<std::int64_t>(seconds);
    synced.nanoseconds = static_cast<std::int64_t>(nanoseconds);
    // A stored size with the top bit set reads as negative and is refused; seconds may be
    // negative.
    if (synced.size < 0) return std::nullopt;
    record.synced = synced;
  }
  // Leftover bytes mean the input is not exactly one record.
  if (!in.AtEnd()) return std::nullopt;
  return record;
}

}  // namespace platform::state

#include "platform/win32/state_record.h"

namespace platform::state {

namespace {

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
enum : std::uint8_t {
  kSyncedPresent = 0x01,
  kPinShift = 1,
  kPinMask = 0x06,
};

void PutInt(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Reads little-endian integers off the front of a byte view.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool Int(int width, std::uint64_t& value) {
    if (bytes_.size() < static_cast<std::size_t>(width)) return false;
    value = 0;
    for (int i = 0; i < width; ++i)
      value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[i])) << (8 * i);
    bytes_.remove_prefix(static_cast<std::size_t>(width));
    return true;
  }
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

std::string EncodeStateRecord(const StateRecord& record) {
  if (record.identity && record.identity->size() > 0xFFFF) return {};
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
  second |= static_cast<std::uint8_t>(static_cast<std::uint8_t>(record.pin) << kPinShift);
  std::string out;
  out.reserve(3 + (record.identity ? 2 + record.identity->size() : 0) + 8 + 2 + 20);
  out.push_back(static_cast<char>(kStateRecordVersion));
  out.push_back(static_cast<char>(first));
  out.push_back(static_cast<char>(second));
  if (record.identity) {
    PutInt(out, record.identity->size(), 2);
    out += *record.identity;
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

std::optional<StateRecord> DecodeStateRecord(std::string_view bytes) {
  Reader in(bytes);
  std::uint64_t version = 0, first = 0, second = 0;
  if (!in.Int(1, version) || version != kStateRecordVersion || !in.Int(1, first) ||
      !in.Int(1, second)) {
    return std::nullopt;
  }
  if ((second & ~static_cast<std::uint64_t>(kSyncedPresent | kPinMask)) != 0) return std::nullopt;
  StateRecord record;
  record.placeholder = (first & kPlaceholderBit) != 0;
  if (first & kInSyncKnown) record.inSync = (first & kInSyncBit) != 0;
  else if (first & kInSyncBit) return std::nullopt;
  if (first & kHydratedKnown) record.hydrated = (first & kHydratedBit) != 0;
  else if (first & kHydratedBit) return std::nullopt;
  const std::uint64_t pin = (second & kPinMask) >> kPinShift;
  if (pin > static_cast<std::uint64_t>(PinState::Unpinned)) return std::nullopt;
  record.pin = static_cast<PinState>(pin);
  std::uint64_t value = 0;
  if (first & kIdentityPresent) {
    std::string identity;
    if (!in.Int(2, value) || !in.Bytes(static_cast<std::size_t>(value), identity)) return std::nullopt;
    record.identity = std::move(identity);
  }
  if (first & kCreationPresent) {
    if (!in.Int(8, value)) return std::nullopt;
    record.creationTicks = static_cast<std::int64_t>(value);
  }
  if (first & kModePresent) {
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
    if (synced.size < 0) return std::nullopt;
    record.synced = synced;
  }
  if (!in.AtEnd()) return std::nullopt;
  return record;
}

}  // namespace platform::state

// The layer's per-item state as one compact record, stored in the single
// extended attribute kStateRecord ("user.nimbrel.state"). One attribute
// instead of one per field keeps a typical placeholder's state inside the
// inode (ext4 with 256-byte inodes keeps about 60 bytes of value there).
//
// Layout, version 1 (integers little-endian):
//   byte 0       version (1)
//   byte 1       flags: 0x01 placeholder, 0x02 in-sync known, 0x04 in sync,
//                0x08 hydration known, 0x10 hydrated, 0x20 identity present,
//                0x40 creation time present, 0x80 real mode present
//   byte 2       flags: 0x01 sync record present, 0x06 pin (0 none,
//                2 pinned, 4 unpinned), 0x08 identity packed; other bits
//                must be 0
//   identity     u16 length, then the identity bytes; packed: an identity
//                of well-formed UTF-16LE text stored as its UTF-8 form (a
//                server path takes half the room)
//   creation     i64 FILETIME ticks
//   real mode    u16 (permission bits only)
//   sync record  i64 size, i64 seconds, u32 nanoseconds
// Every present part follows in this order; nothing may follow the last.
//
// DecodeStateRecord reads bytes from a file that anyone able to write the
// file may have written (the root service reads it too): any byte string
// gives either a valid record or nothing, never a read beyond the bytes.
//
// The codec is plain code without system calls or shared state; the root
// service links it alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::state {

inline constexpr const char* kStateRecord = "user.nimbrel.state";
inline constexpr std::uint8_t kStateRecordVersion = 1;

enum class PinState : std::uint8_t { None = 0, Pinned = 1, Unpinned = 2 };

struct SyncRecord {
  std::int64_t size = 0;
  std::int64_t seconds = 0;      // modification time
  std::int64_t nanoseconds = 0;  // 0 .. 999,999,999
  bool operator==(const SyncRecord&) const = default;
};

struct StateRecord {
  bool placeholder = false;
  std::optional<bool> inSync;
  std::optional<bool> hydrated;
  PinState pin = PinState::None;
  std::optional<std::string> identity;  // at most 65,535 bytes as stored
  std::optional<std::int64_t> creationTicks;
  std::optional<std::uint16_t> realMode;  // 07777 bits
  std::optional<SyncRecord> synced;
  bool operator==(const StateRecord&) const = default;

  // Nothing is recorded: the item needs no attribute at all.
  bool Empty() const { return *this == StateRecord{}; }
};

// The stored form; empty when the record cannot be stored (an identity
// longer than 65,535 bytes, a mode or sync record out of range).
std::string EncodeStateRecord(const StateRecord& record);
// The record the bytes hold; nothing for any other version or any bytes
// that are not exactly one record.
std::optional<StateRecord> DecodeStateRecord(std::string_view bytes);

}  // namespace platform::state

// fanotify constants of the pre-content (HSM) interface, Linux 6.14 and
// later. The system header may predate them; the values are the kernel's
// documented user-space interface (include/uapi/linux/fanotify.h).
#pragma once

#include <sys/fanotify.h>

#include <cstdint>

#ifndef FAN_PRE_ACCESS
#define FAN_PRE_ACCESS 0x00100000
#endif
#ifndef FAN_RENAME
#define FAN_RENAME 0x10000000
#endif
#ifndef FAN_REPORT_DFID_NAME
#define FAN_REPORT_DFID_NAME (FAN_REPORT_DIR_FID | FAN_REPORT_NAME)
#endif
#ifndef FAN_EVENT_INFO_TYPE_DFID_NAME
#define FAN_EVENT_INFO_TYPE_DFID_NAME 2
#endif
#ifndef FAN_EVENT_INFO_TYPE_OLD_DFID_NAME
#define FAN_EVENT_INFO_TYPE_OLD_DFID_NAME 10
#endif
#ifndef FAN_EVENT_INFO_TYPE_NEW_DFID_NAME
#define FAN_EVENT_INFO_TYPE_NEW_DFID_NAME 12
#endif

namespace platform::cf {

// A permission answer that fails the access with this errno (FAN_DENY_ERRNO).
constexpr std::uint32_t DenyWithErrno(int err) {
  return FAN_DENY | ((static_cast<std::uint32_t>(err) & 0xffu) << 24);
}

// The range record of a pre-content event (FAN_EVENT_INFO_TYPE_RANGE).
constexpr std::uint8_t kInfoTypeRange = 6;
struct EventInfoRange {
  fanotify_event_info_header hdr;
  std::uint32_t pad;
  std::uint64_t offset;
  std::uint64_t count;
};

}  // namespace platform::cf

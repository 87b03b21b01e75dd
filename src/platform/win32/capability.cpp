/*
 * Reads and changes the calling thread's Linux capability sets for the two feature capabilities.
 * capget reads the sets and capset writes them, through a header and data pair sized for version 3
 * of that interface. Each call loads fresh sets, so nothing is kept between calls.
 */
#include "platform/win32/capability.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace platform {

namespace {

// The trailing return covers a value outside the enum's listed cases.
int KernelCapability(Capability capability) {
  switch (capability) {
    case Capability::FileContentEvents: return CAP_SYS_ADMIN;
    case Capability::Backup: return CAP_DAC_READ_SEARCH;
  }
  return CAP_SYS_ADMIN;
}

struct Sets {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  bool Load() { return ::syscall(SYS_capget, &header, data) == 0; }
  bool Store() { return ::syscall(SYS_capset, &header, data) == 0; }
};

// The bit within one 32-bit word; callers pick the word with cap / 32. For example, CAP_SYS_ADMIN
// (21) is bit 21 of data[0].
std::uint32_t Bit(int cap) { return 1u << (cap % 32); }

}  // namespace

bool HoldsCapability(Capability capability) {
  Sets sets;
  if (!sets.Load()) return false;
  const int cap = KernelCapability(capability);
  return (sets.data[cap / 32].permitted & Bit(cap)) != 0;
}

const char* CapabilityName(Capability capability) {
  switch (capability) {
    case Capability::FileContentEvents: return "CAP_SYS_ADMIN";
    case Capability::Backup: return "CAP_DAC_READ_SEARCH";
  }
  return "";
}

bool DropCapability(Capability capability) {
  Sets sets;
  if (!sets.Load()) return false;
  const int cap = KernelCapability(capability);
  // All three sets are cleared in one capset; clearing the permitted set is what keeps the thread
  // from raising the capability again.
  sets.data[cap / 32].effective &= ~Bit(cap);
  sets.data[cap / 32].permitted &= ~Bit(cap);
  sets.data[cap / 32].inheritable &= ~Bit(cap);
  return sets.Store();
}

}  // namespace platform

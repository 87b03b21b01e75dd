// The link between nimbrel-filterd and nimbrel-filter-holder (holder.cpp),
// the small process that owns the service's fanotify group so that the
// group, its marks and its waiting accesses outlive a stop, a restart or a
// crash of the service.
//
// Over a Unix SOCK_SEQPACKET socket only root reaches: the holder sends one
// packet to the one service it serves at a time, a byte (1 when a service
// held the group before, whose marks are still set) with the group's
// descriptor attached. The service then keeps the socket open for its
// whole life; the holder answers the group's events again once it closes.
//
// Thread-safety: no state.
#pragma once

#include <string>

namespace platform::filter {

inline constexpr const char* kDefaultHolderSocket = "/run/nimbrel/holder.sock";

// Descriptor numbers the service keeps below (RLIMIT_NOFILE): the holder
// refuses every event a service that ended had taken by trying each number
// below this one.
inline constexpr int kMaxServiceFds = 65536;

// The group's flags, the same in the holder and in a service without one.
unsigned GroupFlags();
unsigned GroupEventFlags();

// The group from the holder on socketPath, started first (from the folder
// of the running program) when none answers there. The descriptor, or -1
// with *error set; *link gets the socket to keep open, *inherited whether
// a service held the group before.
int HeldGroup(const std::string& socketPath, int* link, bool* inherited, std::string* error);

}  // namespace platform::filter

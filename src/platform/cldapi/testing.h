// Fault injection for the layer's own tests: failures the kernel produces
// only under conditions a test cannot arrange (out of memory, a failing
// disk). Not for use by the system. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>

namespace platform::cf::testing {

// The nth pre-content mark from now on (1: the next one) fails with err;
// nth 0 switches the failure off.
void FailNthMark(int nth, int err);

// The largest number of worker threads of a connection connected from now
// on, and the time a fetch may go without a block once its callback runs;
// 0 gives back the defaults.
void SetFetchLimits(std::size_t maxWorkers, std::chrono::milliseconds idleTimeout);

// The next count data syncs of completing fetches fail with err.
void FailDataSyncs(int count, int err);

}  // namespace platform::cf::testing

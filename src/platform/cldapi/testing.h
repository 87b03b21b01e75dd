// Fault injection for the layer's own tests: failures the kernel produces
// only under conditions a test cannot arrange (out of memory, a failing
// disk). Not for use by the system. Thread-safe.
#pragma once

namespace platform::cf::testing {

// The nth pre-content mark from now on (1: the next one) fails with err;
// nth 0 switches the failure off.
void FailNthMark(int nth, int err);

// The next count data syncs of completing fetches fail with err.
void FailDataSyncs(int count, int err);

}  // namespace platform::cf::testing

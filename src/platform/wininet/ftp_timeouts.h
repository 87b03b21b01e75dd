// Time-outs of the FTP client. Every network wait of the layer is bounded by
// one of them. The defaults suit real servers (connect 15 s, reply 30 s,
// data 30 s); tests shorten them. Thread-safe: values are atomics read at
// the start of each wait.
#pragma once

namespace platform::ftp {

struct Timeouts {
  int connectMs = 15000;  // TCP connect of the control and data connections
  int replyMs = 30000;    // each wait for (more of) a control reply
  int dataMs = 30000;     // each wait for data on a data connection
};

Timeouts CurrentTimeouts();
// Replaces the time-outs for every later wait (any thread).
void SetTimeoutsForTesting(const Timeouts& timeouts);
// Back to the defaults.
void ResetTimeoutsForTesting();

}  // namespace platform::ftp

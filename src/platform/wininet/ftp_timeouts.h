// Time limits of the FTP client, settings of the layer. Every network wait
// is bounded twice: by silence (no byte for a while) and as a whole, so that
// a server trickling one byte at a time holds no call for longer than the
// limits below. The defaults suit real servers over slow links; tests
// shorten them. Thread-safe: the values are atomics, read at the start of
// each wait or transfer, so a change applies to later waits on every thread.
#pragma once

namespace platform::ftp {

struct Timeouts {
  // TCP connect of the control and data connections, as a whole.
  int connectMs = 15000;
  // Silence: the longest wait for any byte of a control reply.
  int replyMs = 30000;
  // Silence: the longest wait for any byte on a data connection.
  int dataMs = 30000;
  // A whole reply, with the preliminary replies before it (and the whole
  // greeting, "120" replies included).
  int replyDeadlineMs = 60000;
  // Minimum rate of a data transfer: fewer than minRateBytes bytes per
  // second over a whole window of rateWindowMs is a stall and fails the
  // transfer (ERROR_INTERNET_TIMEOUT). minRateBytes 0 turns the rule off.
  int minRateBytes = 1024;
  int rateWindowMs = 30000;
  // The whole abort sequence of a transfer closed early (ABOR, NOOP and
  // their replies); past it the connection is dropped.
  int abortMs = 5000;
  // How long the data connection may still deliver after the transfer's
  // final reply has come; data that keeps coming past it fails the transfer.
  int afterFinalMs = 2000;
};

Timeouts CurrentTimeouts();
// Replaces the limits for every later wait (any thread).
void SetTimeouts(const Timeouts& timeouts);
// The same, under the name tests use; ResetTimeoutsForTesting restores the
// defaults.
void SetTimeoutsForTesting(const Timeouts& timeouts);
void ResetTimeoutsForTesting();

}  // namespace platform::ftp

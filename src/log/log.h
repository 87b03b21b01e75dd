// The per-connection event log: one UTF-8 text file per connection and day of
// start, in the folder "Log" beside the executable. Lines are
// "[HH:MM:SS] message" ended by CR LF; the file is opened, appended to and
// closed for every line, so a line is on disk when WriteLog returns.
//
// Thread-safety: OpenLog runs on the user-interface thread before the
// connection's other threads start. WriteLog may be called from any thread;
// one process-wide lock serialises all writes, so lines never interleave and
// appear in the order the writers obtained the lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "config/connection.h"

// Prepares the day's log file of the connection and sets its logFilePath:
// creates the "Log" folder when nothing is there and an empty file when none
// exists (an existing file is appended to, never truncated). False when the
// folder cannot be created or the executable's folder is unknown; logFilePath
// then keeps its value. An error while testing whether the folder or the file
// exists (other than absence) is thrown as std::filesystem::filesystem_error.
bool OpenLog(Tarnwell_Connection& connection);

// Appends one time-stamped line. The message is dropped when the connection
// has no log file yet or the file no longer exists (it is not re-created
// here); any failure drops it silently. Never throws.
void WriteLog(const Tarnwell_Connection& connection, std::u16string message);

// The log of a partition that loading left out, which has no connection:
// the day's file "<dd-mm-yy>_partition-<number>.log.txt" (number: its
// position in PARTITIONS) in the same folder, made as OpenLog makes one;
// the line is appended as WriteLog does. Never throws.
void WriteLeftOutPartitionLog(std::int32_t number, const std::u16string& message);

// Tests only: the clock that OpenLog and WriteLog read, in seconds since the
// epoch, converted to local time. An empty function restores the system
// clock. A value that local time cannot represent gives "Invalid DateTime".
void SetLogClockForTests(std::function<std::time_t()> clock);

// What Start needs besides the configuration: the filter service
// (nimbrel-filterd), which owns the kernel's file events for every user.
// The program itself holds no privilege. Without the service the folders
// would be registered and then fail file by file, so Start checks first and
// says plainly what is missing and how to start it.
//
// Thread-safety: runs on the thread that owns the sync commands.
#pragma once

#include <cstddef>
#include <string>

// The sentence of the balloon and the log line.
std::u16string FilterServiceNotice();

// The lines added under the status text (each ending with CR LF).
std::u16string FilterServiceStatusLines();

// When there are connections and the service does not answer: shows the
// balloon, writes the notice to every connection's log (opening the day's
// log first), prints an English diagnostic line with the reason, and shows
// the inactive status text (one error per connection) followed by the
// status lines. Returns true when it reported, i.e. Start must not go on.
bool ReportFilterServiceUnreachable(std::size_t configuredPartitions);

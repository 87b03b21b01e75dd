// What Start needs from the process's privileges. On-demand download and the
// rename and delete notices of a connected folder need CAP_SYS_ADMIN (the
// kernel's pre-content and directory-entry file events); converting an "fs"
// partition's files needs the backup privilege (CAP_DAC_READ_SEARCH). A
// process without them would register the folders and then fail file by
// file, so Start checks first and says plainly what is missing.
//
// Thread-safety: runs on the thread that owns the sync commands.
#pragma once

#include <string>
#include <vector>

// The capabilities that the current connections need and the calling thread
// lacks, by their kernel names ("CAP_SYS_ADMIN"); empty when nothing is
// missing or there is no connection.
std::vector<std::u16string> MissingStartPrivileges();

// The sentence of the balloon and the log line: what is missing and how to
// grant it, for the executable at executablePath.
std::u16string MissingPrivilegesNotice(const std::vector<std::u16string>& missing,
                                       const std::u16string& executablePath);

// The lines added under the status text (each ending with CR LF).
std::u16string MissingPrivilegesStatusLines(const std::vector<std::u16string>& missing,
                                            const std::u16string& executablePath);

// When privileges are missing: shows the balloon, writes the notice to every
// connection's log (opening the day's log first), prints an English
// diagnostic line, and shows the inactive status text (one error per
// connection) followed by the status lines. Returns true when it reported,
// i.e. Start must not go on; false when nothing is missing.
bool ReportMissingStartPrivileges(std::size_t configuredPartitions);

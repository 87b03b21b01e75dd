// Running another program and waiting for it, without a shell: the program's
// path and its arguments travel as a list, so blanks, quotes or shell
// characters in them are never interpreted.
//
// Thread-safe.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Starts program (a full path) with the arguments, its standard input from
// /dev/null and its output shared with this process, and waits for it to end.
// Returns its exit status, 128 + the signal number when a signal ended it, or
// -1 when it could not be started (a missing program is not an error of the
// caller: the result simply says it did not run).
int RunProgramAndWait(const std::u16string& program, const std::vector<std::u16string>& arguments);

}  // namespace platform

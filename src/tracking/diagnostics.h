// English diagnostic lines on the process's standard output (a windowed
// program shows them nowhere; nimbrel-inspect and tests read them).
//
// Thread-safety: any thread; each line is written with one call and flushed,
// so lines of different threads never interleave.
#pragma once

#include <string>
#include <string_view>

// Writes text as it is.
void WriteDiagnostic(std::string_view text);

// Writes format with its one "%s" replaced by the UTF-8 form of path.
void WriteDiagnostic(const char* format, const std::u16string& path);

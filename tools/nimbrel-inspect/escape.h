// Printing texts on one line: shared by the subcommands whose output is
// read line by line. Pure functions; thread-safe.
#pragma once

#include <string>

// The UTF-8 form of the text with "\" and control characters escaped ("\\",
// "\n", "\r", "\t", "\xNN"), so that it stays on one line.
std::string EscapeLine(const std::u16string& text);

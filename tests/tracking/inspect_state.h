// What `nimbrel-inspect state` says of a path, for the end-to-end tests of
// the started program (NIMBREL_INSPECT names the tool in their targets).
#pragma once

#include <string>

#include "run_process.h"

namespace nimbrel::test {

// The tool's state line for path (see tools/nimbrel-inspect/cmd_state.cpp).
inline std::string State(const std::string& path) {
  return RunAs(0, 0, {NIMBREL_INSPECT, "state", path}).output;
}

inline bool Has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

}  // namespace nimbrel::test

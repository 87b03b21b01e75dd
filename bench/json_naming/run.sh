#!/usr/bin/env bash
# JSON reader and file-name decomposition throughput. $1: absolute build folder.
# Figures are meaningful in a Release build without sanitizers.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
cmake --build "$build" --target json_naming_bench >/dev/null
"$build/bench/json_naming/json_naming_bench"

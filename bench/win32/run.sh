#!/usr/bin/env bash
# File layer: watch set-up, change delivery, attribute reads. $1: absolute
# build folder. Figures are meaningful in a Release build without sanitizers.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
cmake --build "$build" --target win32_bench >/dev/null
"$build/bench/win32/win32_bench"

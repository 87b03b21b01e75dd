#!/usr/bin/env bash
# Sync-root lookups and item-property updates. $1: absolute build folder.
# Figures are meaningful in a Release build without sanitizers.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
cmake --build "$build" --target storage_bench >/dev/null
"$build/bench/storage/storage_bench"

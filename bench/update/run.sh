#!/usr/bin/env bash
# Update ("Обновить": the refresh, then the start's population) against the
# population of a first start, over one tree of 11,001 entries, with the FTP
# commands each sends. $1: absolute build folder. Needs root (pre-content
# events). Figures are meaningful in a Release build without sanitizers.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
cmake --build "$build" --target update_bench >/dev/null
source "$(dirname "$0")/../filterd.sh"
filterd_run "$build" "$build/bench/update/update_bench" "${UPDATE_BENCH_FOLDERS:-100}" "${UPDATE_BENCH_FILES:-109}"

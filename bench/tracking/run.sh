#!/usr/bin/env bash
# Pin to hydrated of a 100 MiB file against curl of it, and Update over 2,000
# files against their listing. $1: absolute build folder. Needs root.
# Figures are meaningful in a Release build without sanitizers.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
cmake --build "$build" --target tracking_bench >/dev/null
source "$(dirname "$0")/../filterd.sh"
filterd_run "$build" "$build/bench/tracking/tracking_bench" "${TRACKING_BENCH_MIB:-100}" "${TRACKING_BENCH_FILES:-2000}"

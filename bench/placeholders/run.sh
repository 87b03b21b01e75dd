#!/usr/bin/env bash
# Placeholder creation rate, 1 GiB hydration against cp on the same disk, and
# the cost of reading hydrated files in a connected sync root. $1: absolute
# build folder. Figures are meaningful in a Release build without sanitizers;
# needs root and Linux 6.14+ (prints "skipped" otherwise).
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
cmake --build "$build" --target placeholders_bench >/dev/null
source "$(dirname "$0")/../filterd.sh"
filterd_run "$build" "$build/bench/placeholders/placeholders_bench" "${PLACEHOLDER_BENCH_MIB:-1024}"

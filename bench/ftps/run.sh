#!/usr/bin/env bash
# Download speed of the WinINet layer over explicit TLS against
# curl --ssl-reqd (256 MiB, same server, same run). $1: absolute build
# folder. Figures are meaningful in a Release build without sanitizers.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
cmake --build "$build" --target ftps_bench >/dev/null
"$build/bench/ftps/ftps_bench" "${FTPS_BENCH_MIB:-256}"

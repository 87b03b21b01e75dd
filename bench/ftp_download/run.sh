#!/usr/bin/env bash
# Download speed of the WinINet layer against curl (256 MiB, same server)
# and the cost of listing 2,000 folders. $1: absolute build folder.
# Figures are meaningful in a Release build without sanitizers.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
cmake --build "$build" --target ftp_download_bench >/dev/null
"$build/bench/ftp_download/ftp_download_bench" "${FTP_BENCH_MIB:-256}" "${FTP_BENCH_FOLDERS:-2000}"

#!/usr/bin/env bash
# Lists generated server trees through ListServerTree; $1 is the absolute
# build folder.
set -euo pipefail
exe="$1/bench/listing/bench_listing"
if [ ! -x "$exe" ]; then
  echo "bench_listing was not built (needs the FTP layer)"; exit 0
fi
"$exe"

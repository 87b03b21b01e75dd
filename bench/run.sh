#!/usr/bin/env bash
# Runs every benchmark: each folder's run.sh gets the build folder (absolute).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
for script in bench/*/run.sh; do
  echo "== ${script%/run.sh}"
  bash "$script" "$build"
done

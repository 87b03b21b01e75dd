#!/usr/bin/env bash
# A user's reads while a second user attacks nimbrel-filterd
# (bench/filterd.sh run on its own; $1: absolute build folder; needs root).
set -euo pipefail
exec bash "$(dirname "$0")/../filterd.sh" "$@"

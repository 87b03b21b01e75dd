#!/usr/bin/env bash
# Population of a tree served by a real vsftpd on loopback (BENCH_SERVER=
# pyftpdlib: the tests' Python server), from the start of nimbrel-inspect start to its
# "started" line, with the peak memory of the process (/usr/bin/time -v):
# 11,001 entries (1,000 folders of 10 files, under one folder) and 110,001
# entries (10,000 folders). Goal: 110,001 entries within 12 s and 88 MiB.
# $1: absolute build folder (Release); needs root (the filter service).
# POPULATION_SIZES picks the trees by folder count (default "1000 10000").
set -euo pipefail
build=${1:?usage: population.sh BUILD_DIR}
here=$(cd "$(dirname "$0")/../.." && pwd)
source "$here/bench/filterd.sh"
source "$here/bench/partition.sh"
inspect="$build/tools/nimbrel-inspect/nimbrel-inspect"
cmake --build "$build" --target nimbrel-inspect >/dev/null
if [ "$(id -u)" != 0 ] || [ ! -x /usr/bin/time ]; then
  echo "population benchmark: needs root and /usr/bin/time; skipped"
  exit 0
fi
work=$(mktemp -d /var/tmp/nimbrel-bench-XXXXXX)
chmod 755 "$work"
trap bench_end EXIT

filterd_start "$build" "$work/filterd"
for folders in ${POPULATION_SIZES:-1000 10000}; do
  rm -rf "$work/srv" "$work/state"
  mkdir -p "$work/srv/tree"
  python3 - "$work/srv/tree" "$folders" <<'PY'
import os, sys
root, folders = sys.argv[1], int(sys.argv[2])
for d in range(folders):
    folder = os.path.join(root, "d%05d" % d)
    os.mkdir(folder)
    for f in range(10):
        with open(os.path.join(folder, "f%02d.txt" % f), "w") as out:
            out.write("x")
PY
  start_server "$work/srv"
  settle
  partition_wrap=(/usr/bin/time -v -o "$work/time")
  start_partition "$work/local" "$port"
  stop_partition
  entries=$(find "$work/local" -mindepth 1 | wc -l)
  kib=$(awk -F: '/Maximum resident/ {gsub(/ /, "", $2); print $2}' "$work/time")
  printf 'population of %d entries (%d folders): %.2f s to "started" (includes the 1 s pause after registration), peak %.1f MiB\n' \
    "$entries" "$folders" "$started_after" "$(echo "$kib / 1024" | bc -l)"
  echo "  (server: $server_kind; goal for 110,001 entries: 12 s and 88 MiB)"
  bench_servers_stop
done

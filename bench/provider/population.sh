#!/usr/bin/env bash
# Population of a served tree, from the start of nimbrel-inspect start to its
# "started" line, with the peak memory of the process (/usr/bin/time -v):
# 11,001 entries (1,000 folders of 10 files, under one folder) and 110,001
# entries (10,000 folders). Goal: 110,001 entries within 12 s and 88 MiB.
# $1: absolute build folder (Release); needs root (the filter service).
# POPULATION_SIZES picks the trees by folder count (default "1000 10000").
set -euo pipefail
build=${1:?usage: population.sh BUILD_DIR}
here=$(cd "$(dirname "$0")/../.." && pwd)
source "$here/bench/filterd.sh"
inspect="$build/tools/nimbrel-inspect/nimbrel-inspect"
cmake --build "$build" --target nimbrel-inspect >/dev/null
if [ "$(id -u)" != 0 ] || [ ! -x /usr/bin/time ]; then
  echo "population benchmark: needs root and /usr/bin/time; skipped"
  exit 0
fi
work=$(mktemp -d /var/tmp/nimbrel-bench-XXXXXX)
chmod 755 "$work"
server_pid=
cleanup() {
  filterd_stop
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

filterd_start "$build" "$work/filterd"
for folders in ${POPULATION_SIZES:-1000 10000}; do
  rm -rf "$work/srv" "$work/local" "$work/state"
  mkdir -p "$work/srv/tree" "$work/local" "$work/app"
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
  # The server ends when its standard input, a pipe this script holds, closes.
  rm -f "$work/server-in"; mkfifo "$work/server-in"
  exec {srv_out}< <(exec /usr/bin/python3 "$here/tests/fixtures/ftp_server.py" --root "$work/srv" <"$work/server-in")
  server_pid=$!
  exec {srv_in}>"$work/server-in"
  read -r -t 30 port <&"$srv_out"
  printf '{"PARAMETERS": {}, "PARTITIONS": [{"NAME": "bench", "PROTOCOL": {"TRANSPORT": "ftp", "APPLIED": "folders"}, "LOCAL_PATH": "%s", "CONNECTION": {"URL": "127.0.0.1", "LOGIN": "user", "PASSWORD": "pass", "PORT": %s, "ENCODING": 65001}}]}\n' \
    "$work/local" "$port" >"$work/app/nimbrel_cfg.json"
  rm -f "$work/in" "$work/out"; mkfifo "$work/in"
  begin=$(date +%s.%N)
  NIMBREL_STATE_DIR="$work/state" /usr/bin/time -v -o "$work/time" "$inspect" start "$work/app/nimbrel_cfg.json" <"$work/in" >"$work/out" 2>&1 &
  pid=$!
  exec {nin}>"$work/in"
  until grep -qx started "$work/out"; do
    kill -0 "$pid" 2>/dev/null || { echo "nimbrel-inspect start ended early:"; cat "$work/out"; exit 1; }
    sleep 0.01
  done
  end=$(date +%s.%N)
  echo exit >&"$nin"; exec {nin}>&-
  wait "$pid" 2>/dev/null || true
  entries=$(find "$work/local" -mindepth 1 | wc -l)
  kib=$(awk -F: '/Maximum resident/ {gsub(/ /, "", $2); print $2}' "$work/time")
  printf 'population of %d entries (%d folders): %.2f s to "started" (includes the 1 s pause after registration), peak %.1f MiB\n' \
    "$entries" "$folders" "$(echo "$end - $begin" | bc -l)" "$(echo "$kib / 1024" | bc -l)"
  exec {srv_in}>&- {srv_out}<&-
  wait "$server_pid" 2>/dev/null || true
  server_pid=
done

#!/usr/bin/env bash
# One hydration run, for comparing two builds side by side ($1: absolute
# build folder; $2: a folder holding big.bin and small/f001.bin ... served
# over FTP). Starts nimbrel-filterd when the build has it, then a partition
# on the served tree through nimbrel-inspect start, and prints the seconds
# of cat of big.bin and of cat of the 200 small placeholders one after
# another:   cat_big SECONDS cat_small SECONDS
# Needs root.
set -euo pipefail
build=${1:?usage: hydration.sh BUILD_DIR SERVED_DIR}
served=${2:?usage: hydration.sh BUILD_DIR SERVED_DIR}
here=$(cd "$(dirname "$0")/../.." && pwd)
source "$here/bench/filterd.sh"
inspect="$build/tools/nimbrel-inspect/nimbrel-inspect"

work=$(mktemp -d /var/tmp/nimbrel-hydration-XXXXXX)
chmod 755 "$work"
nimbrel_pid=
server_pid=
cleanup() {
  [ -n "$nimbrel_pid" ] && kill "$nimbrel_pid" 2>/dev/null && wait "$nimbrel_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  filterd_stop
  rm -rf "$work"
}
trap cleanup EXIT
now() { date +%s.%N; }

filterd_start "$build" "$work/filterd"
# The server ends when its standard input closes.
mkfifo "$work/server-in"
exec {srv_out}< <(exec /usr/bin/python3 "$here/tests/fixtures/ftp_server.py" --root "$served" <"$work/server-in")
server_pid=$!
exec {srv_in}>"$work/server-in"
read -r -t 30 port <&"$srv_out"
mkdir -p "$work/app" "$work/local"
printf '{"PARAMETERS": {}, "PARTITIONS": [{"NAME": "bench", "PROTOCOL": {"TRANSPORT": "ftp", "APPLIED": "folders"}, "LOCAL_PATH": "%s", "CONNECTION": {"URL": "127.0.0.1", "LOGIN": "user", "PASSWORD": "pass", "PORT": %s, "ENCODING": 65001}}]}\n' \
  "$work/local" "$port" >"$work/app/nimbrel_cfg.json"
mkfifo "$work/in"
NIMBREL_STATE_DIR="$work/state" "$inspect" start "$work/app/nimbrel_cfg.json" <"$work/in" >"$work/out" 2>&1 &
nimbrel_pid=$!
exec {nin}>"$work/in"
until grep -qx started "$work/out"; do
  kill -0 "$nimbrel_pid" 2>/dev/null || { cat "$work/out"; exit 1; }
  sleep 0.01
done
begin=$(now); cat "$work/local/big.bin" >/dev/null; end=$(now)
cat_big=$(echo "$end - $begin" | bc -l)
begin=$(now); for f in "$work"/local/small/*.bin; do cat "$f" >/dev/null; done; end=$(now)
cat_small=$(echo "$end - $begin" | bc -l)
echo exit >&"$nin"
exec {nin}>&-
wait "$nimbrel_pid" 2>/dev/null || true
nimbrel_pid=
printf 'cat_big %.3f cat_small %.3f\n' "$cat_big" "$cat_small"

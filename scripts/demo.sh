#!/usr/bin/env bash
# The demo: the program itself on the bundled demo tree.
#
#   bash scripts/demo.sh BUILD_DIR      (make demo uses BUILD_DIR=build)
#
# It starts the filter service nimbrel-filterd (as root, through sudo when
# run as another user) on a private socket and state folder, and runs the
# program itself as the user who runs the demo. It serves demo/server over
# FTP on a free loopback port
# (tests/fixtures/ftp_server.py, Debian's python3-pyftpdlib) with a one-time
# password, writes a configuration for it beside the program
# (BUILD_DIR/bin/nimbrel_cfg.json, with the naming file Naming/demo.json and
# the partition icon ICO/demo.svg), starts `nimbrel` (under Xvfb when there
# is no display), clicks "Старт", shows from the outside the populated
# folder, an on-demand download and the log, saves a picture of the window
# as BUILD_DIR/demo-window.png and ends the program with "Выход из программы".
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/program_ui.sh

build=$(cd "${1:-build}" && pwd)
bin="$build/bin"
program="$bin/nimbrel"
extension="$bin/nimbrel-context-menu"
inspect="$build/tools/nimbrel-inspect/nimbrel-inspect"
shot="$build/tools/nimbrel-shot/nimbrel-shot"
filterd="$build/src/platform/filter/nimbrel-filterd"
for tool in "$program" "$extension" "$inspect" "$shot" "$filterd"; do
  if [ ! -x "$tool" ]; then
    echo "demo: $tool is missing; build first (make build)" >&2
    exit 1
  fi
done

work=$(mktemp -d /var/tmp/nimbrel-demo-XXXXXX)
local_folder="$work/Nimbrel demo"
program_pid=""
filter_pid=""
as_root=""
[ "$(id -u)" = 0 ] || as_root="sudo"
# The service's folder is root's: it holds the service's state.
filter_dir=$($as_root mktemp -d /var/tmp/nimbrel-filterd-XXXXXX)
$as_root chmod 755 "$filter_dir"

# The server ends when its standard input closes, so it cannot outlive this
# script; the trap stops everything on every way out.
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
coproc server {
  exec /usr/bin/python3 tests/fixtures/ftp_server.py \
    --root demo/server --user demo --password "$password"
}
server_pid=$server_PID
finish() {
  if [ -n "$program_pid" ]; then kill "$program_pid" 2>/dev/null || true; wait "$program_pid" 2>/dev/null || true; fi
  { exec {server[1]}>&-; } 2>/dev/null || true
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  ui_stop_display
  if [ -n "$filter_pid" ]; then $as_root kill "$filter_pid" 2>/dev/null || true; wait "$filter_pid" 2>/dev/null || true; fi
  $as_root rm -rf "$filter_dir"
  rm -f "$bin/nimbrel_cfg.json"
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 1' INT TERM HUP

if ! read -r -t 60 port <&"${server[0]}" || ! [[ "$port" =~ ^[0-9]+$ ]]; then
  echo "demo: the FTP server did not start" >&2
  exit 1
fi
echo "== Demo FTP server on 127.0.0.1:$port serving demo/server (login demo)"

# The filter service owns the kernel's file events; the program reaches it
# through NIMBREL_FILTER_SOCKET and holds no privilege itself.
exec {filter_out}< <(exec $as_root "$filterd" --socket "$filter_dir/filter.sock" --state "$filter_dir/state")
filter_pid=$!
# It says how it holds placeholders ("events: ...") on the line before "ready".
ready=""
while read -r -t 60 ready <&"$filter_out" && [ "$ready" != ready ]; do :; done
if [ "$ready" != ready ]; then
  echo "demo: nimbrel-filterd did not start" >&2
  exit 1
fi
export NIMBREL_FILTER_SOCKET="$filter_dir/filter.sock"
echo "== nimbrel-filterd runs as root on $NIMBREL_FILTER_SOCKET; nimbrel runs as $(id -un)"

# The configuration beside the program. It holds the one-time password, so
# only its owner may read it.
mkdir -p "$bin/Naming" "$bin/ICO"
cp demo/program/Naming/demo.json "$bin/Naming/"
cp demo/program/ICO/demo.svg "$bin/ICO/"
(
  umask 077
  cat >"$bin/nimbrel_cfg.json" <<JSON
{
  "PARAMETERS": {"AUTORUN": 0, "LOG": 1, "TRAY_ICON": 1},
  "PARTITIONS": [
    {"NAME": "Демо", "PROTOCOL": {"TRANSPORT": "ftp", "APPLIED": "folders", "VERSION": "1"},
     "LOCAL_PATH": "$local_folder",
     "CONNECTION": {"URL": "127.0.0.1", "PORT": $port, "LOGIN": "demo", "PASSWORD": "$password", "ENCODING": 65001},
     "NAMING": "demo.json",
     "DISPLAY": {"PARTITION_ICON": "demo.svg"}}
  ]
}
JSON
)
echo "== Configuration $bin/nimbrel_cfg.json: partition \"Демо\" in \"$local_folder\""

ui_start_display
[ -n "$ui_xvfb_pid" ] && echo "== No display: running under Xvfb on $DISPLAY"
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$work/run"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
fi
export NIMBREL_STATE_DIR="$work/state"
# The log of the day may hold lines of earlier runs: only the new ones are
# shown at the end.
log_file="$bin/Log/$(date +%d-%m-%y)_0.log.txt"
log_lines=$( [ -f "$log_file" ] && wc -l <"$log_file" || echo 0)
"$program" >"$work/program.out" 2>&1 &
program_pid=$!
fail() {
  echo "demo: $1" >&2
  cat "$work/program.out" >&2
  exit 1
}
wid=$(ui_wait_window "Orvane-Nimbrel v0.1") || fail "the main window did not appear"
# The window handles clicks once the program answers its extension program.
ui_wait_program "$extension" || fail "the program does not answer"
echo "== nimbrel runs (pid $program_pid); clicking \"Старт\""
ui_click "$wid" $UI_START
# Start fills the folder on the window's thread; the program answers its
# extension program again once Start is over.
ui_wait_until 120 test -e "$local_folder/readme.txt" || fail "no placeholders after Start"
ui_wait_program "$extension" || fail "Start did not end"

echo
echo "== The partition's folder, from the outside (placeholders hold no data until read):"
(cd "$local_folder" && find . -mindepth 1 | sort | while IFS= read -r item; do
  name=${item#./}
  if [ -d "$item" ]; then
    echo "  $name/"
  elif [ "$name" = .directory ]; then
    echo "  $name (the partition icon ICO/demo.svg, for the file manager)"
  else
    "$inspect" state "$item" |
      sed -E 's/^.*placeholder=(\S+) hydrated=(\S+) insync=(\S+) .* size=(\S+) ondisk=(\S+) .*/\4 bytes, \5 on disk, placeholder \1, in sync \3/' |
      sed "s|^|  $name: |"
  fi
done)
echo
echo "== A file's metadata from its name (naming file demo.json):"
/usr/bin/python3 - "$local_folder/PRJ1/AR/PRJ1-AR-PLN_001-01.pdf" <<'PY' || true
import os, sys
try:
    print("  " + os.getxattr(sys.argv[1], "user.xdg.comment").decode())
except OSError:
    print("  (no metadata comment)")
PY
echo
echo "== On-demand download: cat \"$local_folder/readme.txt\""
timeout 60 cat "$local_folder/readme.txt" | sed 's/^/  /'
echo
echo "  after it: $("$inspect" state "$local_folder/readme.txt" | sed -E 's/^.* (hydrated=\S+) .* (size=\S+ ondisk=\S+) .*/\1 \2/')"

# The counters follow the download through the window's thread.
ui_wait_program "$extension" || fail "the program does not answer"
"$shot" "$wid" "$build/demo-window.png"
echo
echo "== The window's status text is in the picture $build/demo-window.png"
echo
echo "== What this run wrote to the partition's log $log_file:"
tail -n +"$((log_lines + 1))" "$log_file" | tr -d '\r' | sed 's/^/  /'

echo
echo "== Clicking \"Выход из программы\""
ui_click "$wid" $UI_EXIT
ui_wait_until 120 eval '! kill -0 "$program_pid" 2>/dev/null' || fail "the program did not end after Exit"
status=0
wait "$program_pid" || status=$?
program_pid=""
echo "== nimbrel ended with status $status; its diagnostic output:"
grep -v '^QStandardPaths' "$work/program.out" | sed 's/^/  /' || true

#!/usr/bin/env bash
# The demo: serves the bundled tree demo/server over FTP on a free loopback
# port (tests/fixtures/ftp_server.py, Debian's python3-pyftpdlib) with the
# login "demo" and a one-time password, lists the whole server tree through
# nimbrel-inspect ls-server (the listing a partition start reads, UTF-8 names),
# then starts a partition on it without a window (nimbrel-inspect start):
# the local folder fills with placeholders that hold no data, and reading
# one downloads it on demand. On-demand download needs root and Linux 6.14
# or later (fanotify pre-content events); elsewhere that part is skipped.
#
#   bash scripts/demo.sh BUILD_DIR      (make demo uses BUILD_DIR=build)
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(cd "${1:-build}" && pwd)
inspect="$build/tools/nimbrel-inspect/nimbrel-inspect"
if [ ! -x "$inspect" ]; then
  echo "demo: $inspect is missing; build first (make build)" >&2
  exit 1
fi

# The server ends when its standard input closes, so it cannot outlive this
# script; the trap stops it on every way out.
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
coproc server {
  exec /usr/bin/python3 tests/fixtures/ftp_server.py \
    --root demo/server --user demo --password "$password"
}
server_pid=$server_PID
server_in=${server[1]}
server_out=${server[0]}
stop_server() {
  { exec {server_in}>&-; } 2>/dev/null || true
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}
trap stop_server EXIT

if ! read -r -t 60 port <&"$server_out" || ! [[ "$port" =~ ^[0-9]+$ ]]; then
  echo "demo: the FTP server did not start" >&2
  exit 1
fi

echo "Demo FTP server on 127.0.0.1:$port serving demo/server (login demo)."
echo "nimbrel-inspect ls-server 127.0.0.1 $port demo 65001:"
echo
printf '%s\n' "$password" | "$inspect" ls-server 127.0.0.1 "$port" demo 65001

echo
if [ "$(id -u)" != 0 ]; then
  echo "(The partition part of the demo needs root: on-demand download uses fanotify pre-content events.)"
  exit 0
fi

# A partition folder, the program's folder (configuration, "Log") and the
# platform's state on the disk (/var/tmp), removed again at the end.
work=$(mktemp -d /var/tmp/nimbrel-demo-XXXXXX)
chmod 755 "$work"
mkdir -p "$work/app" "$work/Nimbrel"
printf '{"PARAMETERS": {}, "PARTITIONS": [{"NAME": "Demo", "PROTOCOL": {"TRANSPORT": "ftp", "APPLIED": "folders"}, "LOCAL_PATH": "%s", "CONNECTION": {"URL": "127.0.0.1", "LOGIN": "demo", "PASSWORD": "%s", "PORT": %s, "ENCODING": 65001}}]}\n' \
  "$work/Nimbrel" "$password" "$port" > "$work/app/nimbrel_cfg.json"
chmod 600 "$work/app/nimbrel_cfg.json"

# The tool talks through two named pipes: commands in, lines out.
mkfifo "$work/in" "$work/out"
NIMBREL_STATE_DIR="$work/state" "$inspect" start "$work/app/nimbrel_cfg.json" \
  <"$work/in" >"$work/out" 2>&1 &
nimbrel_pid=$!
exec {nimbrel_in}>"$work/in" {nimbrel_out}<"$work/out"
stop_all() {
  { exec {nimbrel_in}>&-; } 2>/dev/null || true
  wait "$nimbrel_pid" 2>/dev/null || true
  rm -rf "$work"
  stop_server
}
trap stop_all EXIT

# Reads the tool's lines up to the one given; prints the system's own lines.
follow() {
  local line
  while IFS= read -r -t 60 line <&"$nimbrel_out"; do
    case "$line" in
      "$1") return 0 ;;
      status*) ;;
      *) printf '  | %s\n' "$line" ;;
    esac
  done
  echo "demo: nimbrel-inspect start did not answer" >&2
  exit 1
}

echo "nimbrel-inspect start (Start of the partition \"Demo\" in $work/Nimbrel):"
follow started
echo
echo "The partition folder after Start: the server's tree as placeholders (no data on the disk):"
(cd "$work/Nimbrel" && find . -mindepth 1 | sort | while IFS= read -r item; do
  if [ -d "$item" ]; then
    printf '  %s\tfolder\n' "${item#./}"
  else
    "$inspect" state "$item" | sed -E 's/^.\/(.*) placeholder=(\S+) hydrated=(\S+) insync=(\S+) .* size=(\S+) ondisk=(\S+) .*/  \1\tsize \5, on disk \6, hydrated \3, in sync \4/'
  fi
done)
echo
file="$work/Nimbrel/Документы/Пояснительная записка.txt"
state() {
  "$inspect" state "$file" | sed -E 's/.* hydrated=(\S+) .* size=(\S+) ondisk=(\S+) .*/size \2, on disk \3, hydrated \1/'
}
echo "Before reading: $(state)"
echo "cat Документы/Пояснительная записка.txt (downloaded on demand):"
sed 's/^/  > /' "$file"
echo "After reading:  $(state)"
echo
echo "exit:"
echo exit >&"$nimbrel_in"
follow "done exit"

#!/usr/bin/env bash
# The demo: serves the bundled tree demo/server over FTP on a free loopback
# port (tests/fixtures/ftp_server.py, Debian's python3-pyftpdlib) with the
# login "demo" and a one-time password, lists the whole server tree through
# nimbrel-inspect ls-server (the listing a partition start reads, UTF-8 names)
# and stops the server again.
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

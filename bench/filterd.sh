# Sourced by the benchmarks that fill placeholders: starts nimbrel-filterd of
# the build (as root, on a private socket in a folder of the benchmark) and
# points NIMBREL_FILTER_SOCKET at it; filterd_stop ends it. A build without
# the service (an older one, measured side by side) runs without it.
# Arguments after the folder go to the service (--events open, ...); the
# line it prints on how it holds placeholders is kept in filterd_mode.
filterd_start() {
  local build=$1 folder=$2
  shift 2
  local filterd="$build/src/platform/filter/nimbrel-filterd"
  cmake --build "$build" --target nimbrel-filterd >/dev/null 2>&1 || return 0
  [ -x "$filterd" ] || return 0
  mkdir -p "$folder"
  chmod 755 "$folder"
  # The benchmarks read as root: root's readers are served.
  exec {filterd_out}< <(exec "$filterd" --socket "$folder/filter.sock" --state "$folder/state" \
    --root-readers allow "$@")
  filterd_pid=$!
  local line=""
  filterd_mode=""
  while read -r -t 60 line <&"$filterd_out" && [ "$line" != ready ]; do
    case "$line" in events:*) filterd_mode=$line ;; esac
  done
  if [ "$line" != ready ]; then
    echo "nimbrel-filterd did not start" >&2
    return 1
  fi
  export NIMBREL_FILTER_SOCKET="$folder/filter.sock"
}

filterd_stop() {
  if [ -n "${filterd_pid:-}" ]; then
    kill "$filterd_pid" 2>/dev/null || true
    wait "$filterd_pid" 2>/dev/null || true
  fi
  filterd_pid=
}

# Runs a command with a service of its own when run as root (the service
# needs root; without it the command runs alone and skips what needs it).
filterd_run() {
  local build=$1
  shift
  if [ "$(id -u)" != 0 ]; then
    "$@"
    return
  fi
  local folder status=0
  folder=$(mktemp -d /var/tmp/nimbrel-bench-filterd-XXXXXX)
  if filterd_start "$build" "$folder"; then
    "$@" || status=$?
    filterd_stop
  else
    status=1
  fi
  rm -rf "$folder"
  return "$status"
}

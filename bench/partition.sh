# Sourced (after bench/filterd.sh) by the benchmarks that run a partition
# against the loopback test server. Needs $work (the benchmark's folder),
# $here (the project) and $inspect (nimbrel-inspect) set first.
#
#   start_server ROOT [OPTION...]   a test server over ROOT; sets port
#   start_partition LOCAL PORT [REUSE]
#                                   nimbrel-inspect start of one partition in
#                                   the empty folder LOCAL, until "started";
#                                   sets nimbrel_pid and started_after
#                                   (seconds). Run under ${partition_wrap[@]}
#                                   when set (e.g. /usr/bin/time -v -o F).
#   stop_partition                  "exit" on its input; waits for its end
#   bench_servers_stop              ends every server
#   bench_end                       ends the partition, the service and the
#                                   servers, and removes $work (the EXIT trap)
#   read_each FILE...               cat of each file, one after another;
#                                   prints how many failed
servers=()
server_fds=()
nimbrel_pid=
partition_wrap=()

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc -l; }

# Each server ends when its standard input, a pipe this script holds,
# closes.
start_server() {
  local root=$1 fifo srv_in srv_out
  shift
  fifo="$work/server-in-${#servers[@]}"
  rm -f "$fifo"
  mkfifo "$fifo"
  exec {srv_out}< <(exec /usr/bin/python3 "$here/tests/fixtures/ftp_server.py" --root "$root" "$@" <"$fifo")
  servers+=("$!")
  exec {srv_in}>"$fifo"
  server_fds+=("$srv_in")
  read -r -t 30 port <&"$srv_out"
}

bench_servers_stop() {
  local fd pid
  for fd in "${server_fds[@]}"; do eval "exec $fd>&-"; done
  for pid in "${servers[@]}"; do wait "$pid" 2>/dev/null || true; done
  servers=()
  server_fds=()
}

bench_end() {
  [ -n "$nimbrel_pid" ] && kill "$nimbrel_pid" 2>/dev/null && wait "$nimbrel_pid" 2>/dev/null
  filterd_stop
  bench_servers_stop
  rm -rf "$work"
}

start_partition() {
  local local_path=$1 on_port=$2 reuse=${3:-1} begin
  rm -rf "$local_path"; mkdir -p "$local_path" "$work/app"
  printf '{"PARAMETERS": {}, "PARTITIONS": [{"NAME": "bench", "PROTOCOL": {"TRANSPORT": "ftp", "APPLIED": "folders"}, "LOCAL_PATH": "%s", "CONNECTION": {"URL": "127.0.0.1", "LOGIN": "user", "PASSWORD": "pass", "PORT": %s, "ENCODING": 65001, "REUSE_CONNECTIONS": %s}}]}\n' \
    "$local_path" "$on_port" "$reuse" >"$work/app/nimbrel_cfg.json"
  rm -f "$work/in" "$work/out"; mkfifo "$work/in"
  begin=$(now)
  # The output goes to a file: a pipe nobody drains after "started" would
  # stall the program's status lines, and with them its downloads.
  NIMBREL_STATE_DIR="$work/state" "${partition_wrap[@]}" "$inspect" start "$work/app/nimbrel_cfg.json" \
    <"$work/in" >"$work/out" 2>&1 &
  nimbrel_pid=$!
  exec {nin}>"$work/in"
  until grep -qx started "$work/out"; do
    kill -0 "$nimbrel_pid" 2>/dev/null || { echo "nimbrel-inspect start ended early:"; cat "$work/out"; exit 1; }
    sleep 0.01
  done
  started_after=$(elapsed "$begin" "$(now)")
}

stop_partition() {
  [ -n "$nimbrel_pid" ] || return 0
  echo exit >&"$nin"
  exec {nin}>&-
  wait "$nimbrel_pid" 2>/dev/null || true
  nimbrel_pid=
}

# Plain cat for every file, as a user's loop would run it (a timeout process
# per file would double the cost of every read); one timeout bounds the loop.
read_each() {
  timeout 300 bash -c 'failed=0; for f; do cat "$f" >/dev/null 2>&1 || failed=$((failed + 1)); done; echo $failed' _ "$@"
}

# Sourced (after bench/filterd.sh) by the benchmarks that run a partition
# against a loopback FTP server. Needs $work (the benchmark's folder), $here
# (the project) and $inspect (nimbrel-inspect) set first.
#
#   start_server ROOT [OPTION...]   a server over ROOT; sets port, ftp_user,
#                                   ftp_pass and server_kind. A real vsftpd
#                                   by default (needs root and
#                                   /usr/sbin/vsftpd, as the tests' fixture);
#                                   the pyftpdlib test server with
#                                   BENCH_SERVER=pyftpdlib, when vsftpd
#                                   cannot run, or when OPTIONs of
#                                   tests/fixtures/ftp_server.py (such as
#                                   --reply-delay-ms) are given. vsftpd logs
#                                   in a system user made for it (removed
#                                   again by bench_servers_stop), who is
#                                   given ROOT.
#   start_partition LOCAL PORT [REUSE]
#                                   nimbrel-inspect start of one partition in
#                                   the empty folder LOCAL, until "started";
#                                   sets nimbrel_pid and started_after
#                                   (seconds). Run under ${partition_wrap[@]}
#                                   when set (e.g. /usr/bin/time -v -o F).
#   partition_command NAME [LIMIT]  a command (e.g. update) to the running
#                                   partition, until its "done NAME"; sets
#                                   command_after (seconds). Past LIMIT
#                                   seconds the partition is ended instead
#                                   (SIGTERM) and command_after is empty.
#   stop_partition                  "exit" on its input; waits for its end
#   bench_servers_stop              ends every server
#   bench_end                       ends the partition, the service and the
#                                   servers, and removes $work (the EXIT trap)
#   settle                          waits (at most 90 s) until the loopback's
#                                   TIME_WAIT connections have drained
#   read_each FILE...               cat of each file, one after another;
#                                   prints how many failed
#   read_beside LOCAL OTHER NAME... cat of LOCAL/NAME then of OTHER/NAME for
#                                   each NAME, timed apart; prints the
#                                   seconds of the local cats, of the other
#                                   cats, and how many of those failed
servers=()
server_fds=()
vsftpd_pids=()
vsftpd_users=()
nimbrel_pid=
partition_wrap=()
BENCH_SERVER=${BENCH_SERVER:-vsftpd}
server_kind=

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc -l; }

start_server() {
  local root=$1
  shift
  if [ $# -eq 0 ] && [ "$BENCH_SERVER" = vsftpd ] && [ "$(id -u)" = 0 ] && [ -x /usr/sbin/vsftpd ]; then
    start_vsftpd "$root"
  else
    start_pyftpdlib "$root" "$@"
  fi
}

# The tests' pyftpdlib server; it ends when its standard input, a pipe this
# script holds, closes.
start_pyftpdlib() {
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
  ftp_user=user
  ftp_pass=pass
  server_kind=pyftpdlib
}

# A port of 127.0.0.1 that nothing is bound to just now.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Whether something listens on 127.0.0.1:$1 (the kernel's table: no probing
# connection).
listening() {
  awk -v want="$(printf '0100007F:%04X' "$1")" '$2 == want && $4 == "0A" { found = 1 } END { exit !found }' \
    /proc/net/tcp
}

# vsftpd configured as the tests run it (tests/fixtures/vsftpd_fixture.cpp):
# no chroot, the login landing in ROOT, no limit on connections. It runs in
# a process group of its own (setsid), so that its sessions end with it.
start_vsftpd() {
  local root folder pid i
  root=$(realpath "$1")
  ftp_user="nbbench$$x${#vsftpd_users[@]}"
  ftp_pass="Nb-$(head -c 32 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 16)"
  useradd -M -d "$root" -s /bin/sh "$ftp_user"
  vsftpd_users+=("$ftp_user")
  # The password hash at its cheapest (Debian's default, yescrypt, spends
  # about 150 ms on every login here): a throwaway login on loopback, and
  # the figures are about what the clients add, not the server's logins.
  printf '%s:%s\n' "$ftp_user" "$ftp_pass" | chpasswd -c SHA512 -s 1000
  chown -R "$ftp_user:" "$root"
  chmod 755 "$root"
  folder="$work/vsftpd-${#vsftpd_users[@]}"
  mkdir -p "$folder/empty"
  chmod 755 "$folder" "$folder/empty"
  port=$(free_port)
  printf '%s\n' listen=YES listen_ipv6=NO listen_address=127.0.0.1 "listen_port=$port" background=NO \
    anonymous_enable=NO local_enable=YES write_enable=YES local_umask=022 "local_root=$root" \
    chroot_local_user=NO pam_service_name=vsftpd "secure_chroot_dir=$folder/empty" nopriv_user=nobody \
    seccomp_sandbox=NO isolate=NO isolate_network=NO ssl_enable=NO xferlog_enable=NO \
    dirmessage_enable=NO connect_from_port_20=NO pasv_enable=YES use_localtime=NO max_per_ip=0 \
    max_clients=0 >"$folder/vsftpd.conf"
  setsid /usr/sbin/vsftpd "$folder/vsftpd.conf" </dev/null >"$folder/log" 2>&1 &
  pid=$!
  vsftpd_pids+=("$pid")
  for ((i = 0; i < 500; i++)); do
    listening "$port" && break
    kill -0 "$pid" 2>/dev/null || { echo "vsftpd ended early:"; cat "$folder/log"; exit 1; }
    sleep 0.02
  done
  listening "$port" || { echo "vsftpd did not come up"; exit 1; }
  server_kind=vsftpd
}

bench_servers_stop() {
  local fd pid user
  for fd in "${server_fds[@]}"; do eval "exec $fd>&-"; done
  for pid in "${servers[@]}"; do wait "$pid" 2>/dev/null || true; done
  servers=()
  server_fds=()
  # Each vsftpd's group (its id is the server's, by setsid): the listener
  # and the sessions it forked.
  for pid in "${vsftpd_pids[@]}"; do
    kill -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  vsftpd_pids=()
  for user in "${vsftpd_users[@]}"; do userdel -f "$user" 2>/dev/null || true; done
  vsftpd_users=()
}

bench_end() {
  [ -n "$nimbrel_pid" ] && kill "$nimbrel_pid" 2>/dev/null && wait "$nimbrel_pid" 2>/dev/null
  filterd_stop
  bench_servers_stop
  rm -rf "$work"
}

# Every listed folder and every read leaves a closed data connection in
# TIME_WAIT for a minute, and a loopback full of them makes the server's
# every new data connection slow (10,000 of them triple a walk's time): each
# timed step waits until the earlier steps' have gone, so that neither side
# pays for the other's.
settle() {
  local i
  for ((i = 0; i < 90; i++)); do
    [ "$(ss -tan state time-wait 2>/dev/null | wc -l)" -le 1000 ] && return 0
    sleep 1
  done
}

start_partition() {
  local local_path=$1 on_port=$2 reuse=${3:-1} begin
  rm -rf "$local_path"; mkdir -p "$local_path" "$work/app"
  printf '{"PARAMETERS": {}, "PARTITIONS": [{"NAME": "bench", "PROTOCOL": {"TRANSPORT": "ftp", "APPLIED": "folders"}, "LOCAL_PATH": "%s", "CONNECTION": {"URL": "127.0.0.1", "LOGIN": "%s", "PASSWORD": "%s", "PORT": %s, "ENCODING": 65001, "REUSE_CONNECTIONS": %s}}]}\n' \
    "$local_path" "$ftp_user" "$ftp_pass" "$on_port" "$reuse" >"$work/app/nimbrel_cfg.json"
  rm -f "$work/in"; : >"$work/out"; mkfifo "$work/in"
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

partition_command() {
  local name=$1 limit=${2:-0} before begin
  before=$(grep -cx "done $name" "$work/out" || true)
  begin=$(now)
  echo "$name" >&"$nin"
  while [ "$(grep -cx "done $name" "$work/out" || true)" -le "$before" ]; do
    kill -0 "$nimbrel_pid" 2>/dev/null || { echo "nimbrel-inspect start ended early:"; cat "$work/out"; exit 1; }
    if [ "$limit" != 0 ] && [ "$(echo "$(elapsed "$begin" "$(now)") > $limit" | bc -l)" = 1 ]; then
      kill "$nimbrel_pid" 2>/dev/null || true
      wait "$nimbrel_pid" 2>/dev/null || true
      exec {nin}>&-
      nimbrel_pid=
      command_after=
      return 0
    fi
    sleep 0.05
  done
  command_after=$(elapsed "$begin" "$(now)")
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

# The same cat loop on local files and on the files under test, one file of
# each in turn: a busy machine slows both alike, and the difference is what
# the files under test add (process starts cancel out). Bash's own clock:
# no process but the cats.
read_beside() {
  timeout 300 bash -c '
    local_dir=$1 other_dir=$2; shift 2
    mine=0 theirs=0 failed=0
    for name; do
      t0=${EPOCHREALTIME/./}; cat "$local_dir/$name" >/dev/null
      t1=${EPOCHREALTIME/./}; cat "$other_dir/$name" >/dev/null 2>&1 || failed=$((failed + 1))
      t2=${EPOCHREALTIME/./}
      mine=$((mine + 10#$t1 - 10#$t0)); theirs=$((theirs + 10#$t2 - 10#$t1))
    done
    printf "%d.%06d %d.%06d %d\n" $((mine / 1000000)) $((mine % 1000000)) $((theirs / 1000000)) $((theirs % 1000000)) "$failed"
  ' _ "$@"
}

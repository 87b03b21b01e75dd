# Run on its own (bash bench/filterd.sh BUILD, as root) it measures a
# user's reads while a second user attacks the service (main below).
#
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

# The service under a second user's attacks: root reads placeholders of a
# partition (one fetch each, 4 KiB, from the loopback test server) one
# after another, idle and under each attack of bench/filterd_attack.py
# run by another user (200 readers of a provider that never answers, 200
# readers without a provider, 100 providers of roots renamed away, registers
# of trees of 20,000 hard links). Prints the median and 99th percentile of
# the read time, failed reads, the service's descriptors and memory, and
# beside them the same read of a file that is no placeholder (median / p99):
# what the machine's load alone costs.
# The attacker runs in a CPU cgroup of its own, as a login's user slice
# puts a user's processes (without one, 200 busy processes of hers would
# starve every process of the machine, the service's or not).
# The given percentile of a file of microseconds, in milliseconds.
percentile() {
  sort -n "$2" | awk -v p="$1" '{v[NR] = $1} END {i = int(NR * p / 100 + 0.999); if (i < 1) i = 1; printf "%.1f", v[i] / 1000}'
}

filterd_bench_main() {
  set -euo pipefail
  build=$(cd "${1:?usage: filterd.sh BUILD_DIR}" && pwd)
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  source "$here/bench/partition.sh"
  inspect="$build/tools/nimbrel-inspect/nimbrel-inspect"
  cmake --build "$build" --target nimbrel-inspect nimbrel-filterd >/dev/null
  if [ "$(id -u)" != 0 ]; then
    echo "filterd benchmark: needs root (the service, a second user); skipped"
    return 0
  fi
  local user=nimbrel-bench-attack reads=${FILTERD_BENCH_READS:-100}
  getent passwd "$user" >/dev/null || useradd --system --no-create-home --shell /usr/sbin/nologin "$user"
  local uid gid
  uid=$(id -u "$user"); gid=$(id -g "$user")
  work=$(mktemp -d /var/tmp/nimbrel-bench-filterd-XXXXXX)
  chmod 755 "$work"
  cpu_group=
  local controller
  for controller in /sys/fs/cgroup/cpu /sys/fs/cgroup; do
    if [ -w "$controller/cgroup.procs" ] && mkdir "$controller/nimbrel-bench-attack-$$" 2>/dev/null; then
      cpu_group=$controller/nimbrel-bench-attack-$$
      break
    fi
  done
  # Without errexit: every step of the cleanup runs, whatever the one
  # before it returned.
  trap 'set +e; stop_partition; bench_end; [ -z "$cpu_group" ] || rmdir "$cpu_group"' EXIT
  local attacks=(idle deaf-provider no-provider providers walks)
  local total=$((reads * ${#attacks[@]}))
  mkdir -p "$work/srv"
  for i in $(seq 1 "$total"); do head -c 4096 /dev/urandom >"$work/srv/f$i.bin"; done
  start_server "$work/srv"
  filterd_start "$build" "$work/filterd"
  start_partition "$work/local" "$port"
  local next=1 attack attacker out times line
  declare -A median p99 failed fds rss plain
  for attack in "${attacks[@]}"; do
    attacker=
    if [ "$attack" != idle ]; then
      mkdir -p "$work/attack-$attack"
      chown "$uid:$gid" "$work/attack-$attack"
      # In a CPU group of its own, as a login's user slice puts a user's
      # processes: 200 busy processes of one user get that user's share.
      exec {out}< <(exec sh -c 'if [ -n "$1" ]; then echo $$ >"$1/cgroup.procs"; fi; shift; exec python3 "$@"' \
        _ "$cpu_group" "$here/bench/filterd_attack.py" "$attack" "$work/attack-$attack" "$uid" "$gid")
      attacker=$!
      read -r -t 120 line <&"$out" || true
      sleep 1
    fi
    times=$work/times-$attack
    : >"$times"
    : >"$times.plain"
    failed[$attack]=0
    for _ in $(seq 1 "$reads"); do
      local begin end
      begin=$(date +%s%N)
      if ! cmp -s "$work/local/f$next.bin" "$work/srv/f$next.bin"; then failed[$attack]=$((failed[$attack] + 1)); fi
      end=$(date +%s%N)
      echo $(((end - begin) / 1000)) >>"$times"
      # The same with a file that is no placeholder: what the machine's
      # load alone costs a read.
      begin=$(date +%s%N)
      cmp -s "$work/srv/f$next.bin" "$work/srv/f$next.bin"
      end=$(date +%s%N)
      echo $(((end - begin) / 1000)) >>"$times.plain"
      next=$((next + 1))
    done
    fds[$attack]=$(ls "/proc/$filterd_pid/fd" | wc -l)
    rss[$attack]=$(awk '/^VmRSS:/ {printf "%.1f MiB", $2 / 1024}' "/proc/$filterd_pid/status")
    if [ -n "$attacker" ]; then
      kill -TERM "$attacker" 2>/dev/null || true
      wait "$attacker" 2>/dev/null || true
      eval "exec $out<&-"
    fi
    median[$attack]=$(percentile 50 "$times")
    p99[$attack]=$(percentile 99 "$times")
    plain[$attack]="$(percentile 50 "$times.plain") / $(percentile 99 "$times.plain")"
  done
  echo "$filterd_mode"
  printf '%-16s %10s %10s %7s %6s %10s %18s\n' "attack" "median ms" "p99 ms" "failed" "fds" "memory" \
    "plain file ms"
  for attack in "${attacks[@]}"; do
    printf '%-16s %10s %10s %7s %6s %10s %18s\n' "$attack" "${median[$attack]}" "${p99[$attack]}" \
      "${failed[$attack]}" "${fds[$attack]}" "${rss[$attack]}" "${plain[$attack]}"
  done
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  filterd_bench_main "$@"
fi

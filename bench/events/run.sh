#!/usr/bin/env bash
# The two ways nimbrel-filterd holds placeholders, side by side in one run
# on the loopback test server ($1: absolute build folder; needs root):
# pre-content events (--events pre-content, Linux 6.14 and later on this
# ext4 disk) and open-permission events (--events open, every kernel and
# file system):
#   - cat of a 256 MiB placeholder;
#   - 200 placeholders of 4 KiB read one after another.
# Each mode gets a service, a partition and fresh placeholders of its own
# over the same served tree. Figures are wall-clock seconds of one run, in a
# Release build.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
here=$(cd "$(dirname "$0")/../.." && pwd)
source "$here/bench/filterd.sh"
source "$here/bench/partition.sh"
inspect="$build/tools/nimbrel-inspect/nimbrel-inspect"
cmake --build "$build" --target nimbrel-inspect nimbrel-filterd >/dev/null
if [ "$(id -u)" != 0 ]; then
  echo "events benchmark: needs root (fanotify permission events); skipped"
  exit 0
fi
MIB=${EVENTS_BENCH_MIB:-256}

work=$(mktemp -d /var/tmp/nimbrel-bench-events-XXXXXX)
chmod 755 "$work"
trap bench_end EXIT

mkdir -p "$work/srv/small"
head -c $((MIB << 20)) /dev/urandom >"$work/srv/big.bin"
for i in $(seq -w 1 200); do head -c 4096 /dev/urandom >"$work/srv/small/f$i.bin"; done
start_server "$work/srv"

declare -A big small failed said
modes=(pre-content open)
for mode in "${modes[@]}"; do
  if ! filterd_start "$build" "$work/filterd-$mode" --events "$mode"; then
    said[$mode]="did not start"
    continue
  fi
  said[$mode]=$filterd_mode
  start_partition "$work/local-$mode" "$port"
  begin=$(now); cat "$work/local-$mode/big.bin" >/dev/null; big[$mode]=$(elapsed "$begin" "$(now)")
  cmp -s "$work/local-$mode/big.bin" "$work/srv/big.bin" || big[$mode]="wrong"
  begin=$(now); failed[$mode]=$(read_each "$work/local-$mode"/small/*.bin) || failed[$mode]="all"
  small[$mode]=$(elapsed "$begin" "$(now)")
  stop_partition
  filterd_stop
done

for mode in "${modes[@]}"; do echo "--events $mode: ${said[$mode]}"; done
printf '%-32s %14s %14s\n' "" "pre-content" "open"
row() {
  local what=$1 a=${2:-} b=${3:-}
  printf '%-32s %14s %14s\n' "$what" "$a" "$b"
}
fmt() { [[ ${1:-} =~ ^[0-9.]+$ ]] && printf '%.2f s' "$1" || printf '%s' "${1:--}"; }
rate() { [[ ${1:-} =~ ^[0-9.]+$ ]] && printf '%.1f MiB/s' "$(echo "$MIB / $1" | bc -l)" || printf -- '-'; }
row "cat of a $MIB MiB placeholder" "$(fmt "${big[pre-content]:-}")" "$(fmt "${big[open]:-}")"
row "" "$(rate "${big[pre-content]:-}")" "$(rate "${big[open]:-}")"
row "200 placeholders of 4 KiB" "$(fmt "${small[pre-content]:-}")" "$(fmt "${small[open]:-}")"
row "  failed reads" "${failed[pre-content]:--}" "${failed[open]:--}"

#!/usr/bin/env bash
# The provider against plain FTP clients, side by side on one loopback
# server, a real vsftpd started here (BENCH_SERVER=pyftpdlib: the tests'
# Python server) ($1: absolute build folder; needs root and Linux 6.14 or
# later):
#   - cat of a 256 MiB placeholder (download through the kernel path)
#     against curl of the same file (goal: at least 0.9x curl's throughput),
#     and against curl into a file synced to the disk, as a placeholder is;
#   - 200 placeholders of 4 KiB opened one after another against 200 curl
#     fetches (goal: at most 1.2x curl's time);
#   - population of 10,000 files in 1,000 folders, from the start of
#     nimbrel-inspect start to its "started" line, against nimbrel-inspect
#     ls-server of the same tree (goal: population under 3 s).
# Figures are wall-clock seconds of one run each, in a Release build.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
here=$(cd "$(dirname "$0")/../.." && pwd)
source "$here/bench/filterd.sh"
source "$here/bench/partition.sh"
inspect="$build/tools/nimbrel-inspect/nimbrel-inspect"
cmake --build "$build" --target nimbrel-inspect >/dev/null
if [ "$(id -u)" != 0 ] || ! command -v curl >/dev/null; then
  echo "provider benchmark: needs root (fanotify pre-content events) and curl; skipped"
  exit 0
fi
MIB=${PROVIDER_BENCH_MIB:-256}

work=$(mktemp -d /var/tmp/nimbrel-bench-XXXXXX)
chmod 755 "$work"
trap bench_end EXIT

# The trees: one big file, 200 small ones, 10,000 in 1,000 folders.
mkdir -p "$work/srv/small" "$work/srv/tree"
head -c $((MIB << 20)) /dev/urandom >"$work/srv/big.bin"
for i in $(seq -w 1 200); do head -c 4096 /dev/urandom >"$work/srv/small/f$i.bin"; done
python3 - "$work/srv/tree" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(1000):
    folder = os.path.join(root, "d%04d" % d)
    os.mkdir(folder)
    for f in range(10):
        with open(os.path.join(folder, "f%02d.txt" % f), "w") as out:
            out.write("x")
PY

filterd_start "$build" "$work/filterd"
start_server "$work/srv"
echo "server: $server_kind on loopback"
settle

# Start includes the fixed 1 s pause after the registration; the population
# is the rest.
start_partition "$work/local" "$port"
total=$started_after
settle
tree_listing=$( { begin=$(now); printf '%s\n' "$ftp_pass" | "$inspect" ls-server 127.0.0.1 "$port" "$ftp_user" 65001 >/dev/null; elapsed "$begin" "$(now)"; } )
url="ftp://$ftp_user:$ftp_pass@127.0.0.1:$port"

begin=$(now); cat "$work/local/big.bin" >/dev/null; cat_big=$(elapsed "$begin" "$(now)")
begin=$(now); curl -s -o /dev/null "$url/big.bin"; curl_big=$(elapsed "$begin" "$(now)")
# A placeholder's data lands on the disk before the read is answered; the
# second reference does the same: curl into a file, then fdatasync.
mkdir "$work/curl"
begin=$(now); curl -s -o "$work/curl/big.bin" "$url/big.bin"; sync -d "$work/curl/big.bin"
curl_big_disk=$(elapsed "$begin" "$(now)")
begin=$(now); failed=$(read_each "$work"/local/small/*.bin) || failed="all"; cat_small=$(elapsed "$begin" "$(now)")
begin=$(now); for i in $(seq -w 1 200); do curl -s -o /dev/null "$url/small/f$i.bin"; done
curl_small=$(elapsed "$begin" "$(now)")
begin=$(now)
for i in $(seq -w 1 200); do
  curl -s -o "$work/curl/f$i.bin" "$url/small/f$i.bin"; sync -d "$work/curl/f$i.bin"
done
curl_small_disk=$(elapsed "$begin" "$(now)")
stop_partition

printf 'cat of a %d MiB placeholder   %7.2f s (%6.1f MiB/s)   curl %7.2f s (%6.1f MiB/s)   throughput ratio %.2f (goal >= 0.90)\n' \
  "$MIB" "$cat_big" "$(echo "$MIB / $cat_big" | bc -l)" "$curl_big" "$(echo "$MIB / $curl_big" | bc -l)" \
  "$(echo "$curl_big / $cat_big" | bc -l)"
printf '                                                         curl to a synced file %7.2f s (%6.1f MiB/s)   throughput ratio %.2f\n' \
  "$curl_big_disk" "$(echo "$MIB / $curl_big_disk" | bc -l)" "$(echo "$curl_big_disk / $cat_big" | bc -l)"
printf '200 placeholders of 4 KiB     %7.2f s (%s failed)          curl %7.2f s                     time ratio %.2f (goal <= 1.20)\n' \
  "$cat_small" "$failed" "$curl_small" "$(echo "$cat_small / $curl_small" | bc -l)"
printf '                                                         curl to synced files %7.2f s              time ratio %.2f\n' \
  "$curl_small_disk" "$(echo "$cat_small / $curl_small_disk" | bc -l)"
printf 'Start to "started" (10,000 files in 1,000 folders, plus the rest of the tree; includes the 1 s pause after registration)  %.2f s\n' "$total"
printf 'population alone (Start minus 1 s)  %.2f s (goal < 3 s)   ls-server of the same tree %.2f s   ratio %.2f\n' \
  "$(echo "$total - 1" | bc -l)" "$tree_listing" "$(echo "($total - 1) / $tree_listing" | bc -l)"

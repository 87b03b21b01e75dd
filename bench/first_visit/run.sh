#!/usr/bin/env bash
# The first visit of a partition folder as a GNOME file manager makes it:
# `gio list` with the attributes Nautilus asks for (standard::*,
# thumbnail::*), timed on a partition folder (first and second visit) and on
# a plain folder of the same files, with the files each listing downloaded
# (blocks on disk afterwards). The server answers after 50 ms, as one a
# little away does. Goal: the first visit within 2x the plain folder's time
# plus 0.5 s, and no file downloaded. $1: the absolute build folder.
# Needs root (the filter service) and gio (libglib2.0-bin); skips without.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
here=$(cd "$(dirname "$0")/../.." && pwd)
inspect="$build/tools/nimbrel-inspect/nimbrel-inspect"
if [ "$(id -u)" != 0 ] || ! command -v gio >/dev/null || [ ! -x "$inspect" ]; then
  echo "skipped: needs root, gio and nimbrel-inspect"; exit 0
fi
source "$here/bench/filterd.sh"
source "$here/bench/partition.sh"
work=$(mktemp -d /var/tmp/nimbrel-first-visit-XXXXXX)
chmod 755 "$work"
trap bench_end EXIT

# 40 files of 256 KiB: names whose type the name tells (.txt, .jpg, .pdf)
# and names it does not (.tx, .dat, none).
mkdir -p "$work/served/dir"
i=0
for name in a.txt b.txt c.txt d.txt e.txt f.jpg g.jpg h.jpg i.jpg j.jpg k.pdf l.pdf m.pdf n.pdf \
            plain.tx o.tx p.tx q.tx r.tx s.dat t.dat u.dat v.dat w x y z readme1 readme2 readme3 \
            notes.txt photo.jpg report.pdf list.txt table.dat last.tx image.jpg note plan.txt; do
  head -c 262144 /dev/urandom >"$work/served/dir/$name"
  i=$((i + 1))
done
cp -a "$work/served/dir" "$work/plain"

filterd_start "$build" "$work/filterd"
start_server "$work/served" --reply-delay-ms 50
start_partition "$work/local" "$port"

list() { gio list -a 'standard::*,thumbnail::*' "$1" >/dev/null; }
downloaded() {  # files below $1 with blocks on disk
  find "$1" -type f -printf '%b %f\n' | awk '$1 > 0 {n++; names = names " " $2} END {printf "%d%s\n", n, names}'
}
timed() { local begin; begin=$(now); list "$1"; elapsed "$begin" "$(now)"; }

first=$(timed "$work/local/dir")
first_downloads=$(downloaded "$work/local/dir")
second=$(timed "$work/local/dir")
plain=$(timed "$work/plain")
plain_again=$(timed "$work/plain")
stop_partition

printf 'gio list -a standard::*,thumbnail::* of 40 files (256 KiB each, server replies after 50 ms)\n'
printf '  partition folder, first visit  %.3f s  downloaded: %s\n' "$first" "$first_downloads"
printf '  partition folder, second visit %.3f s\n' "$second"
printf '  plain folder                   %.3f s (again %.3f s)\n' "$plain" "$plain_again"
limit=$(echo "2 * $plain + 0.5" | bc -l)
if [ "$(echo "$first <= $limit" | bc -l)" = 1 ] && [ "${first_downloads%% *}" = 0 ]; then
  printf '  goal met: first visit within 2x the plain folder + 0.5 s (%.3f s), nothing downloaded\n' "$limit"
else
  printf '  GOAL MISSED: first visit within 2x the plain folder + 0.5 s (%.3f s), nothing downloaded\n' "$limit"
fi

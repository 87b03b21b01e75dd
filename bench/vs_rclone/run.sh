#!/usr/bin/env bash
# Nimbrel against rclone mount (FTP backend, --vfs-cache-mode full, FUSE),
# the FTP-server-as-a-folder a Linux user would pick instead, and against
# curl, side by side in one run on a loopback server: a real vsftpd started
# here (BENCH_SERVER=pyftpdlib: the tests' Python server), the same server
# for both sides of each figure, with the loopback's TIME_WAIT connections
# drained before every timed step ($1: absolute build folder, a Release
# build; needs root and Linux 6.14 or later). Prints each figure with its
# reference and its goal:
#   - population of a tree of FOLDERS folders of 10 files each (110,001
#     entries by default) against rclone's `find` of the same tree on a fresh
#     mount (goal <= 0.5x; the moonshot 0.35x);
#   - the population against the listing of the same tree alone
#     (nimbrel-inspect ls-server): listing and creation overlap fully when
#     the population takes little longer than the larger of the two;
#   - Update of the populated tree against its population (goal <= 0.3x);
#   - 200 files of 4 KiB read cold one after another with cat: the time each
#     side adds over the same cat loop on local files, Nimbrel's against
#     rclone mount's (goal <= 0.6x); the whole times beside them, with curl
#     (a process each) and Nimbrel with a new connection for every read
#     (CONNECTION.REUSE_CONNECTIONS 0);
#   - cat of a MIB MiB placeholder against curl into a file synced to the
#     disk, as a placeholder's data is (goal <= 1.0x);
#   - a listing of 220 folders from a server that waits 25 ms before every
#     reply (always the Python server, which can wait): nimbrel-inspect
#     ls-server with 8 connections against `rclone lsf -R`, which lists 8
#     folders at once (goal <= 1.0x), and ls-server at its default;
#   - peak memory of the population against rclone mount's after its find
#     (goal <= 0.25x).
# Environment: VS_RCLONE_FOLDERS (default 10000) and VS_RCLONE_MIB (default
# 256) make a quick run possible, e.g. VS_RCLONE_FOLDERS=1000 VS_RCLONE_MIB=64;
# an Update is given up after VS_RCLONE_UPDATE_LIMIT seconds (default 300).
# rclone and fuse3 are installed here when missing (the tests never need them).
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
here=$(cd "$(dirname "$0")/../.." && pwd)
source "$here/bench/filterd.sh"
source "$here/bench/partition.sh"
inspect="$build/tools/nimbrel-inspect/nimbrel-inspect"
FOLDERS=${VS_RCLONE_FOLDERS:-10000}
MIB=${VS_RCLONE_MIB:-256}
UPDATE_LIMIT=${VS_RCLONE_UPDATE_LIMIT:-300}

if [ "$(id -u)" != 0 ]; then
  echo "rclone benchmark: needs root (fanotify pre-content events, FUSE); skipped"
  exit 0
fi
if ! command -v rclone >/dev/null || ! command -v fusermount3 >/dev/null || ! command -v curl >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q rclone fuse3 curl >/dev/null ||
    { echo "rclone benchmark: rclone, fuse3 and curl could not be installed; skipped"; exit 0; }
fi
cmake --build "$build" --target nimbrel-inspect >/dev/null

work=$(mktemp -d /var/tmp/nimbrel-vs-rclone-XXXXXX)
chmod 755 "$work"
rclone_pid=
cleanup() {
  unmount_rclone
  bench_end
}
trap cleanup EXIT

ratio() { echo "$1 / $2" | bc -l; }
# Peak resident memory of a process in MiB.
peak_mib() { awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

# The trees: the population tree, the files to read, the listing tree.
mkdir -p "$work/tree" "$work/files/small" "$work/list"
python3 - "$work" "$FOLDERS" <<'PY'
import os, sys
work, folders = sys.argv[1], int(sys.argv[2])
for d in range(folders):
    folder = os.path.join(work, "tree", "d%05d" % d)
    os.mkdir(folder)
    for f in range(10):
        with open(os.path.join(folder, "f%02d.txt" % f), "w") as out:
            out.write("x")
# 220 folders: 20 projects of 10 sections each, three files in each folder.
for p in range(20):
    for s in [None] + list(range(10)):
        folder = os.path.join(work, "list", "p%02d" % p, *([] if s is None else ["s%02d" % s]))
        os.makedirs(folder, exist_ok=True)
        for f in range(3):
            with open(os.path.join(folder, "f%d.txt" % f), "w") as out:
                out.write("x")
PY
head -c $((MIB << 20)) /dev/urandom >"$work/files/big.bin"
for i in $(seq -w 1 200); do head -c 4096 /dev/urandom >"$work/files/small/f$i.bin"; done
entries=$(( $(find "$work/tree" | wc -l) ))


# The server on port $1 as rclone names it, with the last server's login.
remote() { echo ":ftp,host=127.0.0.1,port=$1,user=$ftp_user,pass=$(rclone obscure "$ftp_pass"):"; }
# Mounts the server on port $1 at $work/mnt with a fresh cache.
mount_rclone() {
  mkdir -p "$work/mnt"
  rm -rf "$work/rclone-cache"
  rclone mount "$(remote "$1")" "$work/mnt" --vfs-cache-mode full \
    --cache-dir "$work/rclone-cache" --config /dev/null >"$work/rclone.log" 2>&1 &
  rclone_pid=$!
  until mountpoint -q "$work/mnt"; do
    kill -0 "$rclone_pid" 2>/dev/null || { echo "rclone mount ended early:"; cat "$work/rclone.log"; exit 1; }
    sleep 0.05
  done
}
unmount_rclone() {
  [ -n "$rclone_pid" ] || return 0
  fusermount3 -u "$work/mnt" 2>/dev/null || umount -l "$work/mnt" 2>/dev/null || true
  kill "$rclone_pid" 2>/dev/null || true
  wait "$rclone_pid" 2>/dev/null || true
  rclone_pid=
}

filterd_start "$build" "$work/filterd"

# Population and its peak memory. Start includes the fixed 1 s pause after
# the registration; the population is the rest. Then Update of the same
# tree, nothing changed on the server.
start_server "$work/tree"
tree_port=$port
settle
start_partition "$work/local-tree" "$tree_port"
population=$(echo "$started_after - 1" | bc -l)
memory=$(peak_mib "$nimbrel_pid")
settle
begin=$(now); printf '%s\n' "$ftp_pass" | "$inspect" ls-server 127.0.0.1 "$tree_port" "$ftp_user" 65001 >/dev/null
tree_listing=$(elapsed "$begin" "$(now)")
settle
partition_command update "$UPDATE_LIMIT"
update=$command_after
stop_partition
settle
mount_rclone "$tree_port"
begin=$(now); found=$(find "$work/mnt" | wc -l); rclone_find=$(elapsed "$begin" "$(now)")
rclone_memory=$(peak_mib "$rclone_pid")
unmount_rclone

# Reads: each cold file beside the same file on the local disk (in the page
# cache), one after the other, so that what the cat processes cost alone
# cancels out, on a busy machine too.
start_server "$work/files"
files_port=$port
names=()
for i in $(seq -w 1 200); do names+=("f$i.bin"); done
settle
start_partition "$work/local-files" "$files_port"
read -r cat_local cat_small failed < <(read_beside "$work/files/small" "$work/local-files/small" "${names[@]}")
settle
begin=$(now); cat "$work/local-files/big.bin" >/dev/null; cat_big=$(elapsed "$begin" "$(now)")
stop_partition
# The same reads with a new connection for every request.
settle
start_partition "$work/local-files" "$files_port" 0
begin=$(now)
read_each "$work"/local-files/small/*.bin >/dev/null || true
cat_small_fresh=$(elapsed "$begin" "$(now)")
stop_partition
settle
mount_rclone "$files_port"
read -r rclone_local rclone_small rclone_failed < <(read_beside "$work/files/small" "$work/mnt/small" "${names[@]}")
unmount_rclone
url="ftp://$ftp_user:$ftp_pass@127.0.0.1:$files_port"
settle
begin=$(now)
for i in $(seq -w 1 200); do curl -s -o /dev/null "$url/small/f$i.bin"; done
curl_small=$(elapsed "$begin" "$(now)")
mkdir -p "$work/curl"
settle
begin=$(now)
curl -s -o "$work/curl/big.bin" "$url/big.bin"
sync -d "$work/curl/big.bin"
curl_big=$(elapsed "$begin" "$(now)")
files_server=$server_kind

# Listing from a server 25 ms away.
start_server "$work/list" --reply-delay-ms 25
# rclone lists 8 folders at once (its --checkers default); nimbrel-inspect
# ls-server walks as a partition does, here with as many connections, then
# at a partition's default (8 listing connections).
settle
begin=$(now); printf '%s\n' "$ftp_pass" | "$inspect" ls-server 127.0.0.1 "$port" "$ftp_user" 65001 --connections 8 >/dev/null
listing=$(elapsed "$begin" "$(now)")
begin=$(now); printf '%s\n' "$ftp_pass" | "$inspect" ls-server 127.0.0.1 "$port" "$ftp_user" 65001 >/dev/null
listing4=$(elapsed "$begin" "$(now)")
settle
begin=$(now); rclone lsf -R "$(remote "$port")" --config /dev/null >/dev/null; lsf=$(elapsed "$begin" "$(now)")

verdict() { if [ "$(echo "$1 <= $2" | bc -l)" = 1 ]; then echo met; else echo MISSED; fi; }
added=$(echo "$cat_small - $cat_local" | bc -l)
rclone_added=$(echo "$rclone_small - $rclone_local" | bc -l)
echo "server: $files_server on loopback (the 25 ms listing: pyftpdlib)"
printf '%-46s %10s   %-28s %9s   %8s   %s\n' figure nimbrel reference "" ratio goal
r=$(ratio "$population" "$rclone_find")
printf '%-46s %9.2fs   %-28s %8.2fs   %7.2fx   <= 0.5x %s (moonshot 0.35x: %s)\n' \
  "population of $entries entries" "$population" "rclone find ($found)" "$rclone_find" "$r" \
  "$(verdict "$r" 0.5)" "$(verdict "$r" 0.35)"
printf '%-46s %10s   %-28s %8.2fs   %7.2fx   (the listing alone; 1.0x: fully overlapped)\n' "" "" \
  "ls-server of the tree" "$tree_listing" "$(ratio "$population" "$tree_listing")"
if [ -n "$update" ]; then
  r=$(ratio "$update" "$population")
  printf '%-46s %9.2fs   %-28s %8.2fs   %7.2fx   <= 0.3x %s\n' "Update of the same tree, nothing changed" \
    "$update" "its population" "$population" "$r" "$(verdict "$r" 0.3)"
else
  printf '%-46s %8s%ds   %-28s %8.2fs   %6s%.2fx   <= 0.3x MISSED (given up)\n' \
    "Update of the same tree, nothing changed" ">" "$UPDATE_LIMIT" "its population" "$population" ">" \
    "$(ratio "$UPDATE_LIMIT" "$population")"
fi
r=$(ratio "$added" "$rclone_added")
printf '%-46s %9.3fs   %-28s %8.3fs   %7.2fx   <= 0.6x %s\n' "cold 4 KiB file: time added over a local cat" \
  "$(echo "$added / 200" | bc -l)" "rclone mount's" "$(echo "$rclone_added / 200" | bc -l)" "$r" "$(verdict "$r" 0.6)"
printf '%-46s %9.2fs   %-28s %8.2fs\n' "  200 files ($failed failed): added in all" "$added" "rclone mount's ($rclone_failed failed)" "$rclone_added"
printf '%-46s %9.2fs   %-28s %8.2fs   %7.2fx\n' "  200 cats of those files" "$cat_small" "rclone mount" "$rclone_small" \
  "$(ratio "$cat_small" "$rclone_small")"
printf '%-46s %9.2fs   %-28s %8.2fs\n' "  200 cats of local files beside them" "$cat_local" "beside rclone's" "$rclone_local"
printf '%-46s %10s   %-28s %8.2fs   %7.2fx\n' "" "" "curl, a process each" "$curl_small" \
  "$(ratio "$cat_small" "$curl_small")"
printf '%-46s %10s   %-28s %8.2fs   %7.2fx\n' "" "" "nimbrel, REUSE_CONNECTIONS 0" "$cat_small_fresh" \
  "$(ratio "$cat_small" "$cat_small_fresh")"
r=$(ratio "$cat_big" "$curl_big")
printf '%-46s %9.2fs   %-28s %8.2fs   %7.2fx   <= 1.0x %s\n' "cat of $MIB MiB" "$cat_big" \
  "curl into a synced file" "$curl_big" "$r" "$(verdict "$r" 1.0)"
r=$(ratio "$listing" "$lsf")
printf '%-46s %9.2fs   %-28s %8.2fs   %7.2fx   <= 1.0x %s\n' "listing 220 folders, 25 ms per reply, 8 at once" \
  "$listing" "rclone lsf -R (8 at once)" "$lsf" "$r" "$(verdict "$r" 1.0)"
printf '%-46s %9.2fs   %-28s %8.2fs   %7.2fx\n' "  the same, at the default (8)" "$listing4" \
  "rclone lsf -R (8 at once)" "$lsf" "$(ratio "$listing4" "$lsf")"
r=$(ratio "$memory" "$rclone_memory")
printf '%-46s %7.1fMiB   %-28s %6.1fMiB   %7.2fx   <= 0.25x %s\n' "peak memory of the population" "$memory" \
  "rclone mount after find" "$rclone_memory" "$r" "$(verdict "$r" 0.25)"

#!/usr/bin/env bash
# The server tree listed from a far server, as a partition start lists it
# (nimbrel-inspect ls-server, default settings) beside `rclone lsf -R`
# (default settings), on the same test server and tree: 220 folders (20 x 10
# and their 20 parents), one file in each leaf.
#
# The far server is the test server with every reply 25 ms late
# (--reply-delay-ms; this machine's kernel has no netem for a real delayed
# link). Both clients meet the same delays. rclone is Debian's package
# (install it for the benchmark only). $1 is the absolute build folder.
set -euo pipefail
build="$1"
inspect="$build/tools/nimbrel-inspect/nimbrel-inspect"
here="$(cd "$(dirname "$0")" && pwd)"
server_script="$here/../../tests/fixtures/ftp_server.py"
if [ ! -x "$inspect" ]; then echo "nimbrel-inspect was not built"; exit 0; fi
if ! command -v rclone >/dev/null; then echo "skipped: rclone is not installed (apt-get install rclone)"; exit 0; fi
delay_ms="${DELAY_MS:-25}"
runs="${RUNS:-3}"

work="$(mktemp -d /var/tmp/bench-link-XXXXXX)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/tree"
for a in $(seq -w 0 19); do for b in $(seq -w 0 9); do
  mkdir -p "$work/tree/p$a/s$b"; echo x > "$work/tree/p$a/s$b/file.txt"
done; done

# The server's standard input is a pipe kept open by this script: it ends
# when the pipe closes.
mkfifo "$work/keep"
/usr/bin/python3 "$server_script" --root "$work/tree" --reply-delay-ms "$delay_ms" <"$work/keep" >"$work/port" 2>/dev/null &
server_pid=$!
exec 9>"$work/keep"
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port="$(head -n1 "$work/port")"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
time_of() {
  local start end
  start=$(date +%s.%N); "$@" >"$work/out" 2>"$work/err" || { cat "$work/err" >&2; return 1; }
  end=$(date +%s.%N); awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }' 
}

ours=(); theirs=()
pass_obscured="$(rclone obscure pass)"
for _ in $(seq "$runs"); do
  ours+=("$(time_of sh -c "echo pass | '$inspect' ls-server 127.0.0.1 $port user 65001")")
  n_ours=$(wc -l <"$work/out")
  theirs+=("$(time_of rclone lsf -R --config /dev/null \
    ":ftp,host=127.0.0.1,port=$port,user=user,pass=$pass_obscured:")")
  n_theirs=$(wc -l <"$work/out")
done
m_ours=$(printf '%s\n' "${ours[@]}" | median)
m_theirs=$(printf '%s\n' "${theirs[@]}" | median)
printf '220 folders, every reply %s ms late (medians of %s runs)\n' "$delay_ms" "$runs"
printf '  nimbrel-inspect ls-server (defaults): %.2f s, %s entries\n' "$m_ours" "$n_ours"
printf '  rclone lsf -R (defaults):             %.2f s, %s entries\n' "$m_theirs" "$n_theirs"
if awk -v a="$m_ours" -v b="$m_theirs" 'BEGIN { exit !(a <= b) }'; then
  echo "goal (at most as long as rclone lsf -R): met"
else
  echo "goal (at most as long as rclone lsf -R): NOT met"
fi

#!/usr/bin/env bash
# Where the real program keeps its files once installed in /usr/bin, as an
# ordinary user (nobody) sees it. The program is shown in /usr/bin through a
# read-only overlay in a mount namespace of the test's own, so nothing is
# installed on the machine.
#
#   1. First start, XDG_CONFIG_HOME unset: the example configuration is
#      written to ~/.config/nimbrel/nimbrel_cfg.json with mode 0600 (one
#      sample partition, left out with its line until filled in), "Naming"
#      and "ICO" beside it, nothing beside the program.
#   2. XDG_CONFIG_HOME and XDG_STATE_HOME set, a configuration there with a
#      partition that loading leaves out: its log goes to
#      $XDG_STATE_HOME/nimbrel/Log/, no example is written.
#   3. A nimbrel_cfg.json beside the program in /usr/bin: that one is read
#      and nothing is written to the user's folders.
#
#   4. nimbrel-inspect start, run from /usr/bin on the user's configuration,
#      writes the logs where the program does.
#
#   user_folders_e2e.sh BIN_DIR INSPECT
# Exit 77: skipped (needs root for the mount namespace and to switch users).
set -euo pipefail
bin=$1 inspect=$2

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root (a mount namespace, and the program run as another user)"
  exit 77
fi
if [ -e /usr/bin/nimbrel ] || [ -e /usr/bin/nimbrel_cfg.json ]; then
  echo "skipped: a nimbrel is installed in /usr/bin"
  exit 77
fi

work=$(mktemp -d /var/tmp/nimbrel-xdg-XXXXXX)
chmod 755 "$work"
program_pid=""
cleanup() {
  set +e
  [ -n "$program_pid" ] && { kill -KILL "$program_pid"; wait "$program_pid"; } 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

user=65534
mkdir -p "$work/bin" "$work/beside" "$work/home" "$work/run" "$work/cfg/nimbrel" "$work/st"
cp "$bin/nimbrel" "$bin/nimbrel-context-menu" "$inspect" "$work/bin/"
cp "$bin/nimbrel" "$bin/nimbrel-context-menu" "$work/beside/"
chmod 700 "$work/run"
chown -R "$user:$user" "$work/home" "$work/run" "$work/cfg" "$work/st"

fail() {
  echo "$1"
  echo "--- the program's output:"
  cat "$work/program.out" 2>/dev/null
  exit 1
}

# run_installed LOWER_DIR [VAR=VALUE...]: starts /usr/bin/nimbrel from
# LOWER_DIR laid over /usr/bin, as the user, in the background.
run_installed() {
  local lower=$1
  shift
  # Emptied here, not by the background command's redirection, which may
  # come after the first look at the file and leave the last run's lines.
  : >"$work/program.out"
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$work/home" XDG_RUNTIME_DIR="$work/run" \
    XDG_DATA_HOME="$work/home/data" NIMBREL_STATE_DIR="$work/home/platform-state" \
    QT_QPA_PLATFORM=offscreen NIMBREL_FILTER_SOCKET="$work/no-service" \
    LSAN_OPTIONS="${LSAN_OPTIONS:-}" ASAN_OPTIONS="${ASAN_OPTIONS:-}" "$@" \
    unshare --mount --propagation private -- sh -c \
    'mount -t overlay overlay -o "lowerdir=$1:/usr/bin" /usr/bin &&
     exec setpriv --reuid="$2" --regid="$2" --clear-groups --inh-caps=-all -- /usr/bin/nimbrel' \
    sh "$lower" "$user" >"$work/program.out" 2>&1 &
  program_pid=$!
}

# running PID: the process exists and has not ended (an unwaited child that
# ended stays as a zombie, which kill -0 still finds).
running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# Ends the program; one that outlives SIGTERM by ten seconds is killed and
# the test fails.
stop_program() {
  kill "$program_pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    running "$program_pid" || break
    sleep 0.1
  done
  if running "$program_pid"; then
    kill -KILL "$program_pid" 2>/dev/null
    wait "$program_pid" 2>/dev/null || true
    program_pid=""
    fail "the program did not end on SIGTERM"
  fi
  wait "$program_pid" 2>/dev/null || true
  program_pid=""
}

wait_until() {
  local limit=$1
  shift
  for ((i = 0; i < limit * 10; i++)); do
    "$@" && return 0
    running "$program_pid" || { "$@"; return; }
    sleep 0.1
  done
  return 1
}

# 1. First start, the default folders below HOME.
config="$work/home/.config/nimbrel/nimbrel_cfg.json"
run_installed "$work/bin"
wait_until 120 grep -q "Wrote an example configuration" "$work/program.out" ||
  fail "1: no example configuration written"
grep -qF "Wrote an example configuration with a sample partition to fill in: $config" "$work/program.out" ||
  fail "1: the example is not at $config"
stop_program
[ "$(stat -c '%a %u' "$config")" = "600 $user" ] || fail "1: $(stat -c '%a %u' "$config") for $config"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); p=d["PARTITIONS"]; assert len(p) == 1 and p[0]["LOCAL_PATH"] == "", d' "$config" ||
  fail "1: the example does not hold one sample partition to fill in"
# The sample is left out, with its line, until it is filled in.
grep -qF 'Partition 1 "ftp" is left out: LOCAL_PATH, CONNECTION.URL and CONNECTION.LOGIN are empty.' "$work/program.out" ||
  fail "1: the sample partition's line is missing"
# Its log, below HOME's default state folder; gone before step 2 looks there.
compgen -G "$work/home/.local/state/nimbrel/Log/*_partition-1.log.txt" >/dev/null ||
  fail "1: no log of the sample partition below HOME"
rm -rf "$work/home/.local/state/nimbrel/Log"
[ -d "$work/home/.config/nimbrel/Naming" ] && [ -d "$work/home/.config/nimbrel/ICO" ] ||
  fail "1: no Naming and ICO folders beside the configuration"
[ "$(ls "$work/bin")" = "$(printf 'nimbrel\nnimbrel-context-menu\nnimbrel-inspect')" ] ||
  fail "1: files beside the program"
echo "1: example configuration $config, mode 600"

# 2. The XDG folders as set; a partition left out at load writes its log.
printf '%s\n' '{"PARAMETERS": {"LOG": 1}, "PARTITIONS": [{"NAME": "left", "PROTOCOL": {"TRANSPORT": "fs",' \
  "\"APPLIED\": \"folders\"}, \"LOCAL_PATH\": \"$work/cfg/nimbrel/not-a-folder\"}]}" >"$work/cfg/nimbrel/nimbrel_cfg.json"
touch "$work/cfg/nimbrel/not-a-folder"
chown "$user:$user" "$work/cfg/nimbrel/nimbrel_cfg.json" "$work/cfg/nimbrel/not-a-folder"
run_installed "$work/bin" XDG_CONFIG_HOME="$work/cfg" XDG_STATE_HOME="$work/st"
logs() { compgen -G "$work/st/nimbrel/Log/*_partition-1.log.txt" >/dev/null; }
wait_until 120 logs || fail "2: no log in $work/st/nimbrel/Log"
stop_program
grep -q "Partition 1" "$work/program.out" || fail "2: the left-out partition was not reported"
! grep -q "Wrote an example" "$work/program.out" || fail "2: an example was written over a configuration"
[ ! -e "$work/home/.local/state/nimbrel/Log" ] || fail "2: logs below HOME despite XDG_STATE_HOME"
echo "2: log $(ls "$work/st/nimbrel/Log")"

# 4. nimbrel-inspect on the user's own configuration follows the program.
rm -rf "$work/st/nimbrel/Log"
echo exit | env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$work/home" XDG_RUNTIME_DIR="$work/run" \
  XDG_CONFIG_HOME="$work/cfg" XDG_STATE_HOME="$work/st" NIMBREL_STATE_DIR="$work/home/platform-state" \
  NIMBREL_FILTER_SOCKET="$work/no-service" LSAN_OPTIONS="${LSAN_OPTIONS:-}" ASAN_OPTIONS="${ASAN_OPTIONS:-}" \
  timeout 120 unshare --mount --propagation private -- sh -c \
  'mount -t overlay overlay -o "lowerdir=$1:/usr/bin" /usr/bin &&
   exec setpriv --reuid="$2" --regid="$2" --clear-groups --inh-caps=-all -- /usr/bin/nimbrel-inspect start "$3"' \
  sh "$work/bin" "$user" "$work/cfg/nimbrel/nimbrel_cfg.json" >"$work/program.out" 2>&1 ||
  fail "4: nimbrel-inspect start failed"
logs || fail "4: nimbrel-inspect wrote no log in $work/st/nimbrel/Log"
echo "4: nimbrel-inspect start wrote $(ls "$work/st/nimbrel/Log")"

# 3. A configuration beside the program keeps the folder's rule.
cp "$work/cfg/nimbrel/nimbrel_cfg.json" "$work/beside/"
rm -rf "$work/home/.config"
run_installed "$work/beside"
wait_until 120 grep -q "Partition 1" "$work/program.out" ||
  fail "3: the configuration beside the program was not read"
stop_program
! grep -q "Wrote an example" "$work/program.out" || fail "3: an example was written"
[ ! -e "$work/home/.config/nimbrel" ] || fail "3: the user's folder was used"
echo "3: the configuration beside /usr/bin/nimbrel was read"
echo "user folders test passed"

#!/usr/bin/env bash
# The real program under a virtual display, run as an ordinary user (nobody)
# with the filter service nimbrel-filterd run as root beside it: it is
# started from a program folder of its own with a configuration for a
# loopback FTP server, "Старт"
# is clicked by its position, the placeholders appear and one is read, the
# main window and the file information dialog (opened by the extension
# program) are saved as pictures in ARTIFACT_DIR, and "Выход из программы"
# ends the program cleanly.
#
#   xvfb_e2e.sh BIN_DIR SHOT_TOOL FTP_SERVER_SCRIPT ARTIFACT_DIR FILTERD
# Exit 77: skipped (needs root to start the service and switch users).
set -euo pipefail
bin=$1 shot=$2 server_script=$3 artifacts=$4 filterd=$5
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/program_ui.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root (to start nimbrel-filterd and run the program as another user)"
  exit 77
fi

work=$(mktemp -d /var/tmp/nimbrel-e2e-XXXXXX)
chmod 755 "$work"
server_pid="" program_pid="" filterd_pid=""
# Runs on every way out, also when the test is stopped by a signal; a
# failing step in it must not cut it short (set -e), or the virtual display
# would outlive the test.
cleanup() {
  set +e
  [ -n "$program_pid" ] && { kill "$program_pid"; wait "$program_pid"; } 2>/dev/null
  [ -n "$server_pid" ] && { kill "$server_pid"; wait "$server_pid"; } 2>/dev/null
  [ -n "$filterd_pid" ] && { kill "$filterd_pid"; wait "$filterd_pid"; } 2>/dev/null
  ui_stop_display
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# The service, as root, on a socket of this test.
mkdir -m 755 "$work/filter"
exec {filterd_out}< <(exec "$filterd" --socket "$work/filter/filter.sock" --state "$work/filter/state")
filterd_pid=$!
# "ready" follows the line that says how it holds placeholders.
ready=""
while read -r -t 60 ready <&"$filterd_out" && [ "$ready" != ready ]; do :; done
[ "$ready" = ready ] || { echo "nimbrel-filterd did not start"; exit 1; }
export NIMBREL_FILTER_SOCKET="$work/filter/filter.sock"

# The program folder: the program, its extension program, the configuration;
# the program's folders belong to the user it runs as.
user=65534
mkdir -p "$work/program" "$work/served/Папка" "$work/run" "$work/data" "$work/state" "$work/local"
chmod 700 "$work/run"
cp "$bin/nimbrel" "$bin/nimbrel-context-menu" "$work/program/"
extension="$work/program/nimbrel-context-menu"
printf 'content of the served file\n' >"$work/served/readme.txt"
printf 'второй\n' >"$work/served/Папка/файл.txt"

coproc server { exec /usr/bin/python3 "$server_script" --root "$work/served" --user user --password pass; }
server_pid=$server_PID
read -r -t 60 port <&"${server[0]}"
cat >"$work/program/nimbrel_cfg.json" <<JSON
{"PARAMETERS": {"AUTORUN": 0, "LOG": 1, "TRAY_ICON": 1},
 "PARTITIONS": [
  {"NAME": "e2e", "PROTOCOL": {"TRANSPORT": "ftp", "APPLIED": "folders"},
   "LOCAL_PATH": "$work/local",
   "CONNECTION": {"URL": "127.0.0.1", "LOGIN": "user", "PASSWORD": "pass", "PORT": $port,
                  "ENCODING": 65001}}]}
JSON

# Every wait below is on a condition, with a deadline that only a program
# that does not work reaches (the program is a sanitized build, the machine
# may be loaded).
fail() {
  echo "$1"
  echo "--- the program's output:"
  cat "$work/program.out"
  exit 1
}

chown -R "$user:$user" "$work/program" "$work/run" "$work/data" "$work/state" "$work/local"
# The extension program talks only to a program of its own user: the test
# runs it as that user too.
printf '#!/bin/sh\nexec setpriv --reuid=%s --regid=%s --clear-groups --inh-caps=-all -- "%s" "$@"\n' \
  "$user" "$user" "$extension" >"$work/extension-as-user"
chmod 755 "$work/extension-as-user"
extension="$work/extension-as-user"

ui_start_display virtual
export XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data" NIMBREL_STATE_DIR="$work/state"
setpriv --reuid="$user" --regid="$user" --clear-groups --inh-caps=-all -- \
  "$work/program/nimbrel" >"$work/program.out" 2>&1 &
program_pid=$!

wid=$(ui_wait_window "Orvane-Nimbrel v0.1") || fail "no main window"
ui_wait_program "$extension" || fail "the program does not answer its extension program"
started() { cat "$work/program/Log/"* 2>/dev/null | grep -q "Соединение установлено."; }
ended() { ! kill -0 "$1" 2>/dev/null; }

ui_click "$wid" $UI_START
# Start writes its first log line before it touches the folder.
ui_wait_until 120 started ||
  fail "the click on Старт did not reach the program"
ui_wait_until 120 test -e "$work/local/Папка/файл.txt" -a -e "$work/local/readme.txt" ||
  fail "no placeholders after Start"
ls -lR "$work/local"
# On demand: the placeholder's content comes from the server when its user
# reads it (the service serves a provider's own user's readers).
content=$(timeout 120 setpriv --reuid="$user" --regid="$user" --clear-groups -- cat "$work/local/readme.txt")
[ "$content" = "content of the served file" ] || fail "placeholder read gave: $content"

mkdir -p "$artifacts"
rm -f "$artifacts/main-window.png" "$artifacts/info-dialog.png"
"$shot" "$wid" "$artifacts/main-window.png" || fail "no picture of the main window"
echo "saved $artifacts/main-window.png"

# The information dialog, opened by the extension program's command; the
# command is answered when the dialog is closed.
"$extension" info "$work/local/readme.txt" >"$work/info.out" 2>&1 &
info_pid=$!
info=$(ui_wait_window "Информация о файле") || fail "no information dialog"
"$shot" "$info" "$artifacts/info-dialog.png" || fail "no picture of the information dialog"
echo "saved $artifacts/info-dialog.png"
ui_click_in "$info" $UI_INFO_SIZE $UI_INFO_OK
ui_wait_until 120 ended "$info_pid" || fail "the information dialog did not close"
info_status=0
wait "$info_pid" || info_status=$?
[ "$info_status" -eq 0 ] || { cat "$work/info.out"; fail "the info command ended with status $info_status"; }

ui_click "$wid" $UI_EXIT
ui_wait_until 120 ended "$program_pid" || fail "the program did not end after Exit"
status=0
wait "$program_pid" || status=$?
program_pid=""
cat "$work/program.out"
[ "$status" -eq 0 ] || { echo "the program ended with status $status"; exit 1; }
echo "end-to-end run passed"

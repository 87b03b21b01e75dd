#!/usr/bin/env bash
# The real program under a virtual display: it is started from a program
# folder of its own with a configuration for a loopback FTP server, "Старт"
# is clicked by its position, the placeholders appear and one is read, the
# main window (and, when the extension program is there, the file
# information dialog) is saved as a picture, and "Выход из программы" ends
# the program cleanly.
#
#   xvfb_e2e.sh BIN_DIR SHOT_TOOL FTP_SERVER_SCRIPT ARTIFACT_DIR
# Exit 77: skipped (needs root for the kernel's pre-content events).
set -euo pipefail
bin=$1 shot=$2 server_script=$3 artifacts=$4
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/program_ui.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root (fanotify pre-content events need CAP_SYS_ADMIN)"
  exit 77
fi

work=$(mktemp -d /var/tmp/nimbrel-e2e-XXXXXX)
server_pid="" program_pid=""
cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null && wait "$program_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  ui_stop_display
  rm -rf "$work"
}
trap cleanup EXIT

# The program folder: the program, its extension program, the configuration.
mkdir -p "$work/program" "$work/served/Папка" "$work/run" "$work/data" "$work/state"
chmod 700 "$work/run"
cp "$bin/nimbrel" "$work/program/"
[ -x "$bin/nimbrel-context-menu" ] && cp "$bin/nimbrel-context-menu" "$work/program/"
printf 'content of the served file\n' >"$work/served/readme.txt"
printf 'второй\n' >"$work/served/Папка/файл.txt"

coproc server { exec /usr/bin/python3 "$server_script" --root "$work/served" --user user --password pass; }
server_pid=$server_PID
read -r -t 30 port <&"${server[0]}"
cat >"$work/program/nimbrel_cfg.json" <<JSON
{"PARAMETERS": {"AUTORUN": 0, "LOG": 1, "TRAY_ICON": 1},
 "PARTITIONS": [
  {"NAME": "e2e", "PROTOCOL": {"TRANSPORT": "ftp", "APPLIED": "folders"},
   "LOCAL_PATH": "$work/local",
   "CONNECTION": {"URL": "127.0.0.1", "LOGIN": "user", "PASSWORD": "pass", "PORT": $port,
                  "ENCODING": 65001}}]}
JSON

ui_start_display virtual
export XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data" NIMBREL_STATE_DIR="$work/state"
"$work/program/nimbrel" >"$work/program.out" 2>&1 &
program_pid=$!

wid=$(ui_wait_window "Orvane-Nimbrel v0.1") || { echo "no main window"; cat "$work/program.out"; exit 1; }
sleep 0.5
ui_click "$wid" $UI_START
for ((i = 0; i < 300; i++)); do
  [ -e "$work/local/Папка/файл.txt" ] && [ -e "$work/local/readme.txt" ] && break
  sleep 0.1
done
ls -lR "$work/local" || cat "$work/program.out"
[ -e "$work/local/Папка/файл.txt" ] || { echo "no placeholders after Start"; cat "$work/program.out"; exit 1; }
# On demand: the placeholder's content comes from the server when read.
content=$(timeout 60 cat "$work/local/readme.txt")
[ "$content" = "content of the served file" ] || { echo "placeholder read gave: $content"; exit 1; }
sleep 0.5

mkdir -p "$artifacts"
"$shot" "$wid" "$artifacts/main-window.png"
echo "saved $artifacts/main-window.png"

if [ -x "$work/program/nimbrel-context-menu" ]; then
  "$work/program/nimbrel-context-menu" info "$work/local/readme.txt" >/dev/null 2>&1 &
  info_pid=$!
  if info=$(ui_wait_window "Информация о файле" 30); then
    sleep 0.5
    "$shot" "$info" "$artifacts/info-dialog.png"
    echo "saved $artifacts/info-dialog.png"
    xdotool windowfocus --sync "$info" key Escape 2>/dev/null || true
  fi
  timeout 30 tail --pid="$info_pid" -f /dev/null || kill "$info_pid" 2>/dev/null || true
fi

ui_click "$wid" $UI_EXIT
for ((i = 0; i < 300; i++)); do
  kill -0 "$program_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$program_pid" 2>/dev/null; then
  echo "the program did not end after Exit"
  exit 1
fi
status=0
wait "$program_pid" || status=$?
program_pid=""
cat "$work/program.out"
[ "$status" -eq 0 ] || { echo "the program ended with status $status"; exit 1; }
grep -q "Соединение установлено." "$work/program/Log/"* || { echo "no log line"; exit 1; }
echo "end-to-end run passed"

# Shell helpers that drive the program's window from outside, shared by the
# demo (scripts/demo.sh) and the end-to-end test (tests/app/xvfb_e2e.sh).
# Source it; it needs xdotool, and Xvfb when there is no display.
#
#   ui_start_display [virtual]  DISPLAY as given, or a new Xvfb when there is
#                               none (always with "virtual")
#   wid=$(ui_wait_window TEXT)  the first window whose title contains TEXT
#   ui_wait_program EXTENSION   waits until the program answers its extension
#   ui_wait_until SECONDS CMD.. waits until the command succeeds
#   ui_click WID X Y            clicks main-window dialog units X,Y
#   ui_click_in WID W H X Y     clicks dialog units X,Y of a W by H dialog
#   ui_stop_display             ends the Xvfb this script started

ui_xvfb_pid=""

ui_start_display() {
  if [ "${1:-}" != virtual ] && [ -n "${DISPLAY:-}" ] && xdotool getmouselocation >/dev/null 2>&1; then
    return 0
  fi
  local fifo number
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  ui_xvfb_pid=$!
  if ! read -r -t 30 number <"$fifo"; then
    rm -f "$fifo"
    echo "could not start Xvfb" >&2
    return 1
  fi
  rm -f "$fifo"
  export DISPLAY=":$number"
}

ui_stop_display() {
  if [ -n "$ui_xvfb_pid" ]; then
    kill "$ui_xvfb_pid" 2>/dev/null || true
    wait "$ui_xvfb_pid" 2>/dev/null || true
    ui_xvfb_pid=""
  fi
}

# Waits up to 120 s (or $2 s) for a visible window whose title contains $1.
ui_wait_window() {
  local text=$1 limit=${2:-120} wid
  for ((i = 0; i < limit * 10; i++)); do
    wid=$(xdotool search --onlyvisible --name "$text" 2>/dev/null | head -1)
    if [ -n "$wid" ]; then
      echo "$wid"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Waits up to $1 s (a tenth of a second at a time) until the command given
# after it succeeds.
ui_wait_until() {
  local limit=$1
  shift
  for ((i = 0; i < limit * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# Waits up to 120 s (or $2 s) until the running program answers a command
# of its extension program $1 that does nothing (code 0): its window's event
# loop then runs, and a click on the window is handled.
ui_wait_program() {
  ui_wait_until "${2:-120}" "$1" send 0 / >/dev/null 2>&1
}

# Clicks the point X,Y in dialog units of a dialog of W by H dialog units;
# the point is scaled by the window's real size, so no font metrics are
# needed here.
ui_click_in() {
  local wid=$1 w=$2 h=$3 x=$4 y=$5 WIDTH HEIGHT X Y SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  xdotool mousemove --window "$wid" $((x * WIDTH / w)) $((y * HEIGHT / h)) click 1
}

# The main window is 419 by 218 dialog units.
ui_click() {
  ui_click_in "$1" 419 218 "$2" "$3"
}

# Centres of the main window's buttons, in dialog units.
UI_START="37 204"
UI_STOP="102 204"
UI_UPDATE="165 204"
UI_HIDE="296 204"
UI_EXIT="372 204"
# The information dialog (379 by 262 dialog units): its "ОК" button.
UI_INFO_SIZE="379 262"
UI_INFO_OK="294 248"

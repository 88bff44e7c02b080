#!/usr/bin/env bash
# The dialog as an operator meets it: a real X display with a window manager, driven by real
# key presses (xdotool), against the emulator offered as a USB scanner. The Qt tests check the
# dialog's logic offscreen; this checks what only a desktop shows: focus, Return, the file
# dialog, message boxes as windows, and the window going away.
set -uo pipefail
cd "$(dirname "$0")/.."
BIN=$PWD/build/bin
WORK=$(mktemp -d)
EMU_PID= ISP_PID= WM_PID= X_PID=
STARTED=()  # every emulator and dialog started, so that a failing run leaves none behind
passed=0
failed=0

cleanup() {
  for pid in "${STARTED[@]}" $WM_PID $X_PID; do kill "$pid" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$WORK/display" 2>/dev/null &
X_PID=$!
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.05; done
export DISPLAY=:$(cat "$WORK/display")
openbox >/dev/null 2>&1 &
WM_PID=$!
mkdir -p "$WORK/by-id"

check() {  # check NAME CONDITION...
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); echo "ok   $name"; else failed=$((failed + 1)); echo "FAIL $name"; fi
}

start_emulator() {
  "$BIN/kelmo_scanner_emu" "$@" > "$WORK/emu.out" 2>&1 &
  EMU_PID=$!
  STARTED+=("$EMU_PID")
  for _ in $(seq 100); do [ -s "$WORK/emu.out" ] && break; sleep 0.05; done
  ln -sfn "$(head -n 1 "$WORK/emu.out")" "$WORK/by-id/usb-KELMO_Scanner-if00"
}

# The dialog, only the emulator in its port list; its window id in WIN.
start_dialog() {
  KELMO_ISP_SYSTEM_PORTS=0 KELMO_ISP_PORT_DIRS=$WORK/by-id QT_QPA_PLATFORM=xcb "$BIN/kelmo_isp" >"$WORK/isp.log" 2>&1 &
  ISP_PID=$!
  STARTED+=("$ISP_PID")
  WIN=$(timeout 20 xdotool search --sync --onlyvisible --name "KARNO_Update" | head -n 1)
}

key() { xdotool key --clearmodifiers "$@"; sleep 0.3; }

# Steps 1 to 3 from the keyboard, in the dialog's tab order (Quit, Open file, the port list,
# the data kinds, Upgrade, the message window; disabled controls are passed over): Tab to the
# port list, Down picks the scanner; Tab, Down picks the software; Tab past the message window
# and Quit to Open file, Space, and the path typed into the file dialog.
choose_by_keyboard() {  # choose_by_keyboard FILE
  xdotool windowactivate --sync "$WIN"
  key Tab Down Tab Down Tab Tab Tab space
  timeout 10 xdotool search --sync --onlyvisible --name "open \*.krn" >/dev/null || return 1
  xdotool type --delay 5 "$1"
  key Return
}

# From Open file, where the file dialog leaves focus: Tab past the two lists to Upgrade.
upgrade_by_return() { key Tab Tab Tab Return; }

gone() {  # gone PID SECONDS: the process ended within that time
  local pid=$1
  for _ in $(seq $(($2 * 10))); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  return 1
}

image() {  # image PATH SIZE: a software image
  head -c "$2" /dev/urandom > "$1"
}

# Tab to Upgrade and Return: the upgrade runs and the dialog stays; Escape then quits.
start_emulator --exit-after-finish
image "$WORK/update.krn" 6000
start_dialog
choose_by_keyboard "$WORK/update.krn"
upgrade_by_return
check "Return on the focused Upgrade button upgrades the scanner" gone "$EMU_PID" 20
grep -q "finish: received" "$WORK/emu.out" || { echo "     the scanner got no finish"; failed=$((failed + 1)); }
check "the dialog is still there after Return" kill -0 "$ISP_PID"
sleep 13  # the success ramp
xdotool windowactivate --sync "$WIN"
key Escape
check "Escape quits" gone "$ISP_PID" 5

# The cable pulled while blocks are written: a stop box says why, then the dialog closes.
start_emulator --baud 115200
image "$WORK/big.krn" 60000
start_dialog
choose_by_keyboard "$WORK/big.krn"
upgrade_by_return
sleep 2
kill "$EMU_PID"
rm -f "$WORK/by-id/usb-KELMO_Scanner-if00"
BOX=$(timeout 10 xdotool search --sync --onlyvisible --name "^kelmo_isp$" | head -n 1)
check "a pulled cable is told in a box" test -n "$BOX"
[ -n "$BOX" ] && { xdotool windowactivate --sync "$BOX"; key Return; }
check "then the dialog closes" gone "$ISP_PID" 5

echo "desktop: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

#!/usr/bin/env bash
# The dialog as an operator meets it: a real X display with a window manager, driven by real
# key presses (xdotool), against the emulator offered as a USB scanner. The Qt tests check the
# dialog's logic offscreen; this checks what only a desktop shows: focus, Return, the file
# dialog, message boxes as windows, and the window going away.
set -uo pipefail
cd "$(dirname "$0")/.."
source tools/first_line.sh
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

# A fresh machine's first X server and window manager can take seconds; keys sent before the
# window manager manages the dialog land nowhere, so both are waited for.
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$WORK/display" 2>/dev/null &
X_PID=$!
for _ in $(seq 600); do [ -s "$WORK/display" ] && break; sleep 0.05; done
[ -s "$WORK/display" ] || { echo "desktop: Xvfb did not start in 30 s"; exit 1; }
export DISPLAY=:$(cat "$WORK/display")
openbox >"$WORK/wm.log" 2>&1 &
WM_PID=$!
for _ in $(seq 300); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  sleep 0.1
done
xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" \
  || { echo "desktop: the window manager did not start in 30 s"; cat "$WORK/wm.log"; exit 1; }
mkdir -p "$WORK/by-id"

check() {  # check NAME CONDITION...
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); echo "ok   $name"; else failed=$((failed + 1)); echo "FAIL $name"; tell; fi
}

# What a failure needs to be understood on a machine nobody can look at afterwards.
tell() {
  if [ -n "$ISP_PID" ] && ! kill -0 "$ISP_PID" 2>/dev/null; then
    wait "$ISP_PID" 2>/dev/null
    echo "     the dialog has ended, status $?"
  fi
  echo "     the dialog's output:"; sed 's/^/       /' "$WORK/isp.log" 2>/dev/null | tail -n 20
  echo "     the emulator's output:"; sed 's/^/       /' "$WORK/emu.out" 2>/dev/null | tail -n 10
}

start_emulator() {
  "$BIN/kelmo_scanner_emu" "$@" > "$WORK/emu.out" 2>&1 &
  EMU_PID=$!
  STARTED+=("$EMU_PID")
  local port
  port=$(first_line "$WORK/emu.out" 60 "the emulator") || exit 1
  ln -sfn "$port" "$WORK/by-id/usb-KELMO_Scanner-if00"
}

# The dialog, only the emulator in its port list; its window id in WIN.
start_dialog() {
  KELMO_ISP_SYSTEM_PORTS=0 KELMO_ISP_PORT_DIRS=$WORK/by-id QT_QPA_PLATFORM=xcb "$BIN/kelmo_isp" >"$WORK/isp.log" 2>&1 &
  ISP_PID=$!
  STARTED+=("$ISP_PID")
  WIN=$(timeout 60 xdotool search --sync --onlyvisible --name "KARNO_Update" | head -n 1)
  [ -n "$WIN" ] && return 0
  echo "     the dialog did not appear in 60 s"
  return 1
}

key() { xdotool key --clearmodifiers "$@"; sleep 0.3; }

activate() {  # activate WINDOW: give it the keyboard, or say it could not be
  timeout 10 xdotool windowactivate --sync "$1" && return 0
  echo "     window $1 could not be activated"
  return 1
}

# Steps 1 to 3 from the keyboard, in the dialog's tab order, the order of its steps (the port
# list, the data kinds, Open file, Upgrade, Quit, then the message window; disabled controls are
# passed over). Focus starts on Quit: Tab past the message window to the port list, Down picks
# the scanner; Tab, Down picks the software; Tab to Open file, Space, and the path typed into
# the file dialog.
choose_by_keyboard() {  # choose_by_keyboard FILE
  activate "$WIN" || return 1
  key Tab Tab Down Tab Down Tab space
  timeout 10 xdotool search --sync --onlyvisible --name "open \*.krn" >/dev/null \
    || { echo "     the file dialog did not open"; return 1; }
  xdotool type --delay 5 "$1"
  key Return
}

# From Open file, where the file dialog leaves focus: Tab to Upgrade.
upgrade_by_return() { key Tab Return; }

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
start_dialog && choose_by_keyboard "$WORK/update.krn" && upgrade_by_return
check "Return on the focused Upgrade button upgrades the scanner" gone "$EMU_PID" 20
grep -q "finish: received" "$WORK/emu.out" || { echo "     the scanner got no finish"; failed=$((failed + 1)); tell; }
check "the dialog is still there after Return" kill -0 "$ISP_PID"
sleep 13  # the success ramp
[ -n "$WIN" ] && activate "$WIN" && key Escape
check "Escape quits" gone "$ISP_PID" 5

# The cable pulled while blocks are written: a stop box says why, then the dialog closes.
start_emulator --baud 115200
image "$WORK/big.krn" 60000
start_dialog && choose_by_keyboard "$WORK/big.krn" && upgrade_by_return
sleep 2
kill "$EMU_PID"
rm -f "$WORK/by-id/usb-KELMO_Scanner-if00"
BOX=$(timeout 10 xdotool search --sync --onlyvisible --name "^kelmo_isp$" | head -n 1)
check "a pulled cable is told in a box" test -n "$BOX"
[ -n "$BOX" ] && activate "$BOX" && key Return
check "then the dialog closes" gone "$ISP_PID" 5

echo "desktop: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

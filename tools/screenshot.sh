#!/usr/bin/env bash
# docs/dialog.png and docs/about.png, drawn by the real dialog in a real X server (Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/first_line.sh
source tools/serial_hidden.sh  # for Wine below; the Qt dialog lists only the emulator here
mkdir -p docs
BIN=$PWD/build/bin
WORK=$(mktemp -d)
"$BIN/kelmo_scanner_emu" > "$WORK/emu.out" &
EMU_PID=$!
trap 'kill $EMU_PID 2>/dev/null || true; rm -rf "$WORK"' EXIT
PORT=$(first_line "$WORK/emu.out" 60 "the emulator") || exit 1
# The emulator as a USB scanner shows up: a link named as udev names them in /dev/serial/by-id.
mkdir -p "$WORK/by-id"
ln -s "$PORT" "$WORK/by-id/usb-KELMO_Diagnostic_Scanner_K7-00012345-if00"
KELMO_ISP_SYSTEM_PORTS=0 KELMO_ISP_PORT_DIRS=$WORK/by-id QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1280x900x24" "$BIN/kelmo_isp" --screenshot "$PWD/docs"
echo "screenshots: docs/dialog.png docs/ports.png docs/about.png"

# The native Windows dialog under Wine, when it has been built (./run windows).
if [ -f "$PWD/dist/windows/kelmo_isp.exe" ]; then
  ROOT=$PWD
  WORK=$(mktemp -d)
  source "$ROOT/tools/wine_prefix.sh"
  wine "$ROOT/dist/windows/kelmo_isp.exe" >>"$WORK/wine.log" 2>&1 &
  sleep 4
  import -display "$DISPLAY" -window root "$WORK/screen.png"
  convert "$WORK/screen.png" -trim +repage docs/windows-dialog.png
  # The port list as the operator drops it: Tab from Quit to the list, Alt+Down.
  xdotool key Tab alt+Down
  sleep 1
  import -display "$DISPLAY" -window root "$WORK/screen.png"
  convert "$WORK/screen.png" -trim +repage docs/windows-ports.png
  wine_cleanup
  rm -rf "$WORK"
  echo "screenshots: docs/windows-dialog.png docs/windows-ports.png"
fi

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
# The dialog in German, as a technician whose system speaks it sees it.
GERMAN=$(mktemp -d)
KELMO_ISP_SYSTEM_PORTS=0 KELMO_ISP_PORT_DIRS=$WORK/by-id QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1280x900x24" "$BIN/kelmo_isp" --lang de --screenshot "$GERMAN"
mv "$GERMAN/dialog.png" docs/dialog-de.png
rm -rf "$GERMAN"
echo "screenshots: docs/dialog.png docs/ports.png docs/about.png docs/dialog-de.png"

# The newest release and the offer to finish a cut upgrade: a signed index in a folder, a scanner
# cut off mid-write by kelmo_flash update, then the dialog with it and another one plugged in.
export XDG_STATE_HOME=$WORK/state XDG_CACHE_HOME=$WORK/cache XDG_CONFIG_HOME=$WORK/config
minisign -G -W -f -p "$WORK/key.pub" -s "$WORK/key.sec" > /dev/null 2>&1
/usr/bin/python3 -c '
import sys
data = bytearray((i * 7 + 11) & 0xFF for i in range(300000))
data[0x1100:0x1104] = bytes.fromhex("0A0B0C0D")
open(sys.argv[1], "wb").write(data)' "$WORK/K7-2.31.krn"
"$BIN/kelmo_flash" index add "$WORK/site" "$WORK/K7-2.31.krn" --product 0A0B0C0D --version 2.31 --date 2026-12-01 \
  --notes "en=Reads trouble codes twice as fast on CAN vehicles.\nAdds 412 trouble codes of 2026 models.\nFixes the freeze-frame display on ISO 9141 vehicles." > /dev/null
minisign -S -s "$WORK/key.sec" -m "$WORK/site/index.json" > /dev/null 2>&1 < /dev/null
mkdir -p "$XDG_CONFIG_HOME/kelmo_isp"
printf 'index = %s\ntrust = %s\n' "$WORK/site" "$WORK/key.pub" > "$XDG_CONFIG_HOME/kelmo_isp/kelmo_isp.conf"
"$BIN/kelmo_scanner_emu" --product 0A0B0C0D --fault hangup:after=200 > "$WORK/cut.out" &
CUT_PID=$!
CUT=$(first_line "$WORK/cut.out" 60 "the emulator") || exit 1
KELMO_ISP_USB_PORTS="$CUT,1a86:7523,K7-00042,1-1.2" "$BIN/kelmo_flash" update -p usb:1a86:7523:K7-00042 --yes --no-wait -q > /dev/null 2>&1 || true
kill $CUT_PID 2>/dev/null || true
"$BIN/kelmo_scanner_emu" --product 0A0B0C0D > "$WORK/a.out" &
A_PID=$!
"$BIN/kelmo_scanner_emu" --product 0A0B0C0D > "$WORK/b.out" &
B_PID=$!
trap 'kill $EMU_PID $A_PID $B_PID 2>/dev/null || true; rm -rf "$WORK"' EXIT
A=$(first_line "$WORK/a.out" 60 "the emulator") || exit 1
B=$(first_line "$WORK/b.out" 60 "the emulator") || exit 1
KELMO_ISP_SYSTEM_PORTS=0 KELMO_ISP_USB_PORTS="$A,1a86:7523,K7-00042,1-1.2;$B,1a86:7523,K7-00043,1-1.3" QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1280x900x24" "$BIN/kelmo_isp" --screenshot-releases "$PWD/docs"
unset XDG_STATE_HOME XDG_CACHE_HOME XDG_CONFIG_HOME
echo "screenshots: docs/dialog-newest.png docs/dialog-cut.png"

# The native Windows dialog under Wine, when it has been built (./run windows).
if [ -f "$PWD/dist/windows/kelmo_isp.exe" ]; then
  ROOT=$PWD
  WORK=$(mktemp -d)
  source "$ROOT/tools/wine_prefix.sh"
  wine "$ROOT/dist/windows/kelmo_isp.exe" >>"$WORK/wine.log" 2>&1 &
  sleep 4
  import -display "$DISPLAY" -window root "$WORK/screen.png"
  convert "$WORK/screen.png" -trim +repage docs/windows-dialog.png
  # The port list as the operator drops it: Alt+1 to Step 1's list, Alt+Down.
  xdotool key alt+1 alt+Down
  sleep 1
  import -display "$DISPLAY" -window root "$WORK/screen.png"
  convert "$WORK/screen.png" -trim +repage docs/windows-ports.png
  wine_cleanup
  rm -rf "$WORK"
  echo "screenshots: docs/windows-dialog.png docs/windows-ports.png"
fi

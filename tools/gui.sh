#!/usr/bin/env bash
# The dialog, with an emulated scanner offered in its port list.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/first_line.sh
BIN=$PWD/build/bin
WORK=$(mktemp -d)
"$BIN/kelmo_scanner_emu" --product 4B454C4D --flash-file "$WORK/flash.bin" > "$WORK/emu.out" &
EMU_PID=$!
trap 'kill $EMU_PID 2>/dev/null || true; rm -rf "$WORK"' EXIT
PORT=$(first_line "$WORK/emu.out" 60 "the emulator") || exit 1
head -c 65536 /dev/urandom > "$WORK/sample.krn"
printf '\x4B\x45\x4C\x4D' | dd of="$WORK/sample.krn" bs=1 seek=$((0x1100)) conv=notrunc status=none
echo "emulated scanner on $PORT; a sample image is at $WORK/sample.krn"
KELMO_ISP_EXTRA_PORTS="$PORT${KELMO_ISP_EXTRA_PORTS:+:$KELMO_ISP_EXTRA_PORTS}" "$BIN/kelmo_isp"

#!/usr/bin/env bash
# The whole upgrade against the emulated scanner, paced like the real 115200-baud line.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/first_line.sh
BIN=$PWD/build/bin
WORK=$(mktemp -d)
EMU_PID=
cleanup() { [ -n "$EMU_PID" ] && kill "$EMU_PID" 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT

PRODUCT=4B454C4D
SIZE=$((96 * 1024))
# A software image: random bytes with the scanner's product id at offset 0x1100.
head -c "$SIZE" /dev/urandom > "$WORK/sample.krn"
printf '\x4B\x45\x4C\x4D' | dd of="$WORK/sample.krn" bs=1 seek=$((0x1100)) conv=notrunc status=none

"$BIN/kelmo_scanner_emu" --product "$PRODUCT" --baud 115200 --exit-after-finish > "$WORK/emu.out" &
EMU_PID=$!
PORT=$(first_line "$WORK/emu.out" 60 "the emulator") || exit 1

echo "scanner emulator on $PORT (product $PRODUCT, 115200 baud 8N1)"
echo "\$ kelmo_flash write -p $PORT --no-wait sample.krn    ($SIZE bytes)"
status=0
"$BIN/kelmo_flash" write -p "$PORT" --no-wait "$WORK/sample.krn" || status=$?
wait "$EMU_PID" || true
EMU_PID=
tail -n +2 "$WORK/emu.out"
exit "$status"

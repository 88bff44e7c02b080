#!/usr/bin/env bash
# kelmo_flash on a real kernel USB-serial driver: a small QEMU guest (TCG) whose emulated FT232
# adapter (ftdi_sio) is wired to kelmo_scanner_emu's pseudo-terminal on this machine. What a
# pseudo-terminal hides (line settings as USB control requests, DTR/RTS, hang-ups, node names)
# happens here for real. Prints a table of cases; exit 0 when all pass.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BIN=$ROOT/build/bin
CACHE=$ROOT/build/usbtest
WORK=$(mktemp -d)
EMU_PID= QEMU_PID=
passed=0
failed=0
cleanup() {
  for pid in $QEMU_PID $EMU_PID; do kill "$pid" 2>/dev/null; done
  [ -n "${KEEP_USBTEST_WORK:-}" ] && echo "usbtest: work kept in $WORK" || rm -rf "$WORK"
}
trap cleanup EXIT

# The kernel: Debian's, fetched and only unpacked.
mkdir -p "$CACHE"
if [ ! -d "$CACHE/kernel/boot" ]; then
  pkg=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
  # apt fetches as its own user: give it a folder it may write.
  fetch=$(mktemp -d)
  chmod 777 "$fetch"
  (cd "$fetch" && apt-get download "$pkg" >/dev/null) || { echo "usbtest: cannot fetch $pkg"; exit 1; }
  rm -rf "$CACHE/kernel"
  dpkg-deb -x "$fetch"/"$pkg"_*.deb "$CACHE/kernel"
  rm -rf "$fetch"
fi
VMLINUZ=$(ls "$CACHE"/kernel/boot/vmlinuz-* | head -n 1)
KVER=${VMLINUZ##*/vmlinuz-}
MODS=$CACHE/kernel/lib/modules/$KVER/kernel

# The initramfs: busybox, the programs with their libraries, the modules, the case script.
ROOTFS=$WORK/rootfs
mkdir -p "$ROOTFS"/{bin,dev,proc,sys,tmp,data,modules,lib64,usr/lib/x86_64-linux-gnu}
cp /bin/busybox "$ROOTFS/bin/busybox"
FLASH=${USBTEST_FLASH:-$BIN/kelmo_flash}  # another build's, to compare
for program in "$FLASH" /usr/bin/strace; do
  cp "$program" "$ROOTFS/bin/"
  for lib in $(ldd "$program" | awk '/=>/ { print $3 } /ld-linux/ { print $1 }'); do
    mkdir -p "$ROOTFS$(dirname "$lib")"
    cp -L "$lib" "$ROOTFS$lib"
  done
done
for m in usb/common/usb-common usb/core/usbcore usb/host/xhci-hcd usb/host/xhci-pci usb/serial/usbserial usb/serial/ftdi_sio; do
  cp "$MODS/drivers/$m.ko" "$ROOTFS/modules/"
done
head -c 70000 /dev/urandom > "$WORK/image.krn"
cp "$WORK/image.krn" "$ROOTFS/data/image.krn"
head -c 8000 /dev/urandom > "$WORK/small.krn"
cp "$WORK/small.krn" "$ROOTFS/data/small.krn"
cat > "$ROOTFS/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev
for m in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do insmod /modules/$m.ko; done
for _ in $(seq 100); do [ -e /dev/ttyUSB0 ] && break; sleep 0.1; done
if grep -q kelmo=station /proc/cmdline; then
  # Two adapters from the start, a third plugged in while the station watches.
  for _ in $(seq 100); do [ -e /dev/ttyUSB1 ] && break; sleep 0.1; done
  kelmo_flash ports | sed 's/^/CASE ports /'
  kelmo_flash station --match usb:0403:6001 --no-wait --log /tmp/tray.jsonl /data/small.krn > /tmp/out.txt 2>&1
  echo "CASE tray exit $?"
  sed 's/^/CASE tray record /' /tmp/tray.jsonl
  sed 's/^/CASE tray out /' /tmp/out.txt
  kelmo_flash station --match usb:0403:6001 --watch --no-wait --log /tmp/watch.jsonl /data/small.krn > /tmp/watch.txt 2>&1 &
  station=$!
  for _ in $(seq 600); do [ "$(cat /tmp/watch.jsonl 2>/dev/null | wc -l)" -ge 2 ] && break; sleep 0.1; done
  echo "CASE plug-third-now"
  for _ in $(seq 900); do [ "$(cat /tmp/watch.jsonl 2>/dev/null | wc -l)" -ge 3 ] && break; sleep 0.1; done
  sleep 1
  kill -INT $station
  wait $station
  echo "CASE watch exit $?"
  sed 's/^/CASE watch record /' /tmp/watch.jsonl
  echo "CASE watch children left $(pgrep -f '[k]elmo_flash write' | wc -l)"
  tail -n 4 /tmp/watch.txt | sed 's/^/CASE watch out /'
  poweroff -f
fi
echo "CASE ready $( [ -e /dev/ttyUSB0 ] && echo /dev/ttyUSB0 )"
echo "CASE latency $(cat /sys/bus/usb-serial/devices/ttyUSB0/latency_timer 2>/dev/null)"
start=$(date +%s)
strace -f -e trace=ioctl -o /tmp/strace.txt kelmo_flash write -p /dev/ttyUSB0 --no-wait -q --json /data/image.krn > /tmp/out.txt 2> /tmp/err.txt
echo "CASE upgrade exit $? seconds $(( $(date +%s) - start ))"
echo "CASE tcsetattr $(grep -c 'TCSETS' /tmp/strace.txt)"
tail -n 1 /tmp/out.txt | sed 's/^/CASE json /'
sed 's/^/CASE stderr /' /tmp/err.txt
# Unplugged while programming: the host pulls the adapter a few seconds into this upgrade.
( while [ -e /dev/ttyUSB0 ]; do sleep 0.02; done; cut -d' ' -f1 /proc/uptime > /tmp/gone ) &
echo "CASE unplug-now"
kelmo_flash write -p /dev/ttyUSB0 --no-wait -q --json /data/image.krn > /tmp/out.txt 2> /tmp/err.txt &
writer=$!
sleep 1
kelmo_flash info -p /dev/ttyUSB0 > /dev/null 2> /tmp/second.txt
echo "CASE second opener exit $? $(grep -m1 kelmo_flash: /tmp/second.txt | tail -c 70)"
wait $writer
code=$?
ended=$(cut -d' ' -f1 /proc/uptime)
sleep 0.2
echo "CASE unplugged exit $code after $(echo "$ended $(cat /tmp/gone 2>/dev/null || echo 0)" | awk '{ printf "%.2f", $1 - $2 }') s"
sed 's/^/CASE unplugged stderr /' /tmp/err.txt
poweroff -f
INIT
chmod +x "$ROOTFS/init"
(cd "$ROOTFS" && find . | cpio -o -H newc 2>/dev/null | gzip -1 > "$WORK/initrd.gz")

# The scanner: the emulator on a pty here; QEMU's FT232 carries its bytes to the guest.
"$BIN/kelmo_scanner_emu" --baud 115200 --flash-file "$WORK/flash.bin" \
  --summary-json "$WORK/summary.json" > "$WORK/emu.out" 2>&1 &
EMU_PID=$!
for _ in $(seq 100); do [ -s "$WORK/emu.out" ] && break; sleep 0.05; done
PTY=$(head -n 1 "$WORK/emu.out")

timeout 120 qemu-system-x86_64 -machine q35,accel=tcg -m 512 -nographic -no-reboot \
  -kernel "$VMLINUZ" -initrd "$WORK/initrd.gz" -append "console=ttyS0 quiet panic=-1" \
  -device qemu-xhci,id=xhci -chardev serial,id=scanner,path="$PTY" -device usb-serial,id=adapter,bus=xhci.0,chardev=scanner \
  -qmp unix:"$WORK/qmp.sock",server=on,wait=off > "$WORK/console.log" 2>&1 &
QEMU_PID=$!
# Pull the adapter 3 s into the second upgrade, as a cable is pulled.
for _ in $(seq 1200); do grep -q 'CASE unplug-now' "$WORK/console.log" 2>/dev/null && break; sleep 0.1; done
sleep 3
python3 - "$WORK/qmp.sock" <<'QMP'
import json, socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
f = s.makefile("rw")
f.readline()
for command in ({"execute": "qmp_capabilities"}, {"execute": "device_del", "arguments": {"id": "adapter"}}):
    f.write(json.dumps(command) + "\n"); f.flush(); f.readline()
QMP
wait "$QEMU_PID"
QEMU_PID=
kill "$EMU_PID" 2>/dev/null
wait "$EMU_PID" 2>/dev/null
EMU_PID=

# The station: a tray of two adapters, one scanner of another product, then a third plugged in
# while it watches. Each adapter has its own USB serial number and its own slot.
start_emu() {  # start_emu NAME OPTIONS...: sets PTY_NAME
  local name=$1
  shift
  "$BIN/kelmo_scanner_emu" "$@" --flash-file "$WORK/flash_$name.bin" > "$WORK/emu_$name.out" 2>&1 &
  EMU_PIDS="$EMU_PIDS $!"
  for _ in $(seq 100); do [ -s "$WORK/emu_$name.out" ] && break; sleep 0.05; done
  eval "PTY_$name=$(head -n 1 "$WORK/emu_$name.out")"
}
EMU_PIDS=
start_emu A --baud 115200
start_emu B --baud 115200 --product 01020304
start_emu C --baud 115200
timeout 150 qemu-system-x86_64 -machine q35,accel=tcg -m 512 -nographic -no-reboot \
  -kernel "$VMLINUZ" -initrd "$WORK/initrd.gz" -append "console=ttyS0 quiet panic=-1 kelmo=station" \
  -device qemu-xhci,id=xhci \
  -chardev serial,id=scannerA,path="$PTY_A" -device usb-serial,id=adapterA,bus=xhci.0,port=1,chardev=scannerA,serial=KELMO-A \
  -chardev serial,id=scannerB,path="$PTY_B" -device usb-serial,id=adapterB,bus=xhci.0,port=2,chardev=scannerB,serial=KELMO-B \
  -qmp unix:"$WORK/qmp2.sock",server=on,wait=off > "$WORK/console2.log" 2>&1 &
QEMU_PID=$!
for _ in $(seq 1200); do grep -q 'CASE plug-third-now' "$WORK/console2.log" 2>/dev/null && break; sleep 0.1; done
python3 - "$WORK/qmp2.sock" "$PTY_C" <<'QMP'
import json, socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
f = s.makefile("rw")
f.readline()
for command in ({"execute": "qmp_capabilities"},
                {"execute": "chardev-add", "arguments": {"id": "scannerC", "backend": {"type": "serial", "data": {"device": sys.argv[2]}}}},
                {"execute": "device_add", "arguments": {"driver": "usb-serial", "id": "adapterC", "bus": "xhci.0", "port": "3",
                                                        "chardev": "scannerC", "serial": "KELMO-C"}}):
    f.write(json.dumps(command) + "\n"); f.flush(); f.readline()
QMP
wait "$QEMU_PID"
QEMU_PID=
for pid in $EMU_PIDS; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done

cat "$WORK/console.log" "$WORK/console2.log" | tr -d '\r' | grep -o 'CASE .*' | sed 's/^CASE /  /'
row() {  # row NAME CONDITION...
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); echo "ok   ftdi_sio: $name"; else failed=$((failed + 1)); echo "FAIL ftdi_sio: $name"; fi
}
log2=$(tr -d '\r' < "$WORK/console2.log" | grep -o 'CASE .*')
same_flash() {  # same_flash NAME: the emulator's flash begins with small.krn
  cmp -s -n 8000 "$WORK/small.krn" "$WORK/flash_$1.bin"
}
log=$(tr -d '\r' < "$WORK/console.log" | grep -o 'CASE .*')
padded() { cp "$WORK/image.krn" "$WORK/padded"; truncate -s $(( (70000 + 511) / 512 * 512 )) "$WORK/padded"
           head -c "$(stat -c %s "$WORK/padded")" "$WORK/flash.bin" | cmp -s - <(cat "$WORK/image.krn"; head -c $(( (70000 + 511) / 512 * 512 - 70000 )) /dev/zero | tr '\0' '\377'); }
row "the guest sees /dev/ttyUSB0" grep -q '^CASE ready /dev/ttyUSB0' <<<"$log"
row "a whole upgrade succeeds" grep -q '^CASE upgrade exit 0' <<<"$log"
row "the flash equals the file" padded
row "no malformed packet reached the scanner" grep -q '"violations":0' "$WORK/summary.json"
row "tcsetattr does not grow with the file (at most 4 per upgrade)" \
  awk '/^CASE tcsetattr/ { exit !($3 <= 4) }' <<<"$log"
row "unplugged while programming: link lost (exit 9) within 2 s" \
  awk '/^CASE unplugged exit/ { found = 1; ok = ($4 == 9 && $6 <= 2.0) } END { exit !(found && ok) }' <<<"$log"
row "a second kelmo_flash on the port in use: exit 3" grep -q '^CASE second opener exit 3 .*in use' <<<"$log"
row "unplugged while programming: the reason on stderr" grep -q '^CASE unplugged stderr .*stopped answering' <<<"$log"
row "station: a tray of two, one of another product: exit 10" grep -q '^CASE tray exit 10' <<<"$log2"
row "station: each record names its slot and USB serial number" \
  bash -c 'grep -q "^CASE tray record .*\"slot\":\"1-1\",\"port\":\"/dev/ttyUSB[01]\",\"serial\":\"KELMO-A\".*\"outcome\":\"success\"" <<<"$1" &&
           grep -q "^CASE tray record .*\"slot\":\"1-2\",\"port\":\"/dev/ttyUSB[01]\",\"serial\":\"KELMO-B\".*\"product\":\"01020304\".*\"outcome\":\"mismatch\"" <<<"$1"' _ "$log2"
row "station: the good scanner's flash equals the file" same_flash A
row "station --watch: the scanner plugged in later is upgraded once" \
  bash -c '[ "$(grep -c "^CASE watch record .*\"serial\":\"KELMO-C\".*\"outcome\":\"success\"" <<<"$1")" = 1 ]' _ "$log2"
row "station --watch: its flash equals the file" same_flash C
row "station --watch: Ctrl-C ends it with 130 and no upgrade left running" \
  bash -c 'grep -q "^CASE watch exit 130" <<<"$1" && grep -q "^CASE watch children left 0" <<<"$1"' _ "$log2"
echo "usbtest: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

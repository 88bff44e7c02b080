#!/usr/bin/env bash
# kelmo_flash on a real kernel USB-serial driver: a small QEMU guest (TCG) whose emulated FT232
# adapters (ftdi_sio) are wired to kelmo_scanner_emu's pseudo-terminals on this machine. What a
# pseudo-terminal hides (line settings as USB control requests, DTR/RTS, hang-ups, node names,
# permissions) happens here for real. The guest asks for adapters to be plugged and pulled by
# printing "QMP ..." lines, which qmp_responder.py carries out. Prints a table of cases; exit 0
# when all pass.
set -uo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BIN=$ROOT/build/bin
CACHE=$ROOT/build/usbtest
WORK=$(mktemp -d)
QEMU_PID= EMU_PIDS=
passed=0
failed=0
cleanup() {
  for pid in $QEMU_PID $EMU_PIDS; do kill "$pid" 2>/dev/null; done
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

# The initramfs: busybox, the programs with their libraries, the modules, a user without
# rights to the port, the case script.
ROOTFS=$WORK/rootfs
mkdir -p "$ROOTFS"/{bin,dev,etc,proc,sys,tmp,data,modules,lib64,usr/lib/x86_64-linux-gnu}
chmod 1777 "$ROOTFS/tmp"
cp /bin/busybox "$ROOTFS/bin/busybox"
FLASH=${USBTEST_FLASH:-$BIN/kelmo_flash}  # another build's, to compare
for program in "$FLASH" "$BIN/kelmo_scanner_emu" /usr/bin/strace; do
  cp "$program" "$ROOTFS/bin/"
  for lib in $(ldd "$program" | awk '/=>/ { print $3 } /ld-linux/ { print $1 }'); do
    mkdir -p "$ROOTFS$(dirname "$lib")"
    cp -L "$lib" "$ROOTFS$lib"
  done
done
for m in usb/common/usb-common usb/core/usbcore usb/host/xhci-hcd usb/host/xhci-pci usb/serial/usbserial usb/serial/ftdi_sio \
         usb/gadget/udc/udc-core usb/gadget/udc/dummy_hcd usb/gadget/libcomposite usb/gadget/function/u_serial \
         usb/gadget/function/usb_f_acm usb/gadget/legacy/g_serial usb/class/cdc-acm; do
  cp "$MODS/drivers/$m.ko" "$ROOTFS/modules/"
done
cp "$MODS/fs/configfs/configfs.ko" "$ROOTFS/modules/"
printf 'root:x:0:0:root:/:/bin/sh\noperator:x:1000:1000:operator:/tmp:/bin/sh\n' > "$ROOTFS/etc/passwd"
printf 'root:x:0:\ndialout:x:20:\noperator:x:1000:\n' > "$ROOTFS/etc/group"
head -c 70000 /dev/urandom > "$WORK/image.krn"
head -c 8000 /dev/urandom > "$WORK/small.krn"
cp "$WORK/image.krn" "$WORK/small.krn" "$ROOTFS/data/"
chmod 644 "$ROOTFS"/data/*
# A program that takes an adapter through usbfs, under the name of the daemon that does so.
gcc -static -O2 -o "$ROOTFS/bin/brltty" "$ROOT/tools/usbtest/claim.c" || { echo "usbtest: cannot build the usbfs claimer"; exit 1; }
cp "$ROOT/tools/usbtest/guest.sh" "$ROOTFS/init"
chmod +x "$ROOTFS/init"
(cd "$ROOTFS" && find . | cpio -o -H newc 2>/dev/null | gzip -1 > "$WORK/initrd.gz")

start_emu() {  # start_emu NAME OPTIONS...: an emulator at 115200 baud; sets PTY_NAME
  local name=$1
  shift
  # Not a job of this shell: one the guest has killed on purpose is no news here.
  ("$BIN/kelmo_scanner_emu" --baud 115200 --flash-file "$WORK/flash_$name.bin" --summary-json "$WORK/summary_$name.json" \
    "$@" > "$WORK/emu_$name.out" 2>&1 & echo $! > "$WORK/emu_$name.pid")
  EMU_PIDS="$EMU_PIDS $(cat "$WORK/emu_$name.pid")"
  for _ in $(seq 100); do [ -s "$WORK/emu_$name.out" ] && break; sleep 0.05; done
  eval "PTY_$name=$(head -n 1 "$WORK/emu_$name.out")"
}
stop_emus() {  # each saves its flash as it goes
  for pid in $EMU_PIDS; do
    kill "$pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  done
  EMU_PIDS=
}

boot() {  # boot NAME CASES DEVICES...: one guest run; its console in WORK/console_NAME.log
  local name=$1 cases=$2
  shift 2
  timeout 240 qemu-system-x86_64 -machine q35,accel=tcg -m 512 -nographic -no-reboot \
    -kernel "$VMLINUZ" -initrd "$WORK/initrd.gz" -append "console=ttyS0 quiet panic=-1 usbcore.autosuspend=-1 kelmo=$cases" \
    -device qemu-xhci,id=xhci,p2=8 "$@" -qmp unix:"$WORK/qmp_$name.sock",server=on,wait=off > "$WORK/console_$name.log" 2>&1 &
  QEMU_PID=$!
  python3 "$ROOT/tools/usbtest/qmp_responder.py" "$WORK/qmp_$name.sock" "$WORK/console_$name.log" "$WORK" \
    "second=${PTY_second:-}" "third=${PTY_third:-}" "quiet=${PTY_quiet:-}" "scannerC=${PTY_C:-}" &
  local responder=$!
  wait "$QEMU_PID"
  QEMU_PID=
  wait "$responder" 2>/dev/null
}

# USBTEST_GUESTS="station hub" boots only those guests (the table then fails the others' rows).
want() { [ -z "${USBTEST_GUESTS:-}" ] || [[ " $USBTEST_GUESTS " == *" $1 "* ]]; }

# The same upgrade on this machine's pseudo-terminal, for the guest's time to stand beside.
start_emu host
t0=$(date +%s.%N)
"$BIN/kelmo_flash" write -p "$PTY_host" --no-wait -q "$WORK/image.krn" > /dev/null 2>&1
HOST_SECONDS=$(echo "$(date +%s.%N) $t0" | awk '{ printf "%.1f", $1 - $2 }')
stop_emus

# Guest 1: one adapter on scanner "main", replugged onto "second", another onto "third" (which
# is killed), and one onto "quiet", which never answers.
if want single; then
start_emu main
start_emu second
start_emu third
start_emu quiet --fault silent:after=0
boot single single \
  -chardev serial,id=scanner,path="$PTY_main" -device usb-serial,id=adapter,bus=xhci.0,chardev=scanner,serial=SCANNER
stop_emus
fi

# Guest 2: the station on a tray of two adapters, one scanner of another product, and a third
# plugged in while it watches.
if want station; then
start_emu A
start_emu B --product 01020304
start_emu C
boot station station \
  -chardev serial,id=scannerA,path="$PTY_A" -device usb-serial,id=adapterA,bus=xhci.0,port=1,chardev=scannerA,serial=KELMO-A \
  -chardev serial,id=scannerB,path="$PTY_B" -device usb-serial,id=adapterB,bus=xhci.0,port=2,chardev=scannerB,serial=KELMO-B
stop_emus
fi

# Guest 5: an adapter with no driver, then taken through usbfs, then with ftdi_sio loaded.
if want driver; then
start_emu D
boot driver driver \
  -chardev serial,id=scannerD,path="$PTY_D" -device usb-serial,id=adapterD,bus=xhci.0,chardev=scannerD,serial=KELMO-D
stop_emus
fi

# Guest 3: a scanner that is a USB device itself (cdc_acm), all inside the guest.
want acm && boot acm acm

# Guest 4: eight adapters behind a hub, the hub pulled while a station writes, and put back.
if want hub; then
hub_devices=(-device usb-hub,id=hub,bus=xhci.0,port=3)
for n in 1 2 3 4 5 6 7 8; do
  start_emu H$n
  pty=PTY_H$n
  hub_devices+=(-chardev serial,id=scannerH$n,path="${!pty}" -device usb-serial,id=adapterH$n,bus=xhci.0,port=3.$n,chardev=scannerH$n,serial=KELMO-H$n)
done
boot hub hub "${hub_devices[@]}"
stop_emus
fi

log=$(cat "$WORK"/console_{single,station,acm,hub,driver}.log 2>/dev/null | tr -d '\r' | grep -a -o 'CASE .*')
sed 's/^CASE /  /' <<<"$log"
echo "  host: the same upgrade on a pseudo-terminal took $HOST_SECONDS s"
seen() {  # seen CONDITION...: the guest's lines the condition read, for a failing row to show
  local arg words=
  for arg in "$@"; do
    if [ "$1" = has ] && [ "$arg" != has ]; then words=$arg; break; fi
    [[ $arg == *"CASE "* ]] && { words=${arg#*CASE }; break; }
  done
  words=$(awk '{ print $1, $2 }' <<<"$words" | tr -cd 'A-Za-z0-9 _-')
  if [ -n "$words" ] && grep -q "^CASE $words" <<<"$log"; then
    grep "^CASE $words" <<<"$log" | head -n 20 | sed 's/^/       saw: /'
  else
    echo "       saw no line of '$words'; the guest's last lines:"
    tail -n 5 <<<"$log" | sed 's/^/       saw: /'
  fi
}
row() {  # row NAME CONDITION...
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); echo "ok   ftdi_sio: $name"; else failed=$((failed + 1)); echo "FAIL ftdi_sio: $name"; seen "$@"; fi
}
has() { grep -q "^CASE $1" <<<"$log"; }
same_flash() {  # same_flash NAME FILE: the emulator's flash begins with FILE
  cmp -s -n "$(stat -c %s "$2")" "$2" "$WORK/flash_$1.bin"
}
row "the guest sees /dev/ttyUSB0" has 'ready /dev/ttyUSB0'
row "a whole upgrade succeeds" has 'upgrade exit 0'
row "the flash equals the file" same_flash main "$WORK/image.krn"
row "no malformed packet reached the scanner" grep -q '"violations":0' "$WORK/summary_main.json"
row "tcsetattr does not grow with the file (at most 4 per upgrade)" awk '/^CASE tcsetattr/ { exit !($3 <= 4) }' <<<"$log"
row "the port is opened twice per write, as the dialog opens it" has 'opens of the port 2$'
row "the latency timer reads 1 ms while the port is open" has 'latency while open 1$'
row "unplugged while programming: link lost (exit 9) within 2 s" \
  awk '/^CASE unplugged exit/ { found = 1; ok = ($4 == 9 && $6 <= 2.0) } END { exit !(found && ok) }' <<<"$log"
row "unplugged while programming: the reason on stderr" has 'unplugged stderr .*stopped answering'
row "a second kelmo_flash on the port in use: exit 3" has 'second opener exit 3 .*in use'
row "replugged: the same name, and the next command works" has 'replugged /dev/ttyUSB0'
row "unplugged while verifying: exit 8" has 'verify-unplugged exit 8'
row "unplugged while verifying: the reason on stderr" has 'verify-unplugged stderr .*read back'
row "an operator without the port's group: exit 3 naming the group" has "operator without group exit 3 .*group 'dialout'"
row "an operator in the group upgrades the scanner" has 'operator upgrade exit 0'
row "the exclusive open refuses the operator's second program: exit 3" has 'operator second opener exit 3 .*in use'
row "the operator's upgrade reached the scanner's flash" same_flash second "$WORK/small.krn"
row "the emulator killed while programming: exit 9 with a reason" \
  bash -c 'grep -q "^CASE emulator killed exit 9" <<<"$1" && grep -q "^CASE emulator killed stderr .*stopped answering" <<<"$1"' _ "$log"
row "an adapter whose scanner never answers: exit 4 with a reason" has 'silent exit 4 .*no scanner answered'
row "station: a tray of two, one of another product: exit 10" has 'tray exit 10'
row "station: each record names its slot and USB serial number" \
  bash -c 'grep -q "^CASE tray record .*\"slot\":\"1-1\",\"port\":\"/dev/ttyUSB[01]\",\"serial\":\"KELMO-A\".*\"outcome\":\"success\"" <<<"$1" &&
           grep -q "^CASE tray record .*\"slot\":\"1-2\",\"port\":\"/dev/ttyUSB[01]\",\"serial\":\"KELMO-B\".*\"product\":\"01020304\".*\"outcome\":\"mismatch\"" <<<"$1"' _ "$log"
row "station: the good scanner's flash equals the file" same_flash A "$WORK/small.krn"
row "station --watch: the scanner plugged in later is upgraded once" \
  bash -c '[ "$(grep -c "^CASE watch record .*\"serial\":\"KELMO-C\".*\"outcome\":\"success\"" <<<"$1")" = 1 ]' _ "$log"
row "station --watch: its flash equals the file" same_flash C "$WORK/small.krn"
row "station --watch: Ctrl-C ends it with 130 and no upgrade left running" \
  bash -c 'grep -q "^CASE watch exit 130" <<<"$1" && grep -q "^CASE watch upgrades left 0" <<<"$1"' _ "$log"
row "station --learn-slots: three plugged in order give A1..A3 at their real locations" \
  bash -c 'grep -q "^CASE learn exit 0" <<<"$1" && grep -q "^CASE learn out .*\"slots\": { *\"1-5\": \"A1\", *\"1-6\": \"A2\", *\"1-7\": \"A3\" *}" <<<"$1"' _ "$log"
row "station --job: a tray with labels, one of another product: exit 10" has 'job exit 10'
row "station --job: each record names its label, serial and attempt; the other product is not retried" \
  bash -c 'grep -q "^CASE job record .*\"label\":\"T1\",\"slot\":\"1-1\",.*\"serial\":\"KELMO-A\".*\"attempt\":1,\"outcome\":\"success\"" <<<"$1" &&
           grep -q "^CASE job record .*\"label\":\"T2\",\"slot\":\"1-2\",.*\"serial\":\"KELMO-B\".*\"attempt\":1,\"outcome\":\"mismatch\"" <<<"$1" &&
           [ "$(grep -c "^CASE job record" <<<"$1")" = 2 ]' _ "$log"
row "a serial number with a terminal escape is shown as text by ports and station" \
  bash -c 'grep -qF "CASE escapes ports " <<<"$1" && grep -F "CASE escapes ports " <<<"$1" | grep -qF "K\x1b]2;title\x07" &&
           grep -F "CASE escapes station " <<<"$1" | grep -qF "(serial K\x1b]2;title\x07)" && ! grep -q $'"'"'\x1b'"'"' <<<"$1"' _ "$log"
acm() {  # acm NAME CONDITION...
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); echo "ok   cdc_acm: $name"; else failed=$((failed + 1)); echo "FAIL cdc_acm: $name"; seen "$@"; fi
}
acm "the guest sees /dev/ttyACM0" has 'acm ready /dev/ttyACM0'
acm "a whole upgrade succeeds" has 'acm upgrade exit 0'
acm "the flash equals the file" has 'acm flash equals the file'
acm "no malformed packet reached the scanner" has 'acm "violations":0'
acm "tcsetattr does not grow with the file (at most 4 per upgrade)" awk '/^CASE acm tcsetattr/ { exit !($4 <= 4) }' <<<"$log"
acm "the port is opened twice per write" has 'acm opens of the port 2$'
acm "a second kelmo_flash on the port in use: exit 3" has 'acm second opener exit 3 .*in use'
acm "unplugged while programming: link lost (exit 9) within 2 s" \
  awk '/^CASE acm unplugged exit/ { found = 1; ok = ($5 == 9 && $7 <= 2.0) } END { exit !(found && ok) }' <<<"$log"
acm "20 more unplugs while programming: each link lost (exit 9) within 2 s" has 'acm repeats failed 0 '
awk '/^CASE acm repeats/ { printf "     (cdc_acm: the slowest of 20 unplugs ended %s s after the node went)\n", $7 }' <<<"$log"
acm "unplugged while programming: the reason on stderr" has 'acm unplugged stderr .*stopped answering'
acm "replugged: a port comes back and the next command works" has 'acm verify after replug exit 0'
hub() {  # hub NAME CONDITION...
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); echo "ok   hub: $name"; else failed=$((failed + 1)); echo "FAIL hub: $name"; seen "$@"; fi
}
hub_records() {  # hub_records KIND: the records of one station run
  grep "^CASE $1 record " <<<"$log"
}
hub "all eight were writing when the hub was pulled" has 'hub writing 8$'
hub "the station ended with exit 10 within 2 s of the hub going" \
  awk '/^CASE hub pulled exit/ { found = 1; ok = ($5 == 10 && $7 <= 2.0) } END { exit !(found && ok) }' <<<"$log"
awk '/^CASE hub pulled exit/ { printf "     (hub: the station ended %s s after the nodes went)\n", $7 }' <<<"$log"
hub "each of the eight has a failure record with its reason" \
  bash -c '[ "$(grep -c "\"outcome\":\"link_lost\".*\"reason\":\"[^\"]" <<<"$1")" = 8 ]' _ "$(hub_records hub)"
hub "no upgrade left running" has 'hub upgrades left 0$'
hub "put back under --watch: each of the eight upgraded exactly once" \
  bash -c 'for n in 1 2 3 4 5 6 7 8; do [ "$(grep -c "\"serial\":\"KELMO-H$n\".*\"outcome\":\"success\"" <<<"$1")" = 1 ] || exit 1; done
           [ "$(wc -l <<<"$1")" = 8 ]' _ "$(hub_records hubwatch)"
hub "each flash equals the file" bash -c 'for n in 1 2 3 4 5 6 7 8; do cmp -s -n "$(stat -c %s "$1")" "$1" "$2/flash_H$n.bin" || exit 1; done' \
  _ "$WORK/small.krn" "$WORK"
hub "Ctrl-C ends the watch with 130 and no upgrade left running" \
  bash -c 'grep -q "^CASE hubwatch exit 130" <<<"$1" && grep -q "^CASE hubwatch upgrades left 0" <<<"$1"' _ "$log"
driver() {  # driver NAME CONDITION...
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); echo "ok   no port: $name"; else failed=$((failed + 1)); echo "FAIL no port: $name"; seen "$@"; fi
}
driver "ftdi_sio not loaded: ports names the adapter and its missing driver" \
  has 'driver unloaded ports -.*(0403:6001): no port: no driver has it: its driver ftdi_sio is not loaded: load it with `sudo modprobe ftdi_sio`'
driver "ftdi_sio not loaded: ports --json carries the reason" \
  has 'driver unloaded json .*"port":null,.*"usb_id":"0403:6001","serial":"KELMO-D",.*"problem":"no_driver","reason":"no driver has it: its driver ftdi_sio is not loaded"'
driver "ftdi_sio not loaded: the adapter is not offered as a port" has 'driver unloaded open \([0-9]*\) kelmo_flash: there is no port \1:'
driver "taken through usbfs by brltty: named, with what to do" \
  has 'driver taken ports -.*no port: brltty has taken it: remove the brltty package'
driver "taken: ports --json says who took it" has 'driver taken json .*"problem":"taken","reason":"brltty has taken it",.*"driver":"usbfs"'
driver "ftdi_sio loaded: the port appears and no adapter is left without one" \
  bash -c 'grep -q "^CASE driver loaded ports /dev/ttyUSB0" <<<"$1" && ! grep -q "^CASE driver loaded ports .*|-" <<<"$1" &&
           ! grep -q "^CASE driver loaded json .*\"port\":null" <<<"$1"' _ "$log"
driver "ftdi_sio loaded: an upgrade works" has 'driver loaded upgrade exit 0'
echo "usbtest: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

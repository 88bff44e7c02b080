#!/bin/busybox sh
# The guest's side of ./run usbtest: prints "CASE ..." lines for the table, and "QMP ..." lines
# for the adapters to be plugged or pulled (see qmp_responder.py).
/bin/busybox --install -s /bin
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev
if grep -q kelmo=acm /proc/cmdline; then
  # A scanner that is itself a USB device: the gadget side /dev/ttyGS0 (the emulator) and the
  # host side /dev/ttyACM0 (cdc_acm), joined by dummy_hcd inside this one kernel.
  for m in usb-common usbcore udc-core dummy_hcd configfs libcomposite u_serial usb_f_acm g_serial cdc-acm; do
    insmod /modules/$m.ko
  done
elif grep -q kelmo=driver /proc/cmdline; then
  # An adapter whose driver is not loaded yet: the cases load it themselves.
  for m in usb-common usbcore xhci-hcd xhci-pci usbserial; do insmod /modules/$m.ko; done
else
  for m in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do insmod /modules/$m.ko; done
fi

now() { cut -d' ' -f1 /proc/uptime; }
since() { echo "$(now) $1" | awk '{ printf "%.2f", $1 - $2 }'; }
# The USB port of the adapter with this serial number, once it is there.
port_of() {
  for _ in $(seq 150); do
    p=$(kelmo_flash ports 2>/dev/null | awk -F'\t' -v s="$1" '$4 == s { print $1; exit }')
    [ -n "$p" ] && { echo "$p"; return; }
    sleep 0.1
  done
}
gone() {  # gone PORT: waits until the node has gone, then notes when
  ( while [ -e "$1" ]; do sleep 0.02; done; now > /tmp/gone ) &
}
upgrades_left() { ps | grep -c '[k]elmo_flash write'; }

if grep -q kelmo=acm /proc/cmdline; then
  for _ in $(seq 100); do [ -e /dev/ttyGS0 ] && [ -e /dev/ttyACM0 ] && break; sleep 0.1; done
  kelmo_scanner_emu --tty /dev/ttyGS0 --baud 115200 --flash-file /tmp/flash.bin --summary-json /tmp/summary.json > /tmp/emu.txt 2>&1 &
  emu=$!
  P=/dev/ttyACM0
  echo "CASE acm ready $( [ -e $P ] && echo $P )"
  start=$(now)
  strace -f -e trace=ioctl,openat -o /tmp/strace.txt kelmo_flash write -p $P --no-wait -q /data/image.krn > /tmp/out.txt 2> /tmp/err.txt
  echo "CASE acm upgrade exit $? seconds $(since $start)"
  echo "CASE acm tcsetattr $(grep -c 'TCSETS' /tmp/strace.txt)"
  echo "CASE acm opens of the port $(grep -c "openat(.*\"$P\"" /tmp/strace.txt)"
  AUTH=/sys/bus/usb/devices/$(kelmo_flash ports | awk -F'\t' -v p=$P '$1 == p { print $5 }')/authorized
  # Unplugged while programming (de-authorised, as the kernel disconnects a pulled device).
  gone $P
  # Traced: what read, write and poll returned around the unplug, printed when it was slow.
  strace -f -tt -e trace=read,write,poll,ppoll,ioctl,close,openat,flock -o /tmp/unplug.txt \
    kelmo_flash write -p $P --no-wait -q /data/image.krn > /dev/null 2> /tmp/err.txt &
  writer=$!
  sleep 1
  strace -f -tt -e trace=openat,ioctl,flock,close -o /tmp/second_trace.txt kelmo_flash info -p $P > /dev/null 2> /tmp/second.txt
  echo "CASE acm second opener exit $? $(grep -m1 kelmo_flash: /tmp/second.txt | tail -c 70)"
  sleep 2
  echo "CASE acm unplug at uptime $(cut -d" " -f1 /proc/uptime)"
  echo 0 > $AUTH
  wait $writer
  code=$?
  t=$(since "$(cat /tmp/gone 2>/dev/null || now)")
  echo "CASE acm unplugged exit $code after $t s"
  sed 's/^/CASE acm unplugged stderr /' /tmp/err.txt
  if awk -v t=$t 'BEGIN { exit !(t > 2.0) }'; then
    grep -E 'ACM|flock|TIOC|TC' /tmp/second_trace.txt | sed 's/^/CASE acm slow second /'
    tail -n 60 /tmp/unplug.txt | sed 's/^/CASE acm slow trace /'
  fi
  echo 1 > $AUTH
  for _ in $(seq 100); do P=$(ls /dev/ttyACM* 2>/dev/null | head -n 1); [ -n "$P" ] && break; sleep 0.1; done
  echo "CASE acm replugged $P"
  kelmo_flash verify -p $P /data/image.krn > /dev/null 2> /tmp/err.txt
  echo "CASE acm verify after replug exit $?"
  # Twenty more unplugs while programming: cdc_acm may give no hang-up at all, and each must
  # still end as link lost within 2 s of the node going.
  bad=0 worst=0
  for i in $(seq 20); do
    for _ in $(seq 100); do P=$(ls /dev/ttyACM* 2>/dev/null | head -n 1); [ -n "$P" ] && break; sleep 0.1; done
    AUTH=/sys/bus/usb/devices/$(kelmo_flash ports | awk -F'\t' -v p=$P '$1 == p { print $5 }')/authorized
    rm -f /tmp/gone
    gone $P
    kelmo_flash write -p $P --no-wait -q /data/image.krn > /dev/null 2> /tmp/err.txt &
    writer=$!
    sleep 1.5
    echo 0 > $AUTH
    wait $writer
    code=$?
    for _ in $(seq 100); do [ -s /tmp/gone ] && break; sleep 0.02; done
    t=$(since "$(cat /tmp/gone 2>/dev/null || now)")
    echo 1 > $AUTH
    echo "CASE acm repeat $i exit $code after $t s"
    awk -v c=$code -v t=$t 'BEGIN { exit !(c == 9 && t <= 2.0) }' || bad=$((bad + 1))
    worst=$(awk -v a=$worst -v b=$t 'BEGIN { print (b > a ? b : a) }')
  done
  echo "CASE acm repeats failed $bad worst $worst s"
  kill $emu; wait $emu
  cmp -s -n 70000 /data/image.krn /tmp/flash.bin && echo "CASE acm flash equals the file"
  grep -o '"violations":[0-9]*' /tmp/summary.json | sed 's/^/CASE acm /'
  poweroff -f
fi

if grep -q kelmo=driver /proc/cmdline; then
  # The adapter without its driver, then taken by another program, then with ftdi_sio.
  for _ in $(seq 100); do grep -qs 0403 /sys/bus/usb/devices/*/idVendor && break; sleep 0.1; done
  dev=$(grep -l 0403 /sys/bus/usb/devices/*/idVendor | head -n 1 | xargs dirname)
  node=$(printf '/dev/bus/usb/%03d/%03d' "$(cat $dev/busnum)" "$(cat $dev/devnum)")
  echo "CASE driver unloaded ports $(kelmo_flash ports | grep '^-' | cut -c1-160)"
  echo "CASE driver unloaded json $(kelmo_flash ports --json)"
  # The adapter's line comes after the ports (here the guest's own console port): its number is no port.
  n=$(kelmo_flash ports | grep -n '^-' | head -n 1 | cut -d: -f1)
  echo "CASE driver unloaded open $n $(kelmo_flash info -p "$n" 2>&1 | head -n 1 | cut -c1-100)"
  brltty $node > /tmp/claim.txt 2>&1 &
  claimer=$!
  for _ in $(seq 50); do grep -q claimed /tmp/claim.txt && break; sleep 0.1; done
  echo "CASE driver taken ports $(kelmo_flash ports | grep '^-' | cut -c1-200)"
  echo "CASE driver taken json $(kelmo_flash ports --json)"
  kill $claimer
  wait $claimer 2>/dev/null
  insmod /modules/ftdi_sio.ko
  for _ in $(seq 100); do [ -e /dev/ttyUSB0 ] && break; sleep 0.1; done
  echo "CASE driver loaded ports $(kelmo_flash ports | tr '\n' '|')"
  echo "CASE driver loaded json $(kelmo_flash ports --json)"
  kelmo_flash write -p /dev/ttyUSB0 --no-wait -q /data/small.krn > /dev/null 2> /tmp/err.txt
  echo "CASE driver loaded upgrade exit $? $(head -n 1 /tmp/err.txt)"
  poweroff -f
fi

if grep -q kelmo=hub /proc/cmdline; then
  # Eight adapters behind one hub, the hub pulled while they write, then put back under --watch.
  for n in 1 2 3 4 5 6 7 8; do port_of KELMO-H$n > /dev/null; done
  kelmo_flash ports | sed 's/^/CASE hub ports /'
  kelmo_flash station --match usb:0403:6001 --no-wait --log /tmp/hub.jsonl /data/image.krn > /tmp/hub.txt 2>&1 &
  station=$!
  for _ in $(seq 900); do [ "$(grep -c ': writing$' /tmp/hub.txt)" -ge 8 ] && break; sleep 0.1; done
  echo "CASE hub writing $(grep -c ': writing$' /tmp/hub.txt)"
  sleep 1
  rm -f /tmp/gone
  gone $(kelmo_flash ports | awk -F'\t' '$4 == "KELMO-H1" { print $1 }')
  echo "QMP pull hub"
  wait $station
  code=$?
  echo "CASE hub pulled exit $code after $(since "$(cat /tmp/gone 2>/dev/null || now)") s"
  sed 's/^/CASE hub record /' /tmp/hub.jsonl
  echo "CASE hub upgrades left $(upgrades_left)"
  kelmo_flash station --match usb:0403:6001 --watch --no-wait --log /tmp/hubwatch.jsonl /data/small.krn > /tmp/hubwatch.txt 2>&1 &
  station=$!
  echo "QMP hub hub 3"
  for n in 1 2 3 4 5 6 7 8; do echo "QMP plug adapterH$n scannerH$n KELMO-H$n 3.$n"; done
  for _ in $(seq 1800); do [ "$(cat /tmp/hubwatch.jsonl 2>/dev/null | wc -l)" -ge 8 ] && break; sleep 0.1; done
  sleep 2
  kill -INT $station
  wait $station
  echo "CASE hubwatch exit $?"
  sed 's/^/CASE hubwatch record /' /tmp/hubwatch.jsonl
  echo "CASE hubwatch upgrades left $(upgrades_left)"
  poweroff -f
fi

if grep -q kelmo=station /proc/cmdline; then
  port_of KELMO-A > /dev/null; port_of KELMO-B > /dev/null
  kelmo_flash ports | sed 's/^/CASE ports /'
  kelmo_flash station --match usb:0403:6001 --no-wait --log /tmp/tray.jsonl /data/small.krn > /tmp/out.txt 2>&1
  echo "CASE tray exit $?"
  sed 's/^/CASE tray record /' /tmp/tray.jsonl
  sed 's/^/CASE tray out /' /tmp/out.txt
  kelmo_flash station --match usb:0403:6001 --watch --no-wait --log /tmp/watch.jsonl /data/small.krn > /tmp/watch.txt 2>&1 &
  station=$!
  for _ in $(seq 600); do [ "$(cat /tmp/watch.jsonl 2>/dev/null | wc -l)" -ge 2 ] && break; sleep 0.1; done
  echo "QMP plug adapterC scannerC KELMO-C"
  for _ in $(seq 900); do [ "$(cat /tmp/watch.jsonl 2>/dev/null | wc -l)" -ge 3 ] && break; sleep 0.1; done
  sleep 1
  kill -INT $station
  wait $station
  echo "CASE watch exit $?"
  sed 's/^/CASE watch record /' /tmp/watch.jsonl
  echo "CASE watch upgrades left $(upgrades_left)"
  tail -n 4 /tmp/watch.txt | sed 's/^/CASE watch out /'

  # The bench's sockets learnt by plugging a scanner into each, left to right.
  kelmo_flash station --learn-slots --match usb:0403:6001 > /tmp/learn.txt 2>&1 &
  learner=$!
  sleep 1
  for n in 1 2 3; do
    echo "QMP plugnull learn$n LEARN$n $((n + 4))"
    for _ in $(seq 100); do grep -q "^A$n " /tmp/learn.txt && break; sleep 0.1; done
  done
  kill -INT $learner
  wait $learner
  echo "CASE learn exit $?"
  tr '\n' ' ' < /tmp/learn.txt | sed 's/^/CASE learn out /'; echo

  # A job on the tray: the engineer's release, labels for both sockets, one retry.
  sha=$(sha256sum /data/small.krn | cut -c1-64)
  printf '{"release": "K7 2.31", "file": "small.krn", "sha256": "%s", "station": "VM bench",\n "ports": ["usb:0403:6001:KELMO-A", "usb:0403:6001:KELMO-B"],\n "slots": {"1-1": "T1", "1-2": "T2"}, "retries": 1}\n' "$sha" > /data/job.json
  kelmo_flash station --job /data/job.json --operator rig --no-wait --log /tmp/job.jsonl > /tmp/job.txt 2>&1
  echo "CASE job exit $?"
  sed 's/^/CASE job record /' /tmp/job.jsonl

  # A scanner whose serial number holds a terminal escape: shown, never obeyed.
  echo "QMP plugnull escapes ESCAPES 8"
  for _ in $(seq 150); do P=$(kelmo_flash ports | grep -a title | cut -f1); [ -n "$P" ] && break; sleep 0.1; done
  kelmo_flash ports | grep -a 'title' | sed 's/^/CASE escapes ports /'
  kelmo_flash station -p $P --no-wait --stall 30 /data/small.krn 2>&1 | grep -a 'started' | sed 's/^/CASE escapes station /'
  poweroff -f
fi

P=$(port_of SCANNER)
echo "CASE ready $P"
T=/sys/bus/usb-serial/devices/${P#/dev/}/latency_timer
echo "CASE latency before open $(cat $T)"
start=$(now)
strace -f -e trace=ioctl,openat -o /tmp/strace.txt kelmo_flash write -p $P --no-wait -q --json /data/image.krn > /tmp/out.txt 2> /tmp/err.txt &
writer=$!
sleep 3
echo "CASE latency while open $(cat $T)"
wait $writer
echo "CASE upgrade exit $? seconds $(since $start)"
echo "CASE tcsetattr $(grep -c 'TCSETS' /tmp/strace.txt)"
# Each open raises DTR and RTS in the kernel before we can lower them: a pulse on the line.
echo "CASE opens of the port $(grep -c "openat(.*\"$P\"" /tmp/strace.txt)"
echo "CASE dtr-rts lowered $(grep -c 'TIOCMBIC' /tmp/strace.txt)"
tail -n 1 /tmp/out.txt | sed 's/^/CASE json /'
sed 's/^/CASE stderr /' /tmp/err.txt

# Unplugged while programming, a few seconds into the upgrade; a second program meanwhile.
gone $P
kelmo_flash write -p $P --no-wait -q /data/image.krn > /tmp/out.txt 2> /tmp/err.txt &
writer=$!
sleep 1
kelmo_flash info -p $P > /dev/null 2> /tmp/second.txt
echo "CASE second opener exit $? $(grep -m1 kelmo_flash: /tmp/second.txt | tail -c 70)"
sleep 2
echo "QMP pull adapter"
wait $writer
code=$?
echo "CASE unplugged exit $code after $(since "$(cat /tmp/gone 2>/dev/null || now)") s"
sed 's/^/CASE unplugged stderr /' /tmp/err.txt

# Replugged, onto another scanner: the same node name comes back and works.
echo "QMP plug adapter2 second SCANNER2"
P=$(port_of SCANNER2)
echo "CASE replugged $P"
# Unplugged while verifying: the upgrade reports its phases; stdin held open, or it stops.
mkfifo /tmp/hold
sleep 600 > /tmp/hold &
holder=$!
kelmo_flash write -p $P --no-wait --events /data/image.krn < /tmp/hold > /tmp/events.txt 2> /tmp/err.txt &
writer=$!
# The kernel's own disconnect, as a cable pulled: the device is de-authorised, and then
# authorised again, which is a replug on the same USB port.
AUTH=/sys/bus/usb/devices/$(kelmo_flash ports | awk -F'\t' '$4 == "SCANNER2" { print $5 }')/authorized
for _ in $(seq 900); do grep -q '"phase":"verifying","done":[1-9]' /tmp/events.txt && break; sleep 0.1; done
echo 0 > $AUTH
wait $writer
echo "CASE verify-unplugged exit $?"
kill $holder
sed 's/^/CASE verify-unplugged stderr /' /tmp/err.txt
echo 1 > $AUTH
P=$(port_of SCANNER2)
echo "CASE reauthorised $P"

# As an operator: first without the port's group, then in it; the exclusive open holds.
chgrp dialout $P; chmod 660 $P
su -s /bin/sh operator -c "kelmo_flash info -p $P" > /dev/null 2> /tmp/err.txt
echo "CASE operator without group exit $? $(grep -m1 'kelmo_flash:' /tmp/err.txt | cut -c1-120)"
sed -i 's/^dialout:x:20:$/dialout:x:20:operator/' /etc/group
su -s /bin/sh operator -c "kelmo_flash write -p $P --no-wait -q /data/small.krn" > /dev/null 2> /tmp/err.txt &
writer=$!
sleep 1
su -s /bin/sh operator -c "kelmo_flash info -p $P" > /dev/null 2> /tmp/second.txt
echo "CASE operator second opener exit $? $(grep -m1 kelmo_flash: /tmp/second.txt | tail -c 70)"
wait $writer
echo "CASE operator upgrade exit $?"

# The scanner's end killed while programming: QEMU loses the line and detaches the adapter.
echo "QMP plug adapter4 third SCANNER3"
P=$(port_of SCANNER3)
kelmo_flash write -p $P --no-wait -q /data/image.krn > /dev/null 2> /tmp/err.txt &
writer=$!
sleep 3
echo "QMP kill third"
wait $writer
echo "CASE emulator killed exit $?"
sed 's/^/CASE emulator killed stderr /' /tmp/err.txt

# An adapter whose scanner never answers.
echo "QMP plug adapter5 quiet SILENT"
P=$(port_of SILENT)
start=$(now)
kelmo_flash write -p usb:0403:6001:SILENT --no-wait -q /data/small.krn > /dev/null 2> /tmp/err.txt
echo "CASE silent exit $? after $(since $start) s: $(grep -m1 kelmo_flash: /tmp/err.txt | cut -c1-80)"
poweroff -f

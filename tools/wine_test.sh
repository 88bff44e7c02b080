#!/usr/bin/env bash
# The Windows programs under Wine against the emulator. A fresh prefix maps COM1 to the
# machine's real serial port, so before any program runs COM1 is pointed at a link we own,
# and that link at the emulator; the script checks it before every run.
set -uo pipefail
cd "$(dirname "$0")/.."
source tools/serial_hidden.sh
source tools/first_line.sh
ROOT=$PWD
BIN=$ROOT/build/bin
EXE=$ROOT/dist/windows
WORK=$(mktemp -d)
EMU_PID=
EMU_PIDS=()  # every emulator started, so that a failing run leaves none behind
passed=0
failed=0

cleanup() {
  [ ${#EMU_PIDS[@]} -gt 0 ] && kill "${EMU_PIDS[@]}" 2>/dev/null
  wine_cleanup
  [ -n "${KEEP_WINE_WORK:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT

source "$ROOT/tools/wine_prefix.sh"

start_emulator() {
  stop_emulator
  "$BIN/kelmo_scanner_emu" "$@" > "$WORK/emu.out" 2>&1 &
  EMU_PID=$!
  EMU_PIDS+=("$EMU_PID")
  PTY=$(first_line "$WORK/emu.out" 60 "the emulator") || exit 1
  ln -sfn "$PTY" "$COM1"
}

# Ends the emulator once it has taken in everything the program sent, and waits for its summary.
stop_emulator() {
  [ -n "$EMU_PID" ] || return 0
  kill "$EMU_PID" 2>/dev/null
  wait "$EMU_PID" 2>/dev/null
  EMU_PID=
}

# An emulator started with --exit-after-finish ends by itself once the finish has arrived: wait
# for that (bounded) rather than look before it has read everything.
await_finish() {  # await_finish SECONDS
  for _ in $(seq $(($1 * 20))); do kill -0 "$EMU_PID" 2>/dev/null || break; sleep 0.05; done
  stop_emulator
  grep -q "finish: received" "$WORK/emu.out"
}

# Output the program wrote and then threw away at its close: a finish command lost that way.
no_output_discarded() {
  stop_emulator
  grep -q "output discarded by the host: 0$" "$WORK/emu.out"
}

image() {  # image NAME SIZE: a software image with our product id at 0x1100
  head -c "$2" /dev/urandom > "$WORK/$1"
  printf '\x4B\x45\x4C\x4D' | dd of="$WORK/$1" bs=1 seek=$((0x1100)) conv=notrunc status=none
}

check() {  # check NAME EXPECTED_EXIT ACTUAL_EXIT [TEXT FILE]
  local ok=1
  [ "$2" = "$3" ] || ok=0
  if [ $# -ge 5 ] && ! grep -qF -- "$4" "$5"; then ok=0; fi
  if [ $ok = 1 ]; then passed=$((passed + 1)); echo "ok   $1"; else failed=$((failed + 1)); echo "FAIL $1: exit $3, expected $2"; head -n 5 "$WORK/out.txt" "$WORK/err.txt" 2>/dev/null; fi
}

flash_case() {  # flash_case NAME EXPECTED_EXIT TEXT SIZE EMULATOR_OPTIONS...
  local name=$1 expected=$2 text=$3 size=$4
  shift 4
  start_emulator --product 4B454C4D "$@"
  image case.krn "$size"
  if ! com1_is_ours "$PTY"; then echo "COM1 is not the emulator: refusing to run"; exit 1; fi
  wine "$EXE/kelmo_flash.exe" write -p COM1 --no-wait -q --json "Z:$WORK/case.krn" > "$WORK/out.txt" 2>"$WORK/err.txt"
  local status=$?
  no_output_discarded || { echo "     the emulator saw output thrown away: $(grep discarded "$WORK/emu.out")"; status=discarded; }
  check "kelmo_flash.exe write: $name" "$expected" $status "$text" "$WORK/out.txt"
}

flash_case "success" 0 "program successful!" 6000
flash_case "read-back differs" 7 "program error,please reprogram!" 6000 --fault flip:block=3
flash_case "link lost" 9 '"outcome":"link_lost"' 6000 --fault hangup:after=6
flash_case "no device" 4 "Can't find device" 6000 --fault hangup:after=0
flash_case "too large" 6 "File size is over scanner Flash availability space!" 73729 --flash-exp 13
flash_case "fallback identification" 0 "program successful!" 3000 --no-query
flash_case "refused blocks" 0 '"resends":2' 6000 --fault refuse:block=1,count=2
flash_case "a block refused every time" 9 '"outcome":"block_refused"' 6000 --fault refuse:block=2,count=0
flash_case "replies cut short are asked again" 0 "program successful!" 6000 --fault cut:cmd=f9,block=2 --fault cut:cmd=f7,block=3

# A name outside the ANSI code page: opened as given, and written into the JSON as UTF-8.
start_emulator --product 4B454C4D
image "прошивка.krn" 6000
com1_is_ours "$PTY" || exit 1
wine "$EXE/kelmo_flash.exe" write -p COM1 --no-wait -q --json "Z:$WORK/прошивка.krn" > "$WORK/out.txt" 2>&1
check "kelmo_flash.exe write: a file name outside the code page" 0 $? 'прошивка.krn","bytes":6000' "$WORK/out.txt"

start_emulator --product 01020304
image case.krn 6000
com1_is_ours "$PTY" || exit 1
wine "$EXE/kelmo_flash.exe" write -p COM1 --no-wait -q "Z:$WORK/case.krn" > "$WORK/out.txt" 2>&1
check "kelmo_flash.exe write: mismatch" 5 $? "Product and file do not match!" "$WORK/out.txt"
wine "$EXE/kelmo_flash.exe" info -p COM1 > "$WORK/out.txt" 2>&1
check "kelmo_flash.exe info" 0 $? "product: 01020304" "$WORK/out.txt"
wine "$EXE/kelmo_flash.exe" write -p COM7 -q "Z:$WORK/case.krn" > "$WORK/out.txt" 2>&1
check "kelmo_flash.exe write to a missing port" 3 $? "Faied to open port!" "$WORK/out.txt"

# A station on COM1 and COM2: one scanner takes the file, the other is another product.
"$BIN/kelmo_scanner_emu" --product 01020304 > "$WORK/emu2.out" 2>&1 &
EMU2_PID=$!
EMU_PIDS+=("$EMU2_PID")
PTY2=$(first_line "$WORK/emu2.out" 60 "the second emulator") || exit 1
ln -sfn "$PTY2" "$COM2"
start_emulator --product 4B454C4D --exit-after-finish
image case.krn 20000
# The plant's broker, and a subscriber that takes the station's two records.
MQTT_PORT=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\n%s' "$MQTT_PORT" "$([ "$(id -u)" = 0 ] && echo 'user root')" > "$WORK/mosquitto.conf"
mosquitto -c "$WORK/mosquitto.conf" > "$WORK/mosquitto.log" 2>&1 &
EMU_PIDS+=("$!")
for _ in $(seq 100); do (echo > "/dev/tcp/127.0.0.1/$MQTT_PORT") 2>/dev/null && break; sleep 0.1; done
mosquitto_sub -p "$MQTT_PORT" -t wine/station/record -q 1 -C 2 -W 120 > "$WORK/mqtt.txt" 2>&1 &
SUB_PID=$!
EMU_PIDS+=("$SUB_PID")
# The plant's collector: only its acknowledgement makes a record delivered.
/usr/bin/python3 "$ROOT/tools/plant/plant_up.py" "mqtt://127.0.0.1:$MQTT_PORT" wine > "$WORK/plant.txt" 2> "$WORK/plant.err" &
EMU_PIDS+=("$!")
first_line "$WORK/plant.txt" 90 "the plant's collector" > /dev/null || { cat "$WORK/plant.err"; exit 1; }
if ! com1_is_ours "$PTY" || ! com2_is_ours "$PTY2"; then echo "COM1 and COM2 are not the emulators: refusing to run"; exit 1; fi
wine "$EXE/kelmo_flash.exe" station -p COM1 -p COM2 --no-wait --log "Z:$WORK/station.jsonl" "Z:$WORK/case.krn" \
  --mqtt "mqtt://127.0.0.1:$MQTT_PORT" --topic wine/station > "$WORK/out.txt" 2>&1
check "kelmo_flash.exe station: each of two scanners with its own outcome" 10 $? "COM2: Product and file is not equipped with" "$WORK/out.txt"
grep -qF "plant feed: every record stored by the plant" "$WORK/out.txt" && wait "$SUB_PID" && [ "$(grep -c '"record_id"' "$WORK/mqtt.txt")" = 2 ]
check "kelmo_flash.exe station --mqtt: both records on the plant's broker, stored by its collector" 0 $?
# The journal in %LOCALAPPDATA%, asked by records.
wine "$EXE/kelmo_flash.exe" records --json > "$WORK/records.txt" 2>&1
check "kelmo_flash.exe records: the journal of the station" 0 $? '"seq":2' "$WORK/records.txt"
[ "$(grep -c '"record_id"' "$WORK/records.txt")" = 2 ] && head -n 1 "$WORK/records.txt" | grep -q '"outcome":"\(mismatch\|success\)"' &&
  [ "$(wine "$EXE/kelmo_flash.exe" records --outcome mismatch --json 2>/dev/null | grep -c '"port":"COM2"')" = 1 ]
check "kelmo_flash.exe records: newest first, and a filter" 0 $?
grep -qF "1 succeeded, 1 failed" "$WORK/out.txt" && [ "$(grep -c '"sha256":"'"$(sha256sum "$WORK/case.krn" | cut -c1-64)" "$WORK/station.jsonl")" = 2 ] &&
  grep -q '"port":"COM1".*"outcome":"success","exit":0' "$WORK/station.jsonl" && grep -q '"port":"COM2".*"outcome":"mismatch","exit":5' "$WORK/station.jsonl"
check "kelmo_flash.exe station: a record of each in the log" 0 $?
await_finish 10 && grep -q "finish: received, block 39" "$WORK/emu.out" && no_output_discarded
check "kelmo_flash.exe station: the good scanner's upgrade finished on it" 0 $?
kill "$EMU2_PID" 2>/dev/null; wait "$EMU2_PID" 2>/dev/null

# A release signed with minisign, verified by libgcrypt's Windows build: run, then refused once edited.
start_emulator --product 4B454C4D
image signed.krn 8192
minisign -G -W -f -p "$WORK/release.pub" -s "$WORK/release.key" > /dev/null 2>&1
cat > "$WORK/signed.json" <<JSON
{"release": "K7 software 2.31", "station": "wine bench", "file": "signed.krn", "sha256": "$(sha256sum "$WORK/signed.krn" | cut -c1-64)", "ports": ["COM1"]}
JSON
minisign -S -s "$WORK/release.key" -m "$WORK/signed.json" -t "release=K7 software 2.31" > /dev/null 2>&1 < /dev/null
KEY_ID=$(sed -n 's/.*public key \([0-9A-F]*\).*/\1/p' "$WORK/release.pub")
KEY_ID=$(printf '%16s' "$KEY_ID" | tr ' ' 0)  # the comment leaves out leading zeros
if ! com1_is_ours "$PTY"; then echo "COM1 is not the emulator: refusing to run"; exit 1; fi
wine "$EXE/kelmo_flash.exe" station --job "Z:$WORK/signed.json" --trust "Z:$WORK/release.pub" --no-wait --json > "$WORK/out.txt" 2>"$WORK/err.txt"
check "kelmo_flash.exe station: a signed job verified" 0 $? "\"signer\":\"$KEY_ID\"" "$WORK/out.txt"
sed -i 's/"COM1"]/"COM1"], "retries": 5/' "$WORK/signed.json"
wine "$EXE/kelmo_flash.exe" station --job "Z:$WORK/signed.json" --trust "Z:$WORK/release.pub" --no-wait > "$WORK/out.txt" 2>&1
check "kelmo_flash.exe station: the job edited after signing is refused" 2 $? "changed after it was signed" "$WORK/out.txt"
stop_emulator

# A job posted to the console is confined to the releases folder: on Windows "/outside/x.krn" has
# no drive, yet it has a root, and joined to the folder it would leave it.
start_emulator --product 4B454C4D
unedited=$(sed 's/, "retries": 5//' "$WORK/signed.json")
echo "$unedited" > "$WORK/signed.json"
minisign -S -s "$WORK/release.key" -m "$WORK/signed.json" -t "release=K7 software 2.31" > /dev/null 2>&1 < /dev/null
printf 'operator-token-0123456789\n' > "$WORK/op.token"
printf 'engineer-token-9876543210\n' > "$WORK/eng.token"
com1_is_ours "$PTY" || exit 1
wine "$EXE/kelmo_flash.exe" station --job "Z:$WORK/signed.json" --trust "Z:$WORK/release.pub" --no-wait --serve 127.0.0.1:0 \
  --token-file "Z:$WORK/op.token" --engineer-token-file "Z:$WORK/eng.token" --journal "Z:$WORK/posted.sqlite" \
  > "$WORK/posted.out" 2>"$WORK/posted.err" &
STATION=$!
URL=
for _ in $(seq 600); do
  URL=$(sed -n 's/^console: \(http:[^ ?]*\).*/\1/p' "$WORK/posted.out" "$WORK/posted.err" | head -n 1 | tr -d '\r')
  [ -n "$URL" ] && break
  sleep 0.1
done
: > "$WORK/out.txt"
for name in /outside/out.krn '\outside\out.krn' 'C:out.krn' ../signed.krn; do
  printf '{"release": "K7 software 2.32", "station": "wine bench", "file": %s, "sha256": "%s", "ports": ["COM1"]}\n' \
    "$(/usr/bin/python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$name")" "$(sha256sum "$WORK/signed.krn" | cut -c1-64)" > "$WORK/rooted.json"
  minisign -S -s "$WORK/release.key" -m "$WORK/rooted.json" -t "release=K7 software 2.32" > /dev/null 2>&1 < /dev/null
  /usr/bin/python3 -c 'import json,sys; print(json.dumps({"job": open(sys.argv[1]).read(), "signature": open(sys.argv[1] + ".minisig").read()}))' \
    "$WORK/rooted.json" > "$WORK/rooted.body"
  echo "$name: $(curl -s --max-time 10 -w ' %{http_code}' -X POST -H 'Authorization: Bearer engineer-token-9876543210' \
    -H 'Content-Type: application/json' --data-binary "@$WORK/rooted.body" "${URL}api/job")" >> "$WORK/out.txt"
done
[ -n "$URL" ] && [ "$(grep -c "releases folder.* 4[0-9][0-9]\$" "$WORK/out.txt")" = 4 ]
check "kelmo_flash.exe station --serve: a posted job naming a file outside the releases folder is refused" 0 $?
[ "$(grep -c "releases folder" "$WORK/out.txt")" = 4 ] || cat "$WORK/out.txt" "$WORK/posted.err"
kill -INT "$STATION" 2>/dev/null
for _ in $(seq 100); do kill -0 "$STATION" 2>/dev/null || break; sleep 0.1; done
kill "$STATION" 2>/dev/null
wait "$STATION" 2>/dev/null
stop_emulator

# The console of a station on Windows: the state fetched with curl through a whole upgrade, and
# Stop honoured on one socket.
start_emulator --product 4B454C4D --baud 115200
"$BIN/kelmo_scanner_emu" --product 4B454C4D --baud 115200 > "$WORK/emu2.out" 2>&1 &
EMU2_PID=$!
EMU_PIDS+=("$EMU2_PID")
PTY2=$(first_line "$WORK/emu2.out" 60 "the second emulator") || exit 1
ln -sfn "$PTY2" "$COM2"
image console.krn 60000
cat > "$WORK/job.json" <<JSON
{"release": "K7 software 2.31", "station": "wine bench", "file": "console.krn", "sha256": "$(sha256sum "$WORK/console.krn" | cut -c1-64)",
 "ports": ["COM1", "COM2"], "slots": {"COM1": "A1", "COM2": "A2"}}
JSON
if ! com1_is_ours "$PTY" || ! com2_is_ours "$PTY2"; then echo "COM1 and COM2 are not the emulators: refusing to run"; exit 1; fi
wine "$EXE/kelmo_flash.exe" station --job "Z:$WORK/job.json" --no-wait --serve 127.0.0.1:0 > "$WORK/console.out" 2>"$WORK/console.err" &
STATION=$!
URL=
for _ in $(seq 600); do
  URL=$(sed -n 's/^console: \(http:[^ ]*\).*/\1/p' "$WORK/console.out" | tr -d '\r')
  [ -n "$URL" ] && break
  sleep 0.1
done
[ -n "$URL" ] || { echo "the station printed no console address within 60 s; it said:"; cat "$WORK/console.out" "$WORK/console.err"; }
# One line per look: A1's state, A2's state, how many run.
look() {
  curl -s --max-time 5 "${URL}api/state" | /usr/bin/python3 -c '
import json, sys
s = json.load(sys.stdin)
print(" ".join(t["label"] + "=" + t["state"] for t in s["slots"]), "running=%d" % s["counts"]["running"])' 2>/dev/null
}
STOPPED=
: > "$WORK/looks.txt"
for _ in $(seq 600); do
  now=$(look)
  echo "$now" >> "$WORK/looks.txt"
  if [ -z "$STOPPED" ] && [[ $now == *"A2=writing"* ]]; then
    STOPPED=$(curl -s --max-time 5 -o /dev/null -w '%{http_code}' -X POST "${URL}api/slots/A2/stop")
  fi
  [ -n "$STOPPED" ] && [[ $now == *"running=0"* ]] && break
  sleep 0.2
done
[ -n "$URL" ] && grep -q "A1=writing" "$WORK/looks.txt" && grep -q "A1=verifying" "$WORK/looks.txt"
check "kelmo_flash.exe station --serve: the state through an upgrade, by curl" 0 $?
[ "$STOPPED" = 202 ] && tail -n 1 "$WORK/looks.txt" | grep -q "A1=passed A2=stopped running=0"
check "kelmo_flash.exe station --serve: Stop on one socket honoured" 0 $?
# The journal pulled through the console: this run's two records follow the signed run's one
# (the same station, "wine bench", so the same journal).
curl -s --max-time 5 "${URL}api/records?after=1" | /usr/bin/python3 -c '
import json, sys
page = json.load(sys.stdin)
assert [r["seq"] for r in page] == [2, 3], page
assert sorted(r["label"] for r in page) == ["A1", "A2"], page' &&
  [ "$(curl -s --max-time 5 -o /dev/null -w '%{http_code}' "${URL}api/records?after=x")" = 400 ]
check "kelmo_flash.exe station --serve: the journal pulled with curl" 0 $?
# A console serves until the station is interrupted.
kill -INT "$STATION" 2>/dev/null
for _ in $(seq 100); do kill -0 "$STATION" 2>/dev/null || break; sleep 0.1; done
kill "$STATION" 2>/dev/null
wait "$STATION"
check "kelmo_flash.exe station --serve: Ctrl-C ends it" 130 $?
kill "$EMU2_PID" 2>/dev/null; wait "$EMU2_PID" 2>/dev/null
stop_emulator
grep -q "finish: received" "$WORK/emu.out" && ! grep -q "finish: received" "$WORK/emu2.out"
check "kelmo_flash.exe station --serve: the stopped scanner got no finish, the other did" 0 $?

# Texts for people in the user's language (Wine takes it from the locale), or --lang's; the JSON
# stays as it is.
wine "$EXE/kelmo_flash.exe" write -p COM9 --json "Z:$WORK/no-such.krn" > "$WORK/out.txt" 2> "$WORK/err.txt"
cp "$WORK/out.txt" "$WORK/json_en.txt"
LC_ALL=de_DE.UTF-8 LANG=de_DE.UTF-8 wine "$EXE/kelmo_flash.exe" write -p COM9 --json "Z:$WORK/no-such.krn" > "$WORK/out.txt" 2> "$WORK/err.txt"
status=$?
cmp -s "$WORK/out.txt" "$WORK/json_en.txt"
check "kelmo_flash.exe in the user's language: German, with the JSON unchanged" "0 2" "$? $status" "no-such.krn wurde nicht gefunden" "$WORK/err.txt"
wine "$EXE/kelmo_flash.exe" write --lang zh_CN -p COM9 "Z:$WORK/no-such.krn" > "$WORK/out.txt" 2> "$WORK/err.txt"
check "kelmo_flash.exe --lang zh_CN: Simplified Chinese" 2 $? "找不到" "$WORK/err.txt"

# Every text of both dialogs fits its control in every language, at 100, 150 and 200 %.
for dpi in 96 144 192; do
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d $dpi /f >>"$WORK/wine.log" 2>&1
  wine "$EXE/kelmo_isp.exe" --fit "Z:$WORK/fit.txt" >>"$WORK/wine.log" 2>&1
  status=$?
  cp "$WORK/fit.txt" "$WORK/out.txt" 2>/dev/null
  check "kelmo_isp.exe: every text fits in every language at $((dpi * 100 / 96)) %" 0 $status "dpi $dpi" "$WORK/fit.txt"
done
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 96 /f >>"$WORK/wine.log" 2>&1

# The dialog, driven by a scripted operator: port 1, software, the image, Upgrade, Quit.
start_emulator --product 4B454C4D --exit-after-finish
image dialog.krn 20000
com1_is_ours "$PTY" || exit 1
wine "$EXE/kelmo_isp.exe" --operator 1 1 "Z:$WORK/dialog.krn" "Z:$WORK/result.txt" >>"$WORK/wine.log" 2>&1
check "kelmo_isp.exe: a whole upgrade from the dialog" 0 $? "program successful!" "$WORK/result.txt"
grep -qF "file dialog: open *.krn | Text Files(*.krn) | *.krn" "$WORK/result.txt" && passed=$((passed + 1)) || { failed=$((failed + 1)); echo "FAIL file dialog title and filter"; }
await_finish 10 && grep -q "finish: received, block 39" "$WORK/emu.out" && no_output_discarded && passed=$((passed + 1)) ||
  { failed=$((failed + 1)); echo "FAIL the dialog's upgrade did not finish on the scanner: $(grep -E 'finish|discarded' "$WORK/emu.out" | tr '\n' ' ')"; }

# Every step by keyboard alone, in the order of the steps: Alt+1, the key of Step 1's label,
# takes the focus to the port list, Down picks COM1; Tab, Down picks software; Tab to Open file,
# Space, the path typed into the file dialog, Return; Tab to Upgrade, Space.
start_emulator --product 4B454C4D --exit-after-finish
image keys.krn 20000
com1_is_ours "$PTY" || exit 1
wine "$EXE/kelmo_isp.exe" >>"$WORK/wine.log" 2>&1 &
ISP=$!
WIN=$(timeout 60 xdotool search --sync --onlyvisible --name "KARNO_Update" | head -n 1)
wkey() { xdotool key "$@"; sleep 0.5; }
if [ -n "$WIN" ]; then
  xdotool windowfocus --sync "$WIN" 2>/dev/null
  sleep 1
  wkey alt+1 Down
  wkey Tab Down
  wkey Tab space
  if timeout 20 xdotool search --sync --onlyvisible --name 'open \*\.krn' > /dev/null; then
    sleep 1
    xdotool type --delay 20 "Z:${WORK//\//\\}\\keys.krn"
    wkey Return
    sleep 1
    wkey Tab space
  else
    echo "     the file dialog did not open"
  fi
fi
await_finish 40 && grep -q "finish: received, block 39" "$WORK/emu.out"
check "kelmo_isp.exe: every step reached by keyboard, and the upgrade done" 0 $?
kill "$ISP" 2>/dev/null; wait "$ISP" 2>/dev/null

# Escape while the dialog's upgrade runs: the control that had the focus (Upgrade) is disabled,
# and a real key press must still reach the dialog and stop the upgrade.
start_emulator --product 4B454C4D --baud 115200
image escape.krn 60000
com1_is_ours "$PTY" || exit 1
wine "$EXE/kelmo_isp.exe" --operator 1 1 "Z:$WORK/escape.krn" "Z:$WORK/escape.txt" >>"$WORK/wine.log" 2>&1 &
ISP=$!
sleep 4  # well into writing: 60 KB take about 12 s on the wire
xdotool key Escape
for _ in $(seq 30); do kill -0 "$ISP" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$ISP" 2>/dev/null
check "kelmo_isp.exe: Escape stops an upgrade while it writes" 0 $?
kill "$ISP" 2>/dev/null; wait "$ISP" 2>/dev/null
stop_emulator
! grep -q "finish: received" "$WORK/emu.out"
check "kelmo_isp.exe: the stopped upgrade did not run to its end" 0 $?

# Releases from a signed index that nginx serves over HTTP: kelmo_flash.exe update over WinHTTP,
# a tampered release refused with no block written, and the dialog's newest-release button.
mkdir -p "$WORK/site"
image rel.krn 20000
"$BIN/kelmo_flash" index add "$WORK/site/good" "$WORK/rel.krn" --product 4B454C4D --version 3.1 --notes "en=Wine release notes." > /dev/null
minisign -S -s "$WORK/release.key" -m "$WORK/site/good/index.json" > /dev/null 2>&1 < /dev/null
cp -r "$WORK/site/good" "$WORK/site/tampered"
printf '\x00' | dd of="$WORK/site/tampered/rel.krn" bs=1 seek=100 conv=notrunc status=none
HTTP_PORT=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$WORK/nginx"
cat > "$WORK/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 32; }
http {
  access_log $WORK/nginx/access.log;
  client_body_temp_path $WORK/nginx/body; proxy_temp_path $WORK/nginx/proxy; fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi; scgi_temp_path $WORK/nginx/scgi;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$HTTP_PORT; root $WORK/site; }
}
CONF
/usr/sbin/nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" > "$WORK/nginx/out.log" 2>&1 &
EMU_PIDS+=("$!")
for _ in $(seq 100); do (echo > "/dev/tcp/127.0.0.1/$HTTP_PORT") 2>/dev/null && break; sleep 0.1; done
start_emulator --product 4B454C4D
com1_is_ours "$PTY" || exit 1
wine "$EXE/kelmo_flash.exe" update -p COM1 --index "http://127.0.0.1:$HTTP_PORT/good/" --trust "Z:$WORK/release.pub" --yes --no-wait -q --json \
  > "$WORK/out.txt" 2>"$WORK/err.txt"
status=$?
stop_emulator
check "kelmo_flash.exe update: the newest signed release over WinHTTP, verified and written" 0 $status '"index_version":1' "$WORK/out.txt"
grep -q '"outcome":"success"' "$WORK/out.txt" && grep -q "blocks written: 40" "$WORK/emu.out" && grep -q "finish: received, block 39" "$WORK/emu.out"
check "kelmo_flash.exe update: every block on the scanner" 0 $?
# The verified release is in the cache by its SHA-256, and would be used from there: gone first.
rm -rf "$(winepath -u "$(wine cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')" 2>/dev/null)/kelmo_isp/cache"
start_emulator --product 4B454C4D
com1_is_ours "$PTY" || exit 1
wine "$EXE/kelmo_flash.exe" update -p COM1 --index "http://127.0.0.1:$HTTP_PORT/tampered/" --trust "Z:$WORK/release.pub" --yes --no-wait -q \
  > "$WORK/out.txt" 2>&1
status=$?
stop_emulator
grep -q "blocks written: 0" "$WORK/emu.out" || status=written
check "kelmo_flash.exe update: a tampered release refused, no block written" 2 $status "tampered" "$WORK/out.txt"
# The dialog, with the index named in the user's config file.
APPDATA_DIR=$(winepath -u "$(wine cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')" 2>/dev/null)
mkdir -p "$APPDATA_DIR/kelmo_isp"
printf 'index = http://127.0.0.1:%s/good/\ntrust = Z:%s\n' "$HTTP_PORT" "$WORK/release.pub" > "$APPDATA_DIR/kelmo_isp/kelmo_isp.conf"
start_emulator --product 4B454C4D --exit-after-finish
com1_is_ours "$PTY" || exit 1
wine "$EXE/kelmo_isp.exe" --newest 1 "Z:$WORK/newest.txt" >>"$WORK/wine.log" 2>&1
check "kelmo_isp.exe: the newest-release button finds the release and shows its notes" 0 $? "Wine release notes." "$WORK/newest.txt"
grep -q "newest-release button: shown" "$WORK/newest.txt" && grep -q "program successful!" "$WORK/newest.txt" && await_finish 10
check "kelmo_isp.exe: the release it found is written by Upgrade" 0 $?
[ "$failed" -eq 0 ] || cat "$WORK/newest.txt" 2>/dev/null | head -20
rm -f "$APPDATA_DIR/kelmo_isp/kelmo_isp.conf"

# The ports present, as Windows enumerates them (under Wine: SERIALCOMM, no USB identity),
# first; and a COM number past 255.
start_emulator --product 4B454C4D
ln -sfn "$PTY" "$WORK/com312"
ln -sfn "$WORK/com312" "$WINEPREFIX/dosdevices/com312"
wine "$EXE/kelmo_flash.exe" ports > "$WORK/out.txt" 2>&1
check "kelmo_flash.exe ports: the present COM1 first" 0 $? "" "$WORK/out.txt"
head -n 1 "$WORK/out.txt" | grep -q "^COM1"$'\t'
check "kelmo_flash.exe ports: COM1 on the first line" 0 $?
# A port known only from the serial drivers' map is told in words with its number first, its
# kernel name kept for scripts; a value name longer than any small buffer hides no port after
# it; two devices on one number are both listed.
SERIALCOMM='HKLM\HARDWARE\DEVICEMAP\SERIALCOMM'
LONG_NAME='\Device\'$(head -c 300 /dev/zero | tr '\0' L)'0'
for entry in "$LONG_NAME=COM7" '\Device\VCP3=COM8' '\Device\Serial9=COM9' '\Device\Other9=COM9'; do
  wine reg add "$SERIALCOMM" /v "${entry%=*}" /t REG_SZ /d "${entry#*=}" /f >>"$WORK/wine.log" 2>&1
done
wine "$EXE/kelmo_flash.exe" ports --json > "$WORK/ports.json" 2>&1
wine "$EXE/kelmo_flash.exe" ports > "$WORK/ports.txt" 2>&1
/usr/bin/python3 - "$WORK/ports.json" "$WORK/ports.txt" <<'PY' > "$WORK/out.txt" 2>&1
import json, sys
ports = json.load(open(sys.argv[1]))
by = {}
for p in ports:
    by.setdefault(p["port"], []).append(p)
com1 = by["COM1"][0]
assert com1["description"] == "Serial port" and com1["kernel_name"] == "\\Device\\Serial0", com1
assert "COM7" in by and "COM8" in by, sorted(by)
assert by["COM8"][0]["description"] == "USB serial port (VCP driver)", by["COM8"]
assert len(by["COM9"]) == 2, by.get("COM9")
lines = open(sys.argv[2]).read().splitlines()
assert lines[0].startswith("COM1\tSerial port"), lines[0]
print("ports as expected")
PY
check "kelmo_flash.exe ports: words for a kernel name, every port past a long value, both on one number" 0 $? "ports as expected" "$WORK/out.txt"
for entry in "$LONG_NAME" '\Device\VCP3' '\Device\Serial9' '\Device\Other9'; do
  wine reg delete "$SERIALCOMM" /v "$entry" /f >>"$WORK/wine.log" 2>&1
done
image case.krn 6000
[ "$(readlink "$WINEPREFIX/dosdevices/com312")" = "$WORK/com312" ] && [ "$(readlink "$WORK/com312")" = "$PTY" ] || exit 1
wine "$EXE/kelmo_flash.exe" write -p COM312 --no-wait -q "Z:$WORK/case.krn" > "$WORK/out.txt" 2>&1
check "kelmo_flash.exe write -p COM312" 0 $? "program successful!" "$WORK/out.txt"
wine "$EXE/kelmo_flash.exe" info -p '\\.\COM312' > "$WORK/out.txt" 2>&1
check "kelmo_flash.exe info -p \\.\COM312" 0 $? "product: 4B454C4D" "$WORK/out.txt"
rm -f "$WINEPREFIX/dosdevices/com312"

# The setup program as an operator runs it (silently here), the installed program against the
# emulator, and the uninstaller taking away what the setup put there.
SETUP=$(ls "$EXE"/kelmo-isp-*-setup.exe 2>/dev/null | head -n 1)
if [ -n "$SETUP" ]; then
  PF="$WINEPREFIX/drive_c/Program Files/kelmo_isp"
  MENU="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Kelmo Scanner Upgrade"
  KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\kelmo_isp'
  wine "$SETUP" /S >>"$WORK/wine.log" 2>&1
  check "setup: installs both programs, a Start-menu shortcut and an uninstaller" 0 $?
  for f in "$PF/kelmo_isp.exe" "$PF/kelmo_flash.exe" "$PF/uninstall.exe" "$MENU/Kelmo Scanner Upgrade.lnk"; do
    [ -f "$f" ] || { failed=$((failed + 1)); echo "FAIL setup did not install $f"; }
  done
  wine reg query "$KEY" /v UninstallString >>"$WORK/wine.log" 2>&1
  check "setup: the uninstaller is registered with Windows" 0 $?
  start_emulator --product 4B454C4D
  image case.krn 6000
  com1_is_ours "$PTY" || exit 1
  wine 'C:\Program Files\kelmo_isp\kelmo_flash.exe' write -p COM1 --no-wait -q "Z:$WORK/case.krn" > "$WORK/out.txt" 2>&1
  status=$?
  no_output_discarded || status=discarded
  check "the installed kelmo_flash.exe upgrades the scanner" 0 $status "program successful!" "$WORK/out.txt"
  wine 'C:\Program Files\kelmo_isp\uninstall.exe' /S >>"$WORK/wine.log" 2>&1
  # The uninstaller copies itself away and finishes on its own: wait for it.
  for _ in $(seq 100); do [ -e "$PF" ] || break; sleep 0.2; done
  ! [ -e "$PF" ] && ! [ -e "$MENU" ]
  check "uninstall: nothing of ours is left in Program Files or the Start menu" 0 $?
  ! wine reg query "$KEY" >>"$WORK/wine.log" 2>&1
  check "uninstall: unregistered" 0 $?
fi

echo "wine: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

#!/usr/bin/env bash
# The station as a line operator meets it at a terminal (tmux): the rows with labels and
# counters redrawn in place, a socket stopped and the failed ones started again by keys, and
# the terminal given back as it was.
set -uo pipefail
cd "$(dirname "$0")/.."
source tools/first_line.sh
ROOT=$PWD
BIN=$ROOT/build/bin
WORK=$(mktemp -d)
SESSION=kelmo-terminal-$$
PIDS=()
passed=0
failed=0
cleanup() {
  tmux kill-session -t "$SESSION" 2>/dev/null
  [ ${#PIDS[@]} -gt 0 ] && kill "${PIDS[@]}" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

check() {  # check NAME CONDITION...
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); echo "ok   $name"; else failed=$((failed + 1)); echo "FAIL $name"; screen | tail -n 12; fi
}
screen() { tmux capture-pane -p -t "$SESSION"; }
# Waits (up to SECONDS) until the screen shows what the pattern says.
shows() {  # shows SECONDS PATTERN
  for _ in $(seq $(($1 * 10))); do screen | grep -qE "$2" && return 0; sleep 0.1; done
  return 1
}

start_emu() {  # start_emu NAME OPTIONS...: sets PTY_NAME
  local name=$1
  shift
  "$BIN/kelmo_scanner_emu" "$@" > "$WORK/emu_$name.out" 2>&1 &
  PIDS+=($!)
  local port
  port=$(first_line "$WORK/emu_$name.out" 60 "emulator $name") || exit 1
  eval "PTY_$name=$port"
}
start_emu A1 --product 4B454C4D --baud 115200
start_emu A2 --product 4B454C4D --baud 115200
start_emu A3 --product 4B454C4D --baud 115200 --write-ms 40
start_emu A4 --product 01020304
head -c 40000 /dev/urandom > "$WORK/k7-2.31.krn"
printf '\x4B\x45\x4C\x4D' | dd of="$WORK/k7-2.31.krn" bs=1 seek=$((0x1100)) conv=notrunc status=none
cat > "$WORK/job.json" <<JOB
{
  "release": "K7 software 2.31",
  "file": "k7-2.31.krn",
  "sha256": "$(sha256sum "$WORK/k7-2.31.krn" | cut -c1-64)",
  "station": "Line 3 / bench 2",
  "ports": ["$PTY_A1", "$PTY_A2", "$PTY_A3", "$PTY_A4"],
  "slots": {"$PTY_A1": "A1", "$PTY_A2": "A2", "$PTY_A3": "A3", "$PTY_A4": "A4"}
}
JOB

tmux new-session -d -s "$SESSION" -x 132 -y 16 "bash --norc"
tmux send-keys -t "$SESSION" "cd '$WORK' && KELMO_ISP_SYSTEM_PORTS=0 '$BIN/kelmo_flash' station --job job.json --operator Ana --no-wait --log shift.jsonl; echo \"station exit \$?\"" Enter
check "a row per socket by its label, with the counters and the keys" shows 15 '^A2 .* writing .*%' 
check "the status row counts the shift" shows 5 'failed, [0-9]+ running, [0-9]+ attempts, first pass'
check "the keys are shown" shows 5 '^keys: S start all, s LABEL stop'
tmux send-keys -t "$SESSION" s ' ' A 2 Enter
check "s A2: only that socket stops" shows 15 '^A2 .*STOPPED'
check "the others go on" bash -c "tmux capture-pane -p -t '$SESSION' | grep -qE '^A3 .* (writing|verifying)'"
check "the other product fails by itself" shows 15 '^A4 .*FAILED'
tmux send-keys -t "$SESSION" R
check "R starts every failed one again: A2 passes at its second attempt" shows 30 '^A2 .*done .*program successful!.*\(attempt 2\)'
check "the station ends with the failed one named" shows 60 'station exit 10'
screen | sed -e 's/[[:space:]]*$//' | sed -n '/^label/,$p' | grep -v -e '^$' -e '^bash' > "$WORK/last.txt"
check "the summary names the socket that failed" grep -q "^  A4 .*Product and file is not equipped with" "$WORK/last.txt"
check "every attempt has its record with its label" bash -c "[ \$(grep -c '\"label\":\"A[1-4]\"' '$WORK/shift.jsonl') = 6 ]"
tmux send-keys -t "$SESSION" "stty -a | tr ' ' '\\n' | grep -xE -- '-?(icanon|echo)' | tr '\\n' ' '; echo" Enter
check "the terminal is given back as it was" shows 5 '^icanon echo'
echo "terminal: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

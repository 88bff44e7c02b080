# Sourced: a fresh Wine prefix in $WORK with its own X server, COM1 and COM2 pointed at the
# links $COM1 and $COM2 (which we own and retarget), and no other COM port. A fresh prefix maps COM1 to the
# machine's real serial port, and each new session gives every /dev/ttyS* it finds a COM
# number of its own; nothing may ever reach them. Source tools/serial_hidden.sh first.
export WINEPREFIX=$WORK/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
COM1=$WORK/com1
COM2=$WORK/com2

Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$WORK/display" 2>/dev/null &
XVFB_PID=$!
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.05; done
export DISPLAY=:$(cat "$WORK/display")

ln -sfn /dev/null "$COM1"
ln -sfn /dev/null "$COM2"
wineboot -i >"$WORK/wine.log" 2>&1
rm -f "$WINEPREFIX"/dosdevices/com*
ln -s "$COM1" "$WINEPREFIX/dosdevices/com1"
ln -s "$COM2" "$WINEPREFIX/dosdevices/com2"
wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$COM1" /f >>"$WORK/wine.log" 2>&1
wine reg add 'HKLM\Software\Wine\Ports' /v COM2 /d "$COM2" /f >>"$WORK/wine.log" 2>&1
wineserver -w
# Wine rebuilds its COM links when a session starts: start the one session every program of
# the test shares now, so that the links checked before each run are the links it uses.
wineserver -p >>"$WORK/wine.log" 2>&1
wine reg query 'HKLM\Software\Wine\Ports' >>"$WORK/wine.log" 2>&1

com1_is_ours() {  # com1_is_ours TARGET: COM1 leads through our link to TARGET
  [ "$(readlink "$WINEPREFIX/dosdevices/com1")" = "$COM1" ] && [ "$(readlink "$COM1")" = "$1" ]
}

com2_is_ours() {  # com2_is_ours TARGET: the same for COM2
  [ "$(readlink "$WINEPREFIX/dosdevices/com2")" = "$COM2" ] && [ "$(readlink "$COM2")" = "$1" ]
}

wine_cleanup() {
  wineserver -k 2>/dev/null
  [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null
}


# Sourced first by a script that runs Wine: re-runs that script in a private mount namespace
# in which the machine's serial devices are /dev/null, so whatever COM numbers Wine gives
# them, nothing reaches hardware.
if [ -z "${KELMO_SERIAL_HIDDEN:-}" ]; then
  ns=(unshare -m --propagation private)
  [ "$(id -u)" -eq 0 ] || ns=(unshare -r -m --propagation private)
  KELMO_SERIAL_HIDDEN=1 exec "${ns[@]}" bash "$0" "$@"
fi
for dev in /dev/ttyS* /dev/ttyUSB* /dev/ttyACM* /dev/ttyAMA*; do
  [ -e "$dev" ] || continue
  mount --bind /dev/null "$dev" || { echo "cannot hide $dev from Wine: refusing to run" >&2; exit 1; }
done

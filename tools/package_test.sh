#!/usr/bin/env bash
# The .deb as an operator gets it: checked as Debian checks packages, installed with apt, the
# installed programs upgrade the installed emulator, and removing it leaves none of our files.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/first_line.sh
DEB=$(ls dist/kelmo-isp_*_amd64.deb | head -n 1)
WORK=$(mktemp -d)
EMU_PID=
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
cleanup() {
  [ -n "$EMU_PID" ] && kill "$EMU_PID" 2>/dev/null
  "${sudo[@]}" dpkg -r kelmo-isp >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

lintian --fail-on error,warning "$DEB" 2>&1 | grep -v "running with root privileges" || true
lintian --fail-on error,warning "$DEB" >/dev/null 2>&1 || { echo "package: lintian reports errors or warnings"; exit 1; }
dpkg-deb -x "$DEB" "$WORK/root"
desktop-file-validate "$WORK"/root/usr/share/applications/*.desktop
appstreamcli validate --no-net "$WORK"/root/usr/share/metainfo/*.metainfo.xml >/dev/null
echo "package: lintian, desktop-file-validate and appstreamcli find nothing to fix"

DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "./$DEB" >/dev/null
/usr/bin/kelmo_flash --version
/usr/bin/kelmo_scanner_emu --exit-after-finish > "$WORK/emu.out" 2>&1 &
EMU_PID=$!
PORT=$(first_line "$WORK/emu.out" 60 "the emulator") || exit 1
head -c 70000 /dev/urandom > "$WORK/update.krn"
/usr/bin/kelmo_flash write -p "$PORT" --no-wait -q "$WORK/update.krn"
wait "$EMU_PID"
EMU_PID=
grep -q "finish: received" "$WORK/emu.out"

files=$(dpkg -L kelmo-isp)
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get remove -y -qq kelmo-isp >/dev/null
left=0
for f in $files; do
  if [ -f "$f" ] || [ -L "$f" ]; then echo "package: $f is still there after removal"; left=1; fi
done
[ "$left" -eq 0 ]
echo "package: installed, upgraded a scanner from /usr/bin, removed without a trace"

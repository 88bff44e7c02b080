#!/usr/bin/env bash
# The system's trust fails closed. In a private mount namespace /etc/kelmo_isp holds a trust that
# is there but cannot be read (another user's file, a closed folder, a link to nowhere), and an
# unsigned job must be refused before any port is opened; only a trust that is not there at all
# lets it run.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BIN=${KELMO_BIN:-$ROOT/build/bin}
if [ "$(id -u)" -ne 0 ]; then
  echo "trust_test: skipped (needs root for a private mount namespace)"
  exit 0
fi
work=$(mktemp -d /tmp/kelmo_trust_XXXXXX)
made_etc=0
[ -d /etc/kelmo_isp ] || { mkdir /etc/kelmo_isp; made_etc=1; }
cleanup() { rm -rf "$work"; [ "$made_etc" = 1 ] && rmdir /etc/kelmo_isp 2>/dev/null || true; }
trap cleanup EXIT
chmod 1777 "$work"
head -c 4096 /dev/urandom > "$work/k7.krn"
sum=$(sha256sum "$work/k7.krn" | cut -d' ' -f1)
printf '{"release":"K7 2.31","station":"line-t","file":"k7.krn","sha256":"%s","ports":["%s/no-such-port"]}\n' "$sum" "$work" > "$work/job.json"
chmod 644 "$work"/*
# Another user must be able to run it, wherever this clone lies.
install -m 755 "$BIN/kelmo_flash" "$work/kelmo_flash"
minisign -G -W -f -p "$work/a.pub" -s "$work/a.key" >/dev/null

failed=0
# row NAME USER EXPECTED_EXIT EXPECTED_TEXT SETUP: SETUP runs as root inside the namespace.
row() {
  local name=$1 user=$2 want=$3 text=$4 setup=$5 out rc
  out=$(unshare -m --propagation private bash -c "
          mount -t tmpfs tmpfs /etc/kelmo_isp
          $setup
          runuser -u $user -- env XDG_STATE_HOME=$work/state KELMO_ISP_SYSTEM_PORTS=0 '$work/kelmo_flash' station --job '$work/job.json' --no-wait --journal '$work/$user.sqlite'
        " 2>&1) && rc=0 || rc=$?
  if [ "$rc" = "$want" ] && grep -qF -- "$text" <<<"$out"; then
    echo "ok    $name"
  else
    echo "FAIL  $name: exit $rc (want $want), said: $out"
    failed=$((failed + 1))
  fi
}
pub="cp '$work/a.pub' /etc/kelmo_isp/trusted.pub"
row "another user's trust (mode 0600), read as nobody" nobody 2 "cannot read the trust file /etc/kelmo_isp/trusted.pub" \
    "$pub; chmod 600 /etc/kelmo_isp/trusted.pub"
row "a closed folder, read as nobody" nobody 2 "cannot read the trust file" "$pub; chmod 700 /etc/kelmo_isp"
row "a link to nowhere, as root" root 2 "cannot read the trust file" "ln -s /nowhere/trusted.pub /etc/kelmo_isp/trusted.pub"
row "a readable trust refuses the unsigned job, as nobody" nobody 2 "carries no signature" "$pub; chmod 644 /etc/kelmo_isp/trusted.pub"
# With no trust the job runs: its scanner is started, and fails at a port that is not there.
row "no trust at all: the job runs" nobody 10 "no-such-port: started" "true"
if [ "$failed" -ne 0 ]; then
  echo "trust_test: $failed failed"
  exit 1
fi
echo "trust_test: all passed"

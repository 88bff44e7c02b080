#!/usr/bin/env bash
# N upgrades through kelmo_flash against emulated scanners with random, replayable faults.
set -euo pipefail
cd "$(dirname "$0")/.."
exec build/release/bin/kelmo_soak "${1:-200}" "${2:-1}" --flash build/bin/kelmo_flash --emulator build/bin/kelmo_scanner_emu

#!/usr/bin/env bash
# The benchmarks, on the release build; figures to bench/results.json.
set -euo pipefail
cd "$(dirname "$0")/.."
exec build/release/bin/kelmo_bench "$PWD/build/bin"

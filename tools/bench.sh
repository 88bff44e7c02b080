#!/usr/bin/env bash
# The benchmarks, on the release build; figures to bench/results.json.
set -euo pipefail
cd "$(dirname "$0")/.."
build/release/bin/kelmo_bench "$PWD/build/bin"
# The collector into a real PostgreSQL, its figure added to the same file.
/usr/bin/python3 tools/plant/collect_bench.py

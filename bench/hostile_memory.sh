#!/usr/bin/env bash
# Memory under hostile bodies: 200 connections each POST an 8 MiB body to a
# workspace endpoint of the real program at once. Prints resident memory
# idle, at its peak, and 30 s after the burst (goals: peak under 500 MiB,
# after 30 s within 2x of idle).
#   bash bench/hostile_memory.sh <build-dir> [connections] [MiB per body]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
bin="$build/riverave"
if [ ! -x "$bin" ]; then echo "hostile bench: $bin not built, skipped"; exit 0; fi
if ! command -v node >/dev/null; then echo "hostile bench: node not installed, skipped"; exit 0; fi
RIVERAVE_BIN="$(realpath "$bin")" node bench/hostile_memory.mjs "${2:-200}" "${3:-8}"

#!/usr/bin/env bash
# Glob service beside ripgrep's file listing on the same 20,000-file tree
# (bench/fixtures/include_tree.sh): `**/*pthread*` makes the walker visit the whole
# tree; each run is a fresh process, so nothing is cached in the program,
# while the page cache is warm (one untimed run of each first). Runs
# alternate A B A B; prints each side's median wall time and the ratio of the
# medians. Goal: ours <= 1.2 x `rg --files`.
#   bash bench/glob.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
runs="${2:-21}"
ours="$build/bench/nuvra_bench_glob"
if [ ! -x "$ours" ]; then echo "glob bench: $ours not built, skipped"; exit 0; fi
if ! command -v rg >/dev/null; then echo "glob bench: rg not installed, skipped"; exit 0; fi

tree="${GLOB_BENCH_TREE:-${TMPDIR:-/tmp}/riverave-include-tree}"
bash bench/fixtures/include_tree.sh "$tree"

a() { "$ours" "$tree" '**/*pthread*' >/dev/null; }
b() { rg --files "$tree" >/dev/null; }
a; b
ta=(); tb=()
for ((i = 0; i < runs; i++)); do
  s=$(date +%s%N); a; e=$(date +%s%N); ta+=($(((e - s) / 1000)))
  s=$(date +%s%N); b; e=$(date +%s%N); tb+=($(((e - s) / 1000)))
done
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
ma=$(median "${ta[@]}"); mb=$(median "${tb[@]}")
echo "glob **/*pthread* over $(find "$tree" -type f | wc -l) files: $("$ours" "$tree" '**/*pthread*') matches"
printf 'ours (glob service)  median %8.2f ms\n' "$(echo "$ma / 1000" | bc -l)"
printf 'rg --files           median %8.2f ms\n' "$(echo "$mb / 1000" | bc -l)"
printf 'ratio ours / rg      %.2f (goal <= 1.2)\n' "$(echo "$ma / $mb" | bc -l)"

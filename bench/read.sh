#!/usr/bin/env bash
# Read benchmark: the read tool on a 10 KB and a 1 MB file (maxCharacters
# above the file's size, so the whole file) through the real program over
# loopback HTTP (wrk + bench/read_call.lua, one kept-alive connection),
# beside read_text_file of the Node filesystem server (bench/app_peer) over
# stdio through the SDK client, in the same run, taking turns. Prints the
# median latency of each and the ratios (goal: ours <= 0.1 x the peer).
#   bash bench/read.sh <build-dir>
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
duration="${READ_BENCH_SECONDS:-5}"
rounds="${READ_BENCH_ROUNDS:-3}"
bin="$build/riverave"
peer=bench/app_peer/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js
if [ ! -x "$bin" ]; then echo "read bench: $bin not built, skipped"; exit 0; fi
for tool in wrk curl node; do
  if ! command -v "$tool" >/dev/null; then echo "read bench: $tool not installed, skipped"; exit 0; fi
done
if [ ! -f "$peer" ]; then echo "read bench: run npm ci in bench/app_peer first, skipped"; exit 0; fi

. bench/lib.sh
bench_scratch

work="$scratch/w"
mkdir -p "$work" "$scratch/home"
# Text files of ordinary source-like lines.
line='    result = compute_value(alpha, beta, gamma); // keep the total in range'
make_file() { awk -v l="$line" -v n="$2" 'BEGIN { while (t < n) { s = s l "\n"; t += length(l) + 1 } printf "%s", substr(s, 1, n) }' >"$1"; }
make_file "$work/f10k.txt" 10240
make_file "$work/f1m.txt" 1048576

bench_start "read bench" "$bin" "$work"

body() { printf '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read","arguments":{"path":"%s","maxCharacters":2000000}}}' "$1"; }
# The answer must be the whole file as text, so a broken server cannot pass
# for a fast one.
for f in f10k.txt f1m.txt; do
  size="$(stat -c %s "$work/$f")"
  got="$(bench_post "$(body "$f")" |
    node -e 'let t="";process.stdin.on("data",c=>t+=c).on("end",()=>{const v=JSON.parse(t);console.log(v.result&&!v.result.isError?v.result.content[0].text.length:-1)})')"
  if [ "$got" != "$size" ]; then echo "read bench: read of $f answered $got characters, not $size"; exit 1; fi
done

declare -A ours peers
for f in f10k.txt f1m.txt; do ours[$f]=""; peers[$f]=""; done
for r in $(seq 1 "$rounds"); do
  for f in f10k.txt f1m.txt; do
    line="$(READ_BENCH_BODY="$(body "$f")" wrk -t1 -c1 -d"${duration}s" -s bench/read_call.lua "$endpoint" | grep '^READBENCH')"
    errors="$(sed -E 's/.*errors=([0-9]+).*/\1/' <<<"$line")"
    if [ "$errors" != "0" ]; then echo "read bench: $errors failed requests reading $f"; fi
    ours[$f]+=" $(sed -E 's/.*p50_us=([0-9]+).*/\1/' <<<"$line")"
    pline="$(node bench/read_peer.mjs "$peer" "$work" "$duration" "$f" | grep '^PEERBENCH')"
    peers[$f]+=" $(sed -E 's/.*p50_us=([0-9]+).*/\1/' <<<"$pline")"
  done
done

echo "read of a whole file: median latency per call ($rounds rounds of ${duration}s, taking turns)"
printf '%-10s %14s %14s %10s\n' file "ours us" "peer us" "ratio"
for f in f10k.txt f1m.txt; do
  o="$(bench_median "${ours[$f]}")"; p="$(bench_median "${peers[$f]}")"
  printf '%-10s %14s %14s %10s\n' "$f" "$o" "$p" "$(awk -v a="$o" -v b="$p" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')"
done
echo "goal: ratio <= 0.100 for both (ours: riverave read over HTTP; peer: read_text_file over stdio)"

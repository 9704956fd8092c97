#!/usr/bin/env bash
# Edit benchmark, two parts in one run:
#  1. a single `lines` edit and a one-hunk `patch` of a 1,000-line text file
#     through the real program over loopback HTTP (wrk + bench/edit_call.lua,
#     one kept-alive connection, two contents taking turns; our writer flushes
#     file and folder), beside edit_file of the Node filesystem server
#     (bench/app_peer) on the same file over stdio through the SDK client
#     (no flush), taking turns; medians (goal: each <= 0.5 x the peer), and
#     beside them what the flush alone costs on this disk (bench/edit_flush.c);
#  2. 20 files x 10 hunks over 1,000-10,000-line files as four edit calls of
#     five files, beside `git apply` of the same diff on a copy (goal: <= 1.5 x).
#   bash bench/edit.sh <build-dir>
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
duration="${EDIT_BENCH_SECONDS:-5}"
rounds="${EDIT_BENCH_ROUNDS:-3}"
multi_rounds="${EDIT_BENCH_MULTI_ROUNDS:-40}"
bin="$build/riverave"
peer=bench/app_peer/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js
if [ ! -x "$bin" ]; then echo "edit bench: $bin not built, skipped"; exit 0; fi
for tool in wrk curl node git; do
  if ! command -v "$tool" >/dev/null; then echo "edit bench: $tool not installed, skipped"; exit 0; fi
done
if [ ! -f "$peer" ]; then echo "edit bench: run npm ci in bench/app_peer first, skipped"; exit 0; fi

. bench/lib.sh
bench_scratch

work="$scratch/w"
peerdir="$scratch/p"
copy="$scratch/copy"
mkdir -p "$work" "$peerdir" "$copy" "$scratch/home"
filler='    result = compute_value(alpha, beta, gamma); // keep the total in range'
awk -v l="$filler" 'BEGIN { for (i = 1; i <= 1000; i++) printf "%s %d\n", l, i }' >"$work/f1k.txt"
cp "$work/f1k.txt" "$peerdir/f1k.txt"
line_a="$filler 500"
line_b="${line_a/compute_value/compute_total}"

bench_start "edit bench" "$bin" "$work"

# body KIND FROM TO: the JSON-RPC body of one edit call.
body() {
  node -e '
    const [kind, from, to] = process.argv.slice(1);
    const ctx = (i) => `    result = compute_value(alpha, beta, gamma); // keep the total in range ${i}`;
    const args = kind === "lines"
      ? { path: "f1k.txt", startLine: 500, endLine: 500, content: to, originalCode: from }
      : { patch: `*** Begin Patch\n*** Update File: f1k.txt\n@@\n ${ctx(498)}\n ${ctx(499)}\n-${from}\n+${to}\n ${ctx(501)}\n*** End Patch\n` };
    console.log(JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name: "edit", arguments: args } }));
  ' "$1" "$2" "$3"
}
# Each body must be answered as a successful edit, so a broken server cannot
# pass for a fast one.
for kind in lines patch; do
  for pair in "$line_a|$line_b" "$line_b|$line_a"; do
    got="$(curl -s -X POST -H 'Content-Type: application/json' -H 'Accept: application/json' \
      -H 'MCP-Protocol-Version: 2025-06-18' --data "$(body "$kind" "${pair%%|*}" "${pair##*|}")" "$endpoint")"
    case "$got" in
      *'"isError":true'*|'') echo "edit bench: $kind edit failed: ${got:0:300}"; exit 1 ;;
    esac
  done
done

declare -A ours
peers=""
for kind in lines patch; do ours[$kind]=""; done
for r in $(seq 1 "$rounds"); do
  for kind in lines patch; do
    line="$(EDIT_BENCH_BODY_A="$(body "$kind" "$line_a" "$line_b")" EDIT_BENCH_BODY_B="$(body "$kind" "$line_b" "$line_a")" \
      wrk -t1 -c1 -d"${duration}s" -s bench/edit_call.lua "$endpoint" | grep '^EDITBENCH')"
    errors="$(sed -E 's/.*errors=([0-9]+).*/\1/' <<<"$line")"
    if [ "$errors" != "0" ]; then echo "edit bench: $errors failed $kind requests"; fi
    ours[$kind]+=" $(sed -E 's/.*p50_us=([0-9]+).*/\1/' <<<"$line")"
    # wrk may stop after either body: start the next run from line A.
    curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -H 'Accept: application/json' \
      -H 'MCP-Protocol-Version: 2025-06-18' --data "$(body lines "" "$line_a")" "$endpoint"
  done
  pline="$(node bench/edit_peer.mjs "$peer" "$peerdir" "$duration" f1k.txt "$line_a" "$line_b" | grep '^PEERBENCH')"
  peers+=" $(sed -E 's/.*p50_us=([0-9]+).*/\1/' <<<"$pline")"
done

median() { tr ' ' '\n' <<<"$1" | grep -v '^$' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# The disk's own share: a file of the same size written, flushed, renamed and
# its folder flushed, in a folder beside the workspace, right after the runs.
flushes=""
if command -v cc >/dev/null && cc -O2 -o "$scratch/edit_flush" bench/edit_flush.c; then
  mkdir -p "$scratch/flush"
  flushes="$("$scratch/edit_flush" "$scratch/flush" "$(wc -c <"$work/f1k.txt")" "${EDIT_BENCH_FLUSHES:-300}")"
fi
p="$(median "$peers")"
echo "one edit of a 1,000-line file: median latency per call ($rounds rounds of ${duration}s, taking turns)"
printf '%-8s %12s %12s %8s\n' edit "ours us" "peer us" ratio
for kind in lines patch; do
  o="$(median "${ours[$kind]}")"
  printf '%-8s %12s %12s %8s\n' "$kind" "$o" "$p" "$(awk -v a="$o" -v b="$p" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')"
done
echo "goal: ratio <= 0.500 (ours: riverave edit over HTTP, flushed; peer: edit_file over stdio)"
if [ -n "$flushes" ]; then
  echo "flush alone (same size, same disk; medians): file $(sed -E 's/.*file_us=([0-9]+).*/\1/' <<<"$flushes") us," \
    "folder $(sed -E 's/.*dir_us=([0-9]+).*/\1/' <<<"$flushes") us," \
    "write+flush+rename+flush $(sed -E 's/.*whole_us=([0-9]+).*/\1/' <<<"$flushes") us"
fi

mline="$(node bench/edit_multi.mjs "$endpoint" "$work" "$copy" "$multi_rounds" | grep '^MULTIBENCH')"
o="$(sed -E 's/.*ours_us=([0-9]+).*/\1/' <<<"$mline")"
g="$(sed -E 's/.*git_us=([0-9]+).*/\1/' <<<"$mline")"
echo "20 files x 10 hunks: median per round ($multi_rounds rounds, forward and reverse taking turns)"
printf '%-30s %12s\n' "ours (4 edit calls of 5 files)" "$o" "git apply" "$g"
echo "ratio $(awk -v a="$o" -v b="$g" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }') (goal: <= 1.500)"

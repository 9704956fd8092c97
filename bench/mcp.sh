#!/usr/bin/env bash
# MCP layer benchmark: tools/call of a trivial tool over loopback HTTP, driven
# by wrk (Debian package "wrk") with bench/mcp_call.lua, against three servers
# in the same run: the fixture server on our MCP layer, the official SDK's
# stateless server (bench/mcp_sdk_server.js) and the HTTP layer's fixed-reply
# floor server. Prints throughput at 1, 8 and 64 connections, median and
# 99th-percentile latency, each server's resident memory, and the ratios.
#   bash bench/mcp.sh <build-dir>
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
duration="${MCP_BENCH_DURATION:-5s}"

ours="$build/src/mcp/nuvra_mcp_fixture_server"
floor="$build/bench/nuvra_bench_floor_server"
for p in "$ours" "$floor"; do
  if [ ! -x "$p" ]; then echo "mcp bench: $p not built, skipped"; exit 0; fi
done
for tool in wrk curl node; do
  if ! command -v "$tool" >/dev/null; then echo "mcp bench: $tool not installed, skipped"; exit 0; fi
done
if [ ! -d tests/e2e/node_modules/@modelcontextprotocol/sdk ]; then
  echo "mcp bench: run npm ci in tests/e2e first, skipped"; exit 0
fi

scratch="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

# start NAME COMMAND...: runs it, waits for the port line ("<n>" or
# "port <n>"), sets PORT and PID.
start() {
  local name="$1"; shift
  "$@" >"$scratch/$name.out" 2>"$scratch/$name.err" &
  PID=$!
  pids+=("$PID")
  for _ in $(seq 1 100); do
    if [ -s "$scratch/$name.out" ]; then break; fi
    sleep 0.1
  done
  PORT="$(head -1 "$scratch/$name.out" | awk '{print $NF}')"
  if [ -z "$PORT" ]; then echo "mcp bench: $name did not start"; cat "$scratch/$name.err"; exit 1; fi
}

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
hwm_kb() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }

declare -A rps p50 p99 rss hwm url accept pid
# check NAME: the answer must be a JSON tool result, so a broken server cannot
# pass for a fast one.
check() {
  local name="$1" answer
  answer="$(curl -s -X POST -H 'Content-Type: application/json' -H "Accept: ${accept[$name]}" \
    -H 'MCP-Protocol-Version: 2025-06-18' \
    --data '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"test_simple_text","arguments":{}}}' "${url[$name]}")"
  case "$answer" in
    '{'*'"result":{"content":[{"type":"text","text":"'*) ;;
    *) echo "mcp bench: $name answered: $answer"; exit 1 ;;
  esac
}
# measure NAME CONNECTIONS
measure() {
  local name="$1" c="$2" line errors
  local t=$(( c < 4 ? c : 4 ))
  line="$(MCP_BENCH_ACCEPT="${accept[$name]}" wrk -t"$t" -c"$c" -d"$duration" -s bench/mcp_call.lua "${url[$name]}" | grep '^MCPBENCH')"
  errors="$(sed -E 's/.*errors=([0-9]+).*/\1/' <<<"$line")"
  rps[$name,$c]="$(sed -E 's/.*rps=([0-9.]+).*/\1/' <<<"$line")"
  p50[$name,$c]="$(sed -E 's/.*p50_us=([0-9]+).*/\1/' <<<"$line")"
  p99[$name,$c]="$(sed -E 's/.*p99_us=([0-9]+).*/\1/' <<<"$line")"
  if [ "$errors" != "0" ]; then echo "mcp bench: $name had $errors failed requests at $c connections"; fi
}

start ours "$ours" --port 0
url[ours]="http://127.0.0.1:$PORT/mcp"; accept[ours]="application/json"; pid[ours]=$PID
start sdk node bench/mcp_sdk_server.js
url[sdk]="http://127.0.0.1:$PORT/mcp"; accept[sdk]="application/json, text/event-stream"; pid[sdk]=$PID
start floor "$floor" --port 0
url[floor]="http://127.0.0.1:$PORT/mcp"; accept[floor]="application/json"; pid[floor]=$PID

servers=(ours sdk floor)
for s in "${servers[@]}"; do
  check "$s"
  MCP_BENCH_ACCEPT="${accept[$s]}" wrk -t1 -c1 -d1s -s bench/mcp_call.lua "${url[$s]}" >/dev/null
done
# The servers take turns at each level, so a change in the machine's load
# during the run falls on all three alike.
for c in 1 8 64; do
  for s in "${servers[@]}"; do measure "$s" "$c"; done
done
for s in "${servers[@]}"; do
  rss[$s]="$(rss_kb "${pid[$s]}")"
  hwm[$s]="$(hwm_kb "${pid[$s]}")"
done

echo "MCP tools/call over loopback HTTP (wrk, keep-alive, JSON answers, $duration per level)"
printf '%-8s %12s %12s %12s %10s %10s %10s %10s\n' server "rps@1" "rps@8" "rps@64" "p50@1 us" "p99@1 us" "RSS MiB" "peak MiB"
for s in ours sdk floor; do
  printf '%-8s %12s %12s %12s %10s %10s %10.1f %10.1f\n' "$s" "${rps[$s,1]}" "${rps[$s,8]}" "${rps[$s,64]}" \
    "${p50[$s,1]}" "${p99[$s,1]}" "$(awk -v k="${rss[$s]}" 'BEGIN{print k/1024}')" "$(awk -v k="${hwm[$s]}" 'BEGIN{print k/1024}')"
done
for c in 8 64; do
  printf 'latency at %2d connections: ours p50 %s us p99 %s us; sdk p50 %s us p99 %s us; floor p50 %s us p99 %s us\n' \
    "$c" "${p50[ours,$c]}" "${p99[ours,$c]}" "${p50[sdk,$c]}" "${p99[sdk,$c]}" "${p50[floor,$c]}" "${p99[floor,$c]}"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
echo "ours/floor throughput at 64: $(ratio "${rps[ours,64]}" "${rps[floor,64]}") (goal >= 0.50)"
echo "ours/floor median latency at 1: $(ratio "${p50[ours,1]}" "${p50[floor,1]}") (goal <= 2.00)"
echo "ours/sdk throughput at 64: $(ratio "${rps[ours,64]}" "${rps[sdk,64]}")"
echo "ours/sdk median latency at 1: $(ratio "${p50[ours,1]}" "${p50[sdk,1]}")"

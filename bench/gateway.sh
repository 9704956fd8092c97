#!/usr/bin/env bash
# Gateway benchmark: tools/call of a trivial tool over loopback HTTP, driven by
# wrk with bench/mcp_call.lua, through the whole workspace path (gateway
# routing, monitor middleware, keep-alive wrapper, tool framework and call
# monitor; bench/gateway_bench_server.cpp) and, in the same run, straight to
# the MCP layer's fixture server. The two take turns at 1, 8 and 64
# connections. Prints throughput, median and 99th-percentile latency and the
# gateway/layer throughput ratio (goal: at least 0.70).
#   bash bench/gateway.sh <build-dir>
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
duration="${GATEWAY_BENCH_DURATION:-5s}"
rounds="${GATEWAY_BENCH_ROUNDS:-2}"

layer="$build/src/mcp/nuvra_mcp_fixture_server"
gateway="$build/bench/nuvra_bench_gateway_server"
for p in "$layer" "$gateway"; do
  if [ ! -x "$p" ]; then echo "gateway bench: $p not built, skipped"; exit 0; fi
done
for tool in wrk curl; do
  if ! command -v "$tool" >/dev/null; then echo "gateway bench: $tool not installed, skipped"; exit 0; fi
done

scratch="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
# The gateway server keeps its configuration, data and logs here, never in
# the real home.
mkdir -p "$scratch/home" "$scratch/tmp"
export HOME="$scratch/home" TMPDIR="$scratch/tmp" XDG_CONFIG_HOME="$scratch/home/.config" \
  XDG_DATA_HOME="$scratch/home/.local/share" XDG_STATE_HOME="$scratch/home/.local/state" \
  XDG_CACHE_HOME="$scratch/home/.cache"

# start NAME COMMAND...: runs it, waits for its first line, sets LINE and PID.
start() {
  local name="$1"; shift
  "$@" >"$scratch/$name.out" 2>"$scratch/$name.err" &
  PID=$!
  pids+=("$PID")
  for _ in $(seq 1 100); do
    if [ -s "$scratch/$name.out" ]; then break; fi
    sleep 0.1
  done
  LINE="$(head -1 "$scratch/$name.out")"
  if [ -z "$LINE" ]; then echo "gateway bench: $name did not start"; cat "$scratch/$name.err"; exit 1; fi
}

declare -A rps p50 p99 url pid
# check NAME: the answer must be the tool's JSON result, so a broken path
# cannot pass for a fast one.
check() {
  local name="$1" answer
  answer="$(curl -s -X POST -H 'Content-Type: application/json' -H 'Accept: application/json' \
    -H 'MCP-Protocol-Version: 2025-06-18' \
    --data '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"test_simple_text","arguments":{}}}' "${url[$name]}")"
  case "$answer" in
    '{'*'"result":{"content":[{"type":"text","text":"This is a simple text response for testing."'*) ;;
    *) echo "gateway bench: $name answered: $answer"; exit 1 ;;
  esac
}
# measure NAME CONNECTIONS: keeps the best of the rounds.
measure() {
  local name="$1" c="$2" line errors r
  local t=$(( c < 4 ? c : 4 ))
  line="$(MCP_BENCH_ACCEPT=application/json wrk -t"$t" -c"$c" -d"$duration" -s bench/mcp_call.lua "${url[$name]}" | grep '^MCPBENCH')"
  errors="$(sed -E 's/.*errors=([0-9]+).*/\1/' <<<"$line")"
  r="$(sed -E 's/.*rps=([0-9.]+).*/\1/' <<<"$line")"
  if [ "$errors" != "0" ]; then echo "gateway bench: $name had $errors failed requests at $c connections"; fi
  if awk -v a="$r" -v b="${rps[$name,$c]:-0}" 'BEGIN { exit !(a > b) }'; then
    rps[$name,$c]="$r"
    p50[$name,$c]="$(sed -E 's/.*p50_us=([0-9]+).*/\1/' <<<"$line")"
    p99[$name,$c]="$(sed -E 's/.*p99_us=([0-9]+).*/\1/' <<<"$line")"
  fi
}

start layer "$layer" --port 0
url[layer]="http://127.0.0.1:$(awk '{print $NF}' <<<"$LINE")/mcp"; pid[layer]=$PID
start gateway "$gateway" --serve
url[gateway]="http://127.0.0.1:$(awk '{print $NF}' <<<"$LINE")$(awk '{print $2}' <<<"$LINE")"; pid[gateway]=$PID

servers=(layer gateway)
for s in "${servers[@]}"; do
  check "$s"
  MCP_BENCH_ACCEPT=application/json wrk -t1 -c1 -d1s -s bench/mcp_call.lua "${url[$s]}" >/dev/null
done
# Taking turns at each level, so a change in the machine's load during the
# run falls on both alike.
for _ in $(seq 1 "$rounds"); do
  for c in 1 8 64; do
    for s in "${servers[@]}"; do measure "$s" "$c"; done
  done
done

rss() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
echo "tools/call over loopback HTTP (wrk, keep-alive, JSON answers, best of $rounds x $duration per level)"
printf '%-8s %12s %12s %12s %10s %10s %10s %10s\n' server "rps@1" "rps@8" "rps@64" "p50@1 us" "p99@1 us" "p50@64 us" "RSS MiB"
for s in "${servers[@]}"; do
  printf '%-8s %12s %12s %12s %10s %10s %10s %10s\n' "$s" "${rps[$s,1]}" "${rps[$s,8]}" "${rps[$s,64]}" \
    "${p50[$s,1]}" "${p99[$s,1]}" "${p50[$s,64]}" "$(rss "${pid[$s]}")"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
for c in 1 8 64; do
  echo "gateway/layer throughput at $c: $(ratio "${rps[gateway,$c]}" "${rps[layer,$c]}") (goal >= 0.70)"
done

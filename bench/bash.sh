#!/usr/bin/env bash
# Bash tool benchmark: wrk at one connection posting tools/call of bash
# {"command":"echo hi"} to the real program, beside a posix_spawn loop of
# bash -c 'echo hi' (bench/bash_spawn.c), in one run. Prints both medians
# and the goal: median call <= 2 x median spawn + 1 ms.
#   bash bench/bash.sh <build-dir>
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
duration="${BASH_BENCH_DURATION:-10s}"
bin="$build/riverave"
if [ ! -x "$bin" ]; then echo "bash bench: $bin not built, skipped"; exit 0; fi
for tool in wrk curl cc python3; do
  if ! command -v "$tool" >/dev/null; then echo "bash bench: $tool not installed, skipped"; exit 0; fi
done

scratch="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

cc -O2 -o "$scratch/bash_spawn" bench/bash_spawn.c

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port="$(free_port)"
admin="$(free_port)"
mkdir -p "$scratch/w" "$scratch/home"
printf '{"port":%s,"adminPort":%s,"defaultEnabled":true}' "$port" "$admin" >"$scratch/c.json"
HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" TMPDIR="$scratch" \
  "$bin" -config "$scratch/c.json" -workspace "$scratch/w" >"$scratch/out" 2>"$scratch/err" &
pid=$!
endpoint=""
for _ in $(seq 1 150); do
  endpoint="$(curl -s "http://127.0.0.1:$admin/panel/api/state" |
    python3 -c 'import json,sys; v=json.load(sys.stdin); print(v["workspaces"][0]["endpoint"] if v.get("running") and v.get("workspaces") else "")' 2>/dev/null || true)"
  if [ -n "$endpoint" ]; then break; fi
  sleep 0.1
done
if [ -z "$endpoint" ]; then echo "bash bench: the program did not start"; cat "$scratch/err"; exit 1; fi

answer="$(curl -s -X POST -H 'Content-Type: application/json' -H 'Accept: application/json' \
  -H 'MCP-Protocol-Version: 2025-06-18' \
  --data '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"bash","arguments":{"command":"echo hi"}}}' "$endpoint")"
case "$answer" in
  *'Output:\nhi\n'*) ;;
  *) echo "bash bench: the call answered: $answer"; exit 1 ;;
esac

wrk -t1 -c1 -d1s -s bench/bash_call.lua "$endpoint" >/dev/null  # warm-up
call="$(wrk -t1 -c1 -d"$duration" -s bench/bash_call.lua "$endpoint" | grep '^BASHBENCH')"
spawn="$("$scratch/bash_spawn" "${BASH_BENCH_SPAWNS:-1000}")"
call_p50="$(sed -E 's/.*p50_us=([0-9]+).*/\1/' <<<"$call")"
call_p99="$(sed -E 's/.*p99_us=([0-9]+).*/\1/' <<<"$call")"
errors="$(sed -E 's/.*errors=([0-9]+).*/\1/' <<<"$call")"
spawn_p50="$(sed -E 's/.*p50_us=([0-9]+).*/\1/' <<<"$spawn")"
spawn_p99="$(sed -E 's/.*p99_us=([0-9]+).*/\1/' <<<"$spawn")"
goal=$(( 2 * spawn_p50 + 1000 ))
echo "bash tool call (wrk, 1 connection, $duration): p50 ${call_p50} us, p99 ${call_p99} us, errors ${errors}"
echo "posix_spawn bash -c 'echo hi': p50 ${spawn_p50} us, p99 ${spawn_p99} us"
echo "call/spawn median: $(awk -v a="$call_p50" -v b="$spawn_p50" 'BEGIN{printf "%.2f", a/b}')"
if [ "$call_p50" -le "$goal" ]; then verdict="met"; else verdict="missed"; fi
echo "goal: median call ${call_p50} us <= 2 x ${spawn_p50} + 1000 = ${goal} us: ${verdict}"

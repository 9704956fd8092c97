#!/usr/bin/env bash
# Serving under concurrency: tools/list and tools/call of the cheapest tool
# (read_link of a missing path) through the real program at /mcp/<id>, beside
# the independent loopback floor (../shared/bench/floor.c, a minimal epoll
# server sharing no code with ours), the official SDK's stateless server
# (bench/mcp_sdk_server.js) and, as a second line, our own HTTP layer's
# fixed-reply server. Each server is pinned to one core and wrk to another;
# at 1, 8 and 64 connections the servers take turns, for several rounds, so a
# change in the machine's load falls on all alike. Prints the ratio to the
# floor per level (min / median / max over the rounds), median latency, the
# threads and resident memory of ours under load.
#   bash bench/serving.sh <build-dir>
# SERVING_BENCH_SECONDS (default 4), SERVING_BENCH_ROUNDS (3),
# SERVING_BENCH_SERVER_CPU (2), SERVING_BENCH_WRK_CPU (3), SERVING_BENCH_BIN (the
# program to drive, default <build-dir>/riverave).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
secs="${SERVING_BENCH_SECONDS:-4}"
rounds="${SERVING_BENCH_ROUNDS:-3}"
scpu="${SERVING_BENCH_SERVER_CPU:-2}"
wcpu="${SERVING_BENCH_WRK_CPU:-3}"
bin="${SERVING_BENCH_BIN:-$build/riverave}"
floor_src="${SERVING_BENCH_FLOOR:-../shared/bench/floor.c}"
ourfloor="$build/bench/nuvra_bench_floor_server"
if [ ! -x "$bin" ]; then echo "serving bench: $bin not built, skipped"; exit 0; fi
for tool in wrk curl node gcc taskset; do
  if ! command -v "$tool" >/dev/null; then echo "serving bench: $tool not installed, skipped"; exit 0; fi
done
if [ ! -f "$floor_src" ]; then echo "serving bench: $floor_src missing, skipped"; exit 0; fi
have_sdk=1
if [ ! -d tests/e2e/node_modules/@modelcontextprotocol/sdk ]; then have_sdk=0; fi

scratch="$(mktemp -d)"
pids=()
cleanup() {
  # Servers started by start_port ran in a command substitution: their
  # numbers are in files, not in pids.
  for f in "$scratch"/*.pid; do [ -f "$f" ] && pids+=("$(cat "$f")"); done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

gcc -O2 -o "$scratch/floor" "$floor_src" -lpthread
free_port() { node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }

# The real program: one workspace, free ports, its own home and data folder.
work="$scratch/w"
mkdir -p "$work" "$scratch/home"
port="$(free_port)"; admin="$(free_port)"
printf '{"port":%s,"adminPort":%s,"defaultEnabled":true,"dataDir":"%s"}' "$port" "$admin" "$scratch/data" >"$scratch/c.json"
HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" TMPDIR="$scratch" taskset -c "$scpu" \
  "$bin" -config "$scratch/c.json" -workspace "$work" -new-instance >"$scratch/ours.log" 2>&1 &
ours_pid=$!; pids+=("$ours_pid")
endpoint=""
for _ in $(seq 1 200); do
  endpoint="$(curl -s "http://127.0.0.1:$admin/panel/api/state" 2>/dev/null |
    node -e 'let t="";process.stdin.on("data",c=>t+=c).on("end",()=>{try{const v=JSON.parse(t);if(v.running&&v.workspaces.length)console.log(v.workspaces[0].endpoint)}catch{}})')" || true
  if [ -n "$endpoint" ]; then break; fi
  sleep 0.05
done
if [ -z "$endpoint" ]; then echo "serving bench: riverave did not start"; cat "$scratch/ours.log"; exit 1; fi

fport="$(free_port)"
taskset -c "$scpu" "$scratch/floor" "$fport" 1 >/dev/null 2>&1 &
pids+=("$!")
# start_port NAME COMMAND...: runs it pinned, waits for its port line.
start_port() {
  local name="$1"; shift
  taskset -c "$scpu" "$@" >"$scratch/$name.out" 2>"$scratch/$name.err" &
  echo "$!" >"$scratch/$name.pid"
  for _ in $(seq 1 100); do
    if [ -s "$scratch/$name.out" ]; then break; fi
    sleep 0.1
  done
  head -1 "$scratch/$name.out" | awk '{print $NF}'
}
declare -A url accept body
list='{"jsonrpc":"2.0","id":1,"method":"tools/list"}'
call='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_link","arguments":{"path":"missing-link"}}}'
simple='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"test_simple_text","arguments":{}}}'
url[list]="$endpoint"; accept[list]="application/json"; body[list]="$list"
url[call]="$endpoint"; accept[call]="application/json"; body[call]="$call"
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$fport/" && break; sleep 0.05; done
url[floor]="http://127.0.0.1:$fport/mcp"; accept[floor]="application/json"; body[floor]="$simple"
runs=(list call floor)
if [ "$have_sdk" = 1 ]; then
  p="$(start_port sdk node bench/mcp_sdk_server.js)"
  url[sdk]="http://127.0.0.1:$p/mcp"; accept[sdk]="application/json, text/event-stream"; body[sdk]="$simple"
  runs+=(sdk)
fi
if [ -x "$ourfloor" ]; then
  p="$(start_port ourfloor "$ourfloor" --port 0)"
  url[ourfloor]="http://127.0.0.1:$p/mcp"; accept[ourfloor]="application/json"; body[ourfloor]="$simple"
  runs+=(ourfloor)
fi

# Each answer must be what the request asks, so a broken server cannot pass
# for a fast one.
post() { curl -s -X POST -H 'Content-Type: application/json' -H "Accept: ${accept[$1]}" \
  -H 'MCP-Protocol-Version: 2025-06-18' --data "${body[$1]}" "${url[$1]}"; }
case "$(post list)" in *'"result":{"tools":[{"name":'*) ;; *) echo "serving bench: tools/list answered: $(post list)"; exit 1 ;; esac
case "$(post call)" in *'"result":{"content":[{"type":"text"'*) ;; *) echo "serving bench: tools/call answered: $(post call)"; exit 1 ;; esac

declare -A rps p50 client
threads_max=0; rss_max=0
# wrk's own line is read from a file so the sampling above can run beside it.
measure() {
  local name="$1" c="$2" line errors
  # The subshell's `times` gives wrk's own CPU time: a client near 100% of
  # its core is what limits the figure, not the server.
  (SERVING_BENCH_ACCEPT="${accept[$name]}" SERVING_BENCH_BODY="${body[$name]}" \
    taskset -c "$wcpu" wrk -t1 -c"$c" -d"${secs}s" -s bench/serving_call.lua "${url[$name]}" >"$scratch/wrk.out"
    times >"$scratch/wrk.times") &
  local wpid=$!
  if [ "$name" = list ] || [ "$name" = call ]; then
    sleep "$(awk -v s="$secs" 'BEGIN{print s/2}')"
    local t r
    t="$(ls "/proc/$ours_pid/task" | wc -l)"; r="$(awk '/^VmRSS/ {print $2}' "/proc/$ours_pid/status")"
    if [ "$t" -gt "$threads_max" ]; then threads_max=$t; fi
    if [ "$r" -gt "$rss_max" ]; then rss_max=$r; fi
  fi
  wait "$wpid"
  line="$(grep '^SERVINGBENCH' "$scratch/wrk.out")"
  errors="$(sed -E 's/.*errors=([0-9]+).*/\1/' <<<"$line")"
  if [ "$errors" != "0" ]; then echo "serving bench: $name had $errors failed requests at $c connections"; fi
  rps[$name,$c]+=" $(sed -E 's/.*rps=([0-9.]+).*/\1/' <<<"$line")"
  client[$name,$c]+=" $(tail -1 "$scratch/wrk.times" | awk -v s="$secs" '{
    t = 0; for (i = 1; i <= 2; i++) { split($i, a, "m"); t += a[1] * 60 + a[2] } printf "%.0f", 100 * t / s }')"
  p50[$name,$c]+=" $(sed -E 's/.*p50_us=([0-9]+).*/\1/' <<<"$line")"
}
for s in "${runs[@]}"; do
  SERVING_BENCH_ACCEPT="${accept[$s]}" SERVING_BENCH_BODY="${body[$s]}" \
    taskset -c "$wcpu" wrk -t1 -c8 -d1s -s bench/serving_call.lua "${url[$s]}" >/dev/null
done
idle_threads="$(ls "/proc/$ours_pid/task" | wc -l)"
for r in $(seq 1 "$rounds"); do
  for c in 1 8 64; do
    for s in "${runs[@]}"; do measure "$s" "$c"; done
  done
done

# stats "v1 v2 ...": min median max
stats() { tr ' ' '\n' <<<"$1" | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {printf "%.2f %.2f %.2f", a[1], a[int((NR+1)/2)], a[NR]}'; }
# ratios NAME C: per round, NAME's rps over the floor's
ratios() {
  local -a a b; read -ra a <<<"${rps[$1,$2]}"; read -ra b <<<"${rps[floor,$2]}"
  local out="" i
  for i in "${!a[@]}"; do out+=" $(awk -v x="${a[$i]}" -v y="${b[$i]}" 'BEGIN{print (y>0?x/y:0)}')"; done
  echo "$out"
}
p50ratios() {
  local -a a b; read -ra a <<<"${p50[$1,$2]}"; read -ra b <<<"${p50[floor,$2]}"
  local out="" i
  for i in "${!a[@]}"; do out+=" $(awk -v x="${a[$i]}" -v y="${b[$i]}" 'BEGIN{print (y>0?x/y:0)}')"; done
  echo "$out"
}
med() { stats "$1" | awk '{print $2}'; }
echo "serving over loopback HTTP: $rounds rounds of ${secs}s per level, taking turns; server on cpu $scpu, wrk on cpu $wcpu"
echo "  list: riverave tools/list; call: riverave tools/call read_link; floor: independent floor.c;"
echo "  sdk: official SDK stateless server; ourfloor: our HTTP layer's fixed reply (ours, second line only)"
printf '%-9s %5s %11s %9s %20s %9s\n' server conns "rps(med)" "p50 us" "rps/floor min/med/max" "wrk cpu%"
for c in 1 8 64; do
  for s in "${runs[@]}"; do
    if [ "$s" = floor ]; then ratio="1"; else ratio="$(stats "$(ratios "$s" "$c")")"; fi
    printf '%-9s %5s %11s %9s %20s %9s\n' "$s" "$c" "$(med "${rps[$s,$c]}")" "$(med "${p50[$s,$c]}")" "$ratio" "$(med "${client[$s,$c]}" | cut -d. -f1)"
  done
done
echo "wrk cpu%: the load generator's share of its core (median); near 100 it, not the server, sets the rate"
echo "p50 at 1 connection over the floor's (min/med/max): list $(stats "$(p50ratios list 1)"), call $(stats "$(p50ratios call 1)") (goal <= 1.5)"
echo "goals: list and call >= 0.50 of the floor at 8 and 64, >= 0.80 at 1"
echo "ours under load: threads at most $threads_max (idle $idle_threads; goal <= 2 x $(nproc) cores + the fixed ones), RSS at most $(awk -v k="$rss_max" 'BEGIN{printf "%.1f", k/1024}') MiB (goal <= 40)"

# A quick request beside 20 calls that block for seconds (bash exec of a
# sleep): the handler pool must start threads for it rather than queue it.
slow='{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"bash","arguments":{"operation":"exec","command":"sleep 3"}}}'
slow_out="$scratch/slow"; mkdir -p "$slow_out"
slow_pids=()
for i in $(seq 1 20); do
  curl -s -m 30 -o "$slow_out/$i" -X POST -H 'Content-Type: application/json' -H 'Accept: application/json' \
    -H 'MCP-Protocol-Version: 2025-06-18' --data "$slow" "$endpoint" &
  slow_pids+=("$!")
done
sleep 0.5
quick=""
for _ in 1 2 3; do
  quick+=" $(curl -s -o /dev/null -w '%{time_total}' -X POST -H 'Content-Type: application/json' -H 'Accept: application/json' \
    -H 'MCP-Protocol-Version: 2025-06-18' --data "$list" "$endpoint" | awk '{printf "%.1f", $1*1000}')"
done
busy_threads="$(ls "/proc/$ours_pid/task" | wc -l)"
for p in "${slow_pids[@]}"; do wait "$p" || true; done
slow_ok="$(grep -l '"result":{"content"' "$slow_out"/* 2>/dev/null | wc -l)"
echo "beside 20 blocking calls: tools/list answered in$quick ms (3 tries); $slow_ok of 20 slow calls answered; threads then $busy_threads"

# Shared by the benchmarks that drive the real program over loopback HTTP.
# Source it after `cd` to the repository top:
#   . bench/lib.sh
#   bench_scratch                      # $scratch, removed (with the program) on exit
#   bench_start NAME BIN WORKSPACE     # starts BIN on WORKSPACE; sets $pid and $endpoint
#   bench_post BODY                    # one JSON-RPC POST to $endpoint, the answer on stdout
# NAME prefixes the messages ("read bench: ...").

bench_scratch() {
  scratch="$(mktemp -d)"
  pid=""
  trap bench_cleanup EXIT
}

bench_cleanup() {
  if [ -n "${pid:-}" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  if [ -n "${scratch:-}" ]; then rm -rf "$scratch"; fi
}

bench_free_port() {
  node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'
}

# The program runs with its own home, configuration, data and temporary
# folders inside $scratch, on two free ports, as a new instance.
bench_start() {
  local name="$1" bin="$2" workspace="$3" port admin
  mkdir -p "$scratch/home" "$scratch/config" "$scratch/xdgdata" "$scratch/tmp"
  port="$(bench_free_port)"; admin="$(bench_free_port)"
  printf '{"port":%s,"adminPort":%s,"defaultEnabled":true,"dataDir":"%s"}' "$port" "$admin" "$scratch/data" >"$scratch/c.json"
  HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/xdgdata" TMPDIR="$scratch/tmp" \
    "$bin" -config "$scratch/c.json" -workspace "$workspace" -new-instance >"$scratch/out.log" 2>&1 &
  pid=$!
  endpoint=""
  for _ in $(seq 1 200); do
    endpoint="$(curl -s "http://127.0.0.1:$admin/panel/api/state" 2>/dev/null |
      node -e 'let t="";process.stdin.on("data",c=>t+=c).on("end",()=>{try{const v=JSON.parse(t);if(v.running&&v.workspaces.length)console.log(v.workspaces[0].endpoint)}catch{}})')" || true
    if [ -n "$endpoint" ]; then return 0; fi
    sleep 0.05
  done
  echo "$name: riverave did not start"
  cat "$scratch/out.log"
  exit 1
}

bench_post() {
  curl -s -X POST -H 'Content-Type: application/json' -H 'Accept: application/json' \
    -H 'MCP-Protocol-Version: 2025-06-18' --data "$1" "$endpoint"
}

# The median of the numbers in $1 (separated by spaces).
bench_median() {
  tr ' ' '\n' <<<"$1" | grep -v '^$' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

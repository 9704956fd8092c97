#!/usr/bin/env bash
# Search tools benchmark on the fixed 20,000-file tree (bench/fixtures/include_tree.sh):
# search_files through the real program over loopback HTTP (wrk with
# bench/search_call.lua, one kept-alive connection, the median latency)
# beside ripgrep run directly, as `rg -n <pattern> <tree>` and with exactly
# the argument vector and working folder the tool uses, for three patterns
# (rare literal, common literal, regex); then find_files beside `rg --files`.
# The direct runs are timed as whole processes, median of RUNS, taking turns
# so drift in the machine's load falls on all alike.
#   bash bench/search.sh <build-dir>
# Goal per pattern: ours <= 1.10 x raw rg -n + 3 ms.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
duration="${SEARCH_BENCH_DURATION:-5s}"
runs="${SEARCH_BENCH_RUNS:-15}"
tree="${SEARCH_BENCH_TREE:-/tmp/riverave-bench-tree}"
bin="$build/riverave"

if [ ! -x "$bin" ]; then echo "search bench: $bin not built, skipped"; exit 0; fi
for tool in wrk curl node rg; do
  if ! command -v "$tool" >/dev/null; then echo "search bench: $tool not installed, skipped"; exit 0; fi
done
bash bench/fixtures/include_tree.sh "$tree"
tree="$(cd "$tree" && pwd -P)"

. bench/lib.sh
bench_scratch
bench_start "search bench" "$bin" "$tree"

# ms_of CMD...: the median wall time of one run in milliseconds, over $runs.
declare -A samples
sample() {  # sample NAME CMD...: one timed run appended to NAME's samples
  local name="$1"; shift
  local t0 t1
  t0=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || true
  t1=$EPOCHREALTIME
  samples[$name]+="$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.3f", (b-a)*1000}') "
}
median() { tr ' ' '\n' <<<"${samples[$1]}" | grep -v '^$' | sort -n | awk '{v[NR]=$1} END{print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }

# ours_ms NAME BODY: wrk at one connection; the median latency in ms.
ours_ms() {
  local body="$2" answer line errors
  answer="$(bench_post "$body")"
  case "$answer" in
    *'"isError":true'*|'') echo "search bench: $1 answered: ${answer:0:300}"; exit 1 ;;
  esac
  SEARCH_BENCH_BODY="$body" wrk -t1 -c1 -d1s -s bench/search_call.lua "$endpoint" >/dev/null
  line="$(SEARCH_BENCH_BODY="$body" wrk -t1 -c1 -d"$duration" -s bench/search_call.lua "$endpoint" | grep '^SEARCHBENCH')"
  errors="$(sed -E 's/.*errors=([0-9]+).*/\1/' <<<"$line")"
  if [ "$errors" != "0" ]; then echo "search bench: $1 had $errors failed requests"; fi
  awk -v us="$(sed -E 's/.*p50_us=([0-9]+).*/\1/' <<<"$line")" 'BEGIN{printf "%.3f", us/1000}'
}

call() {  # call TOOL ARGS-JSON
  printf '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"%s","arguments":%s}}' "$1" "$2"
}

names=(rare common regex)
declare -A pattern regex
pattern[rare]='__GLIBC_USE_DEPRECATED_SCANF'; regex[rare]=false
pattern[common]='include'; regex[common]=false
pattern[regex]='[a-z]+_init\\('; regex[regex]=true

declare -A ours raw exact
for n in "${names[@]}"; do
  p="${pattern[$n]}"
  ours[$n]="$(ours_ms "$n" "$(call search_files "{\"pattern\":\"$p\",\"isRegex\":${regex[$n]}}")")"
  plain="${p//\\\\/\\}"
  if [ "${regex[$n]}" = true ]; then lit=(); else lit=(-F); fi
  our_argv=(--no-messages --no-heading --line-number --column --color never --null "${lit[@]}" -e "$plain"
            -g '!node_modules/**' -g '!.git/**' -- "$tree")
  for _ in $(seq 1 "$runs"); do
    sample "raw$n" rg -n "$plain" "$tree"
    sample "exact$n" sh -c 'cd "$1" && shift && exec rg "$@"' sh "$tree" "${our_argv[@]}"
  done
  raw[$n]="$(median "raw$n")"
  exact[$n]="$(median "exact$n")"
done

ours_find_all="$(ours_ms find-all "$(call find_files '{"patterns":["**/*.nomatch"]}')")"
ours_find_500="$(ours_ms find-500 "$(call find_files '{"patterns":["**/*.h"],"maxResults":500}')")"
for _ in $(seq 1 "$runs"); do sample files rg --files "$tree"; done
rg_files="$(median files)"

echo "search_files on $(find "$tree" -type f | wc -l) files (ours: wrk p50 at 1 connection, $duration; rg: median of $runs runs)"
printf '%-8s %-30s %10s %10s %10s %8s %10s\n' pattern text "ours ms" "rg -n ms" "argv ms" ratio "goal ms"
for n in "${names[@]}"; do
  printf '%-8s %-30s %10s %10s %10s %8s %10s\n' "$n" "${pattern[$n]//\\\\/\\}" "${ours[$n]}" "${raw[$n]}" "${exact[$n]}" \
    "$(awk -v a="${ours[$n]}" -v b="${raw[$n]}" 'BEGIN{printf "%.2f", a/b}')" \
    "$(awk -v b="${raw[$n]}" 'BEGIN{printf "%.1f", 1.10*b+3}')"
done
echo "find_files whole tree, no match: ours ${ours_find_all} ms; find_files **/*.h, 500 names: ours ${ours_find_500} ms; rg --files ${rg_files} ms"
echo "ours/rg --files: $(awk -v a="$ours_find_all" -v b="$rg_files" 'BEGIN{printf "%.2f", a/b}') (whole walk)"

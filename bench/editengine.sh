#!/usr/bin/env bash
# A whole safe edit beside the TypeScript compiler's own parser on the very
# same files: goal is that Execute (guard, risk, every validator) takes less
# time than ts.createSourceFile alone, in a warm node process.
# Usage: bench/editengine.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
bin="$build/bench/nuvra_bench_editengine"
if [ ! -x "$bin" ]; then
  echo "editengine.sh: $bin is not built" >&2
  exit 1
fi
if [ ! -d deps/grammars/node_modules/typescript ]; then
  echo "editengine.sh: deps/grammars/node_modules/typescript is missing; run scripts/install-deps" >&2
  exit 1
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$bin" --write-fixtures="$work"
"$bin" --benchmark_filter='BM_Execute' --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$work/execute.json"
node bench/editengine_tsparse.cjs "$work/execute.json" "$work/store-1000.ts" "$work/store-20000.ts"

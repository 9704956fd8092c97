#!/usr/bin/env bash
# A shell session writing 100 MB of seq output beside the same command into
# /dev/null (MB/s), then two checks: the last 131,072 bytes read back from
# the session equal the stream's tail, and the peak resident size does not
# grow from a 10 MB stream to a 100 MB one (the ring is fixed).
# Usage: bench/shell_session.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
bin="$build/bench/nuvra_bench_shell_session"
if [ ! -x "$bin" ]; then
  echo "shell_session.sh: $bin is not built" >&2
  exit 1
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0
for n in 10000000 100000000; do
  "$bin" "$n" "$work/tail-$n" | tee "$work/run-$n"
  { seq 100000000 || true; } | head -c "$n" | tail -c 131072 >"$work/want-$n"
  if cmp -s "$work/tail-$n" "$work/want-$n"; then
    echo "tail of $n bytes: equal"
  else
    echo "tail of $n bytes: DIFFERENT" >&2
    status=1
  fi
done
rss() { sed -n 's/.*peak_rss_kb=\([0-9]*\).*/\1/p' "$1"; }
small=$(rss "$work/run-10000000")
large=$(rss "$work/run-100000000")
echo "peak RSS: ${small} kB at 10 MB, ${large} kB at 100 MB"
# A few hundred kB of allocator noise is not growth; a stored stream would be 90 MB more.
if [ "$large" -gt $((small + 4096)) ]; then
  echo "peak RSS grew with the stream" >&2
  status=1
fi
if command -v farm-bench >/dev/null; then
  farm-bench -n 5 --timeout 300 --vs "sh -c 'seq 100000000 | head -c 100000000 >/dev/null'" \
    -- "$bin" 100000000 "$work/tail-bench"
fi
exit "$status"

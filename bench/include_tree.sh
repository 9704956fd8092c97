#!/usr/bin/env bash
# Copies the first 20,000 regular files of /usr/include (sorted by path) into
# the folder given, keeping their relative paths: a real source-like tree of a
# fixed size for the listing, glob and search benchmarks.
set -euo pipefail
dest=${1:?usage: include_tree.sh <dest> [count]}
count=${2:-20000}
src=/usr/include
# The marker lies beside the tree, not in it, so the tree holds exactly $count.
marker="${dest%/}.complete"
if [[ -d "$dest" && -f "$marker" && "$(cat "$marker")" == "$count" ]]; then
  exit 0
fi
rm -rf "$dest" "$marker"
mkdir -p "$dest"
# head stops reading early, so sort may die of SIGPIPE: not a failure here.
(cd "$src" && set +o pipefail && find . -type f -print0 | LC_ALL=C sort -z |
  head -z -n "$count" | xargs -0 cp --parents -t "$dest")
echo "$count" >"$marker"

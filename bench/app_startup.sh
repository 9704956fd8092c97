#!/usr/bin/env bash
# Start-up benchmark of the whole program: exec to the first answered
# tools/call and idle resident memory with 1 and 20 workspaces, beside the
# Node MCP filesystem server (bench/app_peer, installed with npm ci there).
#   bash bench/app_startup.sh <build-dir>
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
bin="$build/riverave"
if [ ! -x "$bin" ]; then echo "app bench: $bin not built, skipped"; exit 0; fi
if ! command -v node >/dev/null; then echo "app bench: node not installed, skipped"; exit 0; fi
peer=bench/app_peer/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js
if [ ! -f "$peer" ]; then
  echo "app bench: run npm ci in bench/app_peer for the Node peer; measuring ours alone"
  peer=""
fi
node bench/app_startup.mjs "$bin" $peer

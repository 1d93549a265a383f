#!/usr/bin/env bash
# Installs the official MCP client (tests/mcp/node_modules) from the committed lock file, for the
# tests that drive our MCP server with it. Safe to run again.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir="$root/tests/mcp"
[ -f "$dir/package-lock.json" ] || exit 0
installed="$dir/node_modules/.package-lock.json"
if [ -f "$installed" ] && [ "$installed" -nt "$dir/package-lock.json" ]; then
  exit 0
fi
cache="${XDG_CACHE_HOME:-$HOME/.cache}/vorneth/npm"
mkdir -p "$cache"
echo "mcp client: installing the official client"
(cd "$dir" && npm ci --silent --no-audit --no-fund --cache "$cache")
touch "$installed"

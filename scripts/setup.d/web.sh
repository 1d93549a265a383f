#!/usr/bin/env bash
# Installs the page's toolchain and libraries (web/node_modules) from the committed lock file.
# Safe to run again: nothing happens while node_modules matches the lock file. npm's download
# cache lives outside git, under the project cache.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
web="$root/web"
[ -f "$web/package-lock.json" ] || exit 0

installed="$web/node_modules/.package-lock.json"
if [ -f "$installed" ] && [ "$installed" -nt "$web/package-lock.json" ]; then
  exit 0
fi

command -v npm >/dev/null || { echo "web: npm is required" >&2; exit 1; }
cache="${XDG_CACHE_HOME:-$HOME/.cache}/vorneth/npm"
mkdir -p "$cache"
echo "web: installing the page's packages"
(cd "$web" && npm ci --silent --no-audit --no-fund --cache "$cache")
touch "$installed"

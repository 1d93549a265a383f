#!/usr/bin/env bash
# Start-up time: from starting the program to its main window being shown (the page loaded),
# over 5 runs with fresh folders, under Xvfb with a window manager. Prints each run and the median.
# Usage: bench/startup.sh [path/to/vorneth]   (default: build/release/app/vorneth)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$root/build/release/app/vorneth}
[ -x "$program" ] || { echo "startup: no program at $program" >&2; exit 1; }

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" "$program"
fi

wm_pid=
if command -v openbox >/dev/null; then
  openbox >/dev/null 2>&1 &
  wm_pid=$!
  sleep 0.5
fi

runs=5
times=()
for i in $(seq "$runs"); do
  scratch=$(mktemp -d)
  export XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" XDG_STATE_HOME="$scratch/state"
  export XDG_CACHE_HOME="$scratch/cache"
  log_dir="$XDG_STATE_HOME/app.vorneth.desktop/logs"
  started=$(date +%s%N)
  "$program" >/dev/null 2>&1 &
  pid=$!
  shown=
  for _ in $(seq 200); do
    line=$(cat "$log_dir"/*.log 2>/dev/null | grep -m1 "main window shown" || true)
    if [ -n "$line" ]; then
      shown=$(date -d "$(echo "$line" | cut -d' ' -f1)" +%s%N)
      break
    fi
    sleep 0.05
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$scratch" 2>/dev/null || true
  [ -n "$shown" ] || { echo "startup: run $i never showed its window" >&2; exit 1; }
  ms=$(( (shown - started) / 1000000 ))
  echo "run $i: ${ms} ms"
  times+=("$ms")
done
[ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null || true
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
echo "median start-up to window shown: ${median} ms"

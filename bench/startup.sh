#!/usr/bin/env bash
# Start-up: from starting the program to its main window being shown (the page loaded), then,
# once the piano has loaded (its "soundfont" thread ended) and the program has idled a second,
# its resident memory, its peak resident memory and its threads; also the CPU time that the
# program and its web processes ran until the window was shown (less sensitive to load), and the
# CPU they use while the window sits idle afterwards (ms a second). Under Xvfb with a window
# manager. Several programs given are run interleaved (a, b, a, b, ...) so that they share the
# machine's load alike. Prints each run and the medians per program.
# Usage: bench/startup.sh [path/to/vorneth ...]   (default: build/release/app/vorneth)
#   RUNS=n          runs per program (default 5)
#   KEEP_DATA=1     one data folder per program for all its runs, after one unmeasured run: the
#                   later starts of a user (piano cache present); default: fresh folders per run
#   IDLE_SECONDS=n  how long the idle CPU is measured (default 10)
#   IDLE_AFTER=n    seconds between the piano having loaded and the idle measurement (default 1);
#                   the models load after the window shows and may still be loading at 1 s
#   AUDIO=machine   keep the machine's ALSA configuration; by default ALSA's default output is a
#                   sink paced like a sound card, so that the program idles with a working output
#                   (the sink's own CPU counts with the program's, as it runs as its child)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=("$root/build/release/app/vorneth")
for program in "${programs[@]}"; do
  [ -x "$program" ] || { echo "startup: no program at $program" >&2; exit 1; }
done

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" "${programs[@]}"
fi

wm_pid=
if command -v openbox >/dev/null; then
  openbox >/dev/null 2>&1 &
  wm_pid=$!
  sleep 0.5
fi

runs=${RUNS:-5}
scratch_root=$(mktemp -d)
if [ "${AUDIO:-paced}" != machine ]; then
  cat >"$scratch_root/asoundrc" <<EOF
pcm.!default {
  type file
  slave.pcm { type null }
  file "|/usr/bin/python3 $root/tests/e2e/paced_sink.py $((48000 * 2 * 4))"
  format "raw"
}
EOF
  export ALSA_CONFIG_PATH="$scratch_root/asoundrc"
fi
trap 'rm -rf "$scratch_root"; [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null || true' EXIT

status_kb() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }

has_thread() {
  local task
  for task in /proc/"$1"/task/*; do
    [ "$(cat "$task/comm" 2>/dev/null)" = "$2" ] && return 0
  done
  return 1
}

# Process $1 and all its descendants (the web and network processes).
process_tree() {
  local child
  echo "$1"
  for child in $(pgrep -P "$1"); do process_tree "$child"; done
}

# CPU time in ms that process $1 and its descendants have run so far.
tree_cpu_ms() {
  local ticks=0 p
  for p in $(process_tree "$1"); do
    ticks=$(( ticks + $(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo 0) ))
  done
  echo $(( ticks * 1000 / $(getconf CLK_TCK) ))
}

# One start of program $1 with data under $2; prints "ms rss_mb peak_mb threads cpu_ms idle_cpu_ms_per_s".
one_run() {
  local program=$1 scratch=$2
  export XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" XDG_STATE_HOME="$scratch/state"
  export XDG_CACHE_HOME="$scratch/cache"
  local log_dir="$XDG_STATE_HOME/app.vorneth.desktop/logs"
  rm -rf "$log_dir"
  local started shown= line pid cpu
  started=$(date +%s%N)
  "$program" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 2000); do
    line=$(cat "$log_dir"/*.log 2>/dev/null | grep -m1 "main window shown" || true)
    if [ -n "$line" ]; then
      cpu=$(tree_cpu_ms "$pid")
      shown=$(date -d "$(echo "$line" | cut -d' ' -f1)" +%s%N)
      break
    fi
    sleep 0.01
  done
  if [ -z "$shown" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    echo "startup: $program never showed its window" >&2
    return 1
  fi
  for _ in $(seq 1200); do
    has_thread "$pid" soundfont || break
    sleep 0.05
  done
  sleep "${IDLE_AFTER:-1}"
  local rss peak threads idle_from idle
  rss=$(status_kb "$pid" VmRSS)
  peak=$(status_kb "$pid" VmHWM)
  threads=$(status_kb "$pid" Threads)
  idle_from=$(tree_cpu_ms "$pid")
  sleep "${IDLE_SECONDS:-10}"
  # One decimal: an idle program runs a few ms a second, near the clock tick's 10 ms resolution.
  idle=$(awk -v ms=$(( $(tree_cpu_ms "$pid") - idle_from )) -v s="${IDLE_SECONDS:-10}" 'BEGIN { printf "%.1f", ms / s }')
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$(( (shown - started) / 1000000 )) $(( rss / 1024 )) $(( peak / 1024 )) $threads $cpu $idle"
}

median() { grep -v "^$" | sort -n | sed -n "$(( (runs + 1) / 2 ))p"; }

declare -A results
for p in "${!programs[@]}"; do
  results[$p]=""
  if [ "${KEEP_DATA:-0}" = 1 ]; then
    mkdir -p "$scratch_root/$p"
    one_run "${programs[$p]}" "$scratch_root/$p" >/dev/null
  fi
done
for i in $(seq "$runs"); do
  for p in "${!programs[@]}"; do
    scratch="$scratch_root/$p"
    [ "${KEEP_DATA:-0}" = 1 ] || scratch=$(mktemp -d -p "$scratch_root")
    figures=$(one_run "${programs[$p]}" "$scratch")
    [ "${KEEP_DATA:-0}" = 1 ] || rm -rf "$scratch"
    read -r ms rss peak threads cpu idle <<<"$figures"
    echo "run $i ${programs[$p]}: ${ms} ms to window (${cpu} CPU-ms), ${rss} MB resident idle, ${peak} MB peak, ${threads} threads, idle CPU ${idle} ms/s"
    results[$p]+="$figures"$'\n'
  done
done
for p in "${!programs[@]}"; do
  figures=${results[$p]}
  echo "${programs[$p]}: median start-up to window shown $(cut -d' ' -f1 <<<"$figures" | median) ms;" \
    "resident idle $(cut -d' ' -f2 <<<"$figures" | median) MB; peak $(cut -d' ' -f3 <<<"$figures" | median) MB;" \
    "threads $(cut -d' ' -f4 <<<"$figures" | median); CPU to window $(cut -d' ' -f5 <<<"$figures" | median) ms;" \
    "idle CPU $(cut -d' ' -f6 <<<"$figures" | median) ms/s"
done

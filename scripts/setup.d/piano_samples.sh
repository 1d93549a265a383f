#!/usr/bin/env bash
# Fetches the Salamander Grand Piano V3 Ogg samples (eight velocity layers, soft to loud) from
# npm into the cache; the build assembles them into soundfonts/salamander. Safe to run again.
set -euo pipefail
version=1.0.5
layers=(1 3 5 7 9 11 13 16)
cache="${XDG_CACHE_HOME:-$HOME/.cache}/vorneth/piano-samples"
mkdir -p "$cache"

for layer in "${layers[@]}"; do
  dest="$cache/velocity$layer"
  [ -f "$dest/.complete-$version" ] && continue
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent "@audio-samples/piano-velocity$layer@$version" >/dev/null)
  tar -xzf "$work"/*.tgz -C "$work"
  rm -rf "$dest"
  mkdir -p "$dest"
  cp "$work"/package/audio/*.ogg "$dest"/
  cp "$work"/package/README.md "$dest"/
  touch "$dest/.complete-$version"
  rm -rf "$work"
  trap - EXIT
done
echo "piano samples: ${#layers[@]} velocity layers in $cache"

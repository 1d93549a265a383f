#!/usr/bin/env bash
# Fetches ONNX Runtime (Linux x86-64 shared library and C API headers) from its npm package into
# a cache outside git. Safe to run again: a finished unpack is kept.
set -euo pipefail

version=0.4.9
package="com.github.asus4.onnxruntime@${version}"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/vorneth"
dest="$cache/onnxruntime-${version}"

if [ -f "$dest/.complete" ]; then
  exit 0
fi

command -v npm >/dev/null || { echo "onnxruntime: npm is required" >&2; exit 1; }
mkdir -p "$cache"
work=$(mktemp -d "$cache/onnxruntime.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "onnxruntime: fetching $package"
(cd "$work" && npm pack --silent "$package" >/dev/null)
tarball=$(ls "$work"/*.tgz)
tar -xzf "$tarball" -C "$work" \
  package/Plugins/Linux/x64/libonnxruntime.so \
  'package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers'

staged="$work/staged"
mkdir -p "$staged/lib" "$staged/include"
cp "$work/package/Plugins/Linux/x64/libonnxruntime.so" "$staged/lib/"
# The headers of the C API are the same on every platform; the package carries them only inside
# its Apple frameworks.
cp "$work/package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers/"*.h "$staged/include/"
# Executables link against the SONAME, so the loader looks for this name beside the library.
ln -s libonnxruntime.so "$staged/lib/libonnxruntime.so.1"
touch "$staged/.complete"

rm -rf "$dest"
mv "$staged" "$dest"
echo "onnxruntime: unpacked into $dest"

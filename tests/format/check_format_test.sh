#!/usr/bin/env bash
# The format check fails on a misformatted file, names it, and leaves a tidy one out.
set -u
here=$(cd "$(dirname "$0")" && pwd)
out=$(bash "$here/../../scripts/check_format" "$here/fixtures")
status=$?
fail() { echo "FAIL: $1"; echo "$out"; exit 1; }
[ $status -eq 1 ] || fail "exit status $status, expected 1"
grep -q '^  \./misformatted\.cpp$' <<<"$out" || fail "misformatted.cpp not named"
grep -q 'tidy\.cpp' <<<"$out" && fail "tidy.cpp named"
echo "PASS"

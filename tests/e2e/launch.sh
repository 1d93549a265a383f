#!/usr/bin/env bash
# Started by WebKitWebDriver in place of the program: runs it, forwards a termination to it, and
# records its process id and exit code for the test that asks how it ended.
set -u
"$VORNETH_E2E_PROGRAM" "$@" &
child=$!
echo "$child" > "$VORNETH_E2E_RUN/pid"
trap 'kill -TERM "$child" 2>/dev/null' TERM INT
wait "$child"
code=$?
# A trapped signal interrupts the first wait; the second collects the real code.
if kill -0 "$child" 2>/dev/null; then wait "$child"; code=$?; fi
echo "$code $(date +%s%3N)" > "$VORNETH_E2E_RUN/exit"
exit "$code"

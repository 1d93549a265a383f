#!/usr/bin/env python3
"""Swallows raw audio from stdin at the rate a sound card plays it, so that a program writing to
ALSA's file plugin with this as its pipe keeps real time. Usage: paced_sink.py BYTES_PER_SECOND"""
import os
import sys
import time

rate = int(sys.argv[1])
chunk = max(1, rate // 100)
start = time.monotonic()
taken = 0
while True:
    data = os.read(0, chunk)
    if not data:
        break
    taken += len(data)
    late = time.monotonic() - (start + taken / rate)
    if late > 0.05:
        # The writer paused: start counting afresh instead of letting it race to catch up.
        start = time.monotonic() - taken / rate
    elif late < 0:
        time.sleep(-late)

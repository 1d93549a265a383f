#!/usr/bin/env python3
"""Feeds a FIFO that ALSA's file plugin reads as a capture device's input, at the rate a sound card
records: silence until a line "play RECORDING" arrives on stdin, then that recording (raw frames
of the device's format), then silence again; the line is answered with "playing" once the
recording's first bytes are written. A reader that closes the FIFO (a device opened to be probed)
is waited for again.
Usage: paced_source.py FIFO BYTES_PER_SECOND"""
import errno
import os
import select
import sys
import time

fifo, rate = sys.argv[1], int(sys.argv[2])
chunk = max(8, rate // 100 // 8 * 8)  # 10 ms, whole frames of 32-bit stereo
sound = b""
silence = bytes(chunk)
playing_from = None  # byte offset of the recording's start in the written stream


def next_chunk(written):
    if playing_from is None:
        return silence
    at = written - playing_from
    piece = sound[at:at + chunk] if at < len(sound) else b""
    return piece + bytes(chunk - len(piece))


while True:
    out = os.open(fifo, os.O_WRONLY)
    start, written, playing_from = time.monotonic(), 0, None  # a new reader hears silence first
    try:
        while True:
            if select.select([sys.stdin], [], [], 0)[0]:
                line = sys.stdin.readline()
                if not line:
                    sys.exit(0)  # the test has gone
                command, _, recording = line.strip().partition(" ")
                if command == "play":
                    with open(recording, "rb") as f:
                        sound = f.read()
                    playing_from = written
                    print("playing", flush=True)
            os.write(out, next_chunk(written))
            written += chunk
            late = time.monotonic() - (start + written / rate)
            if late < 0:
                time.sleep(-late)
            elif late > 0.05:
                start = time.monotonic() - written / rate
    except OSError as e:
        if e.errno != errno.EPIPE:
            raise
    finally:
        os.close(out)

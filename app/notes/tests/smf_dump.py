#!/usr/bin/python3
"""Prints a Standard MIDI File as text, one line per event, with absolute ticks.

A reader independent of the program's own codec, using only the standard library, so the tests
can check exported files against a second implementation.

  header <format> <tracks> <division>
  track <index>
  <tick> <event> <values...>        (note_on, note_off, control, meta <type hex> <text>, sysex)
"""
import struct
import sys


def quantity(data, pos):
    value = 0
    while True:
        byte = data[pos]
        pos += 1
        value = (value << 7) | (byte & 0x7F)
        if byte < 0x80:
            return value, pos


def dump_track(data, out):
    pos, tick, running = 0, 0, None
    while pos < len(data):
        delta, pos = quantity(data, pos)
        tick += delta
        status = data[pos]
        if status & 0x80:
            pos += 1
        else:
            status = running
        if status == 0xFF:
            kind = data[pos]
            length, pos = quantity(data, pos + 1)
            payload = data[pos:pos + length]
            pos += length
            running = None
            text = payload.decode("latin-1") if kind == 0x03 else payload.hex()
            out.append(f"{tick} meta {kind:02x} {text}".rstrip())
            continue
        if status in (0xF0, 0xF7):
            length, pos = quantity(data, pos)
            pos += length
            running = None
            out.append(f"{tick} sysex")
            continue
        running = status
        kind, channel = status & 0xF0, status & 0x0F
        size = 1 if kind in (0xC0, 0xD0) else 2
        values = list(data[pos:pos + size])
        pos += size
        name = {0x80: "note_off", 0x90: "note_on", 0xB0: "control"}.get(kind, f"status_{kind:02x}")
        out.append(" ".join([str(tick), name, f"ch{channel}"] + [str(v) for v in values]))


def main():
    data = open(sys.argv[1], "rb").read()
    assert data[:4] == b"MThd", "not a midi file"
    length, fmt, ntracks, division = struct.unpack(">IHHH", data[4:14])
    out = [f"header {fmt} {ntracks} {division}"]
    pos = 8 + length
    for index in range(ntracks):
        tag, size = struct.unpack(">4sI", data[pos:pos + 8])
        assert tag == b"MTrk", tag
        out.append(f"track {index}")
        dump_track(data[pos + 8:pos + 8 + size], out)
        pos += 8 + size
    assert pos == len(data), "trailing bytes"
    print("\n".join(out))


if __name__ == "__main__":
    main()

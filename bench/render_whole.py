#!/usr/bin/python3
"""Whole processes side by side: render_piano (load the piano, render a 2-minute piece to a file)
against fluidsynth rendering the same notes as a MIDI file with Debian's General MIDI soundfont,
both at 44.1 kHz to raw 32-bit floats. Runs are interleaved (each program once per round), so
the machine's load falls on all alike; prints the median wall time, CPU time and peak resident
memory of each.

Usage: bench/render_whole.py SOUNDFONT_DIR [--rounds N] [--plain RENDER_PIANO] [--cached RENDER_PIANO CACHE_FILE]
(each option may repeat). A cached render_piano gets its cache file, which a first, unmeasured
run makes, so its figures are those of a later start.
"""
import argparse
import os
import resource
import statistics
import struct
import subprocess
import tempfile
import time

FLUID_SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
SECONDS = 120


def dense_piece(seconds):
    """Four-note chords every 60 ms, each note held a second (as bench/player_bench.cpp)."""
    notes = []
    for k, t in enumerate(range(0, int(seconds * 1000), 60)):
        for step in (0, 4, 7, 12):
            notes.append((t, 1000, 36 + (k * 5) % 48 + step, 60 + (k * 13) % 60))
    return notes


def midi_file(notes):
    """Format 0, 1000 ticks per quarter at one second per quarter: a tick is a millisecond."""
    events = []
    for time_ms, duration, key, velocity in notes:
        events.append((time_ms, 0x90, key, velocity))
        events.append((time_ms + duration, 0x80, key, 0))
    events.sort(key=lambda e: e[0])
    track = bytearray(b"\x00\xff\x51\x03\x0f\x42\x40")
    last = 0
    for time_ms, status, key, velocity in events:
        delta = time_ms - last
        last = time_ms
        varlen = [delta & 0x7F]
        while delta > 0x7F:
            delta >>= 7
            varlen.append((delta & 0x7F) | 0x80)
        track += bytes(reversed(varlen)) + bytes([status, key, velocity])
    track += b"\x00\xff\x2f\x00"
    header = b"MThd" + struct.pack(">IHHH", 6, 0, 1, 1000)
    return header + b"MTrk" + struct.pack(">I", len(track)) + bytes(track)


def jobs_text(notes, out):
    lines = [f"render {out} {len(notes)}"]
    lines += [f"{t / 1000} {d / 1000} {key} {velocity}" for t, d, key, velocity in notes]
    return "\n".join(lines) + "\n"


def run_measured(argv, stdin_text=None):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.monotonic()
    result = subprocess.run(argv, input=stdin_text, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wall = time.monotonic() - started
    if result.returncode != 0:
        raise SystemExit(f"{argv[0]} failed: {result.stderr.strip()}")
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    return wall, cpu


def peak_mb(argv, stdin_text=None):
    result = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, input=stdin_text, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    return int(result.stderr.strip().splitlines()[-1]) / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("soundfont_dir")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--plain", action="append", default=[])
    parser.add_argument("--cached", action="append", nargs=2, default=[])
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as scratch:
        notes = dense_piece(SECONDS)
        mid = os.path.join(scratch, "piece.mid")
        with open(mid, "wb") as f:
            f.write(midi_file(notes))
        jobs = jobs_text(notes, os.path.join(scratch, "ours.f32"))
        programs = {}
        for path in args.plain:
            programs[path] = ([path, args.soundfont_dir], jobs)
        for path, cache in args.cached:
            programs[f"{path} (cache)"] = ([path, args.soundfont_dir, cache], jobs)
        programs["fluidsynth"] = (["fluidsynth", "-ni", "-q", "-o", "synth.polyphony=64", "-o", "synth.cpu-cores=1",
                                   "-r", "44100", "-T", "raw", "-O", "float", "-F",
                                   os.path.join(scratch, "theirs.f32"), FLUID_SOUNDFONT, mid], None)
        for argv, stdin_text in programs.values():
            run_measured(argv, stdin_text)  # warms the page cache and makes the piano cache
        walls = {name: [] for name in programs}
        cpus = {name: [] for name in programs}
        for _ in range(args.rounds):
            for name, (argv, stdin_text) in programs.items():
                wall, cpu = run_measured(argv, stdin_text)
                walls[name].append(wall)
                cpus[name].append(cpu)
        peaks = {name: peak_mb(argv, stdin_text) for name, (argv, stdin_text) in programs.items()}
        fluid = statistics.median(walls["fluidsynth"])
        for name in programs:
            wall = statistics.median(walls[name])
            print(f"{name}: wall {wall:.2f} s (x{wall / fluid:.2f} of fluidsynth), "
                  f"CPU {statistics.median(cpus[name]):.2f} s, peak {peaks[name]:.0f} MB")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The piano's load as whole processes, side by side with fluidsynth loading Debian's General MIDI
soundfont: render_piano with no jobs loads the piano and ends, on a first start (no cache yet: it
decodes every sample into a new cache file) and on a later start (the cache in place), while
fluidsynth renders an empty MIDI file, which costs it its soundfont's load alone. Runs are
interleaved (each program once per round) so the machine's load falls on all alike; prints the
median wall time, CPU time (user + system) and peak resident memory of each, the cache's size on
disk, and the load average before and after.

Usage: bench/piano_load.py SOUNDFONT_DIR RENDER_PIANO... [--rounds N]
Several render_piano builds (for example an old and a new one) take turns within each round.
"""
import argparse
import os
import statistics
import subprocess
import tempfile
import time

FLUID_SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
# Format 0, one track holding only its end.
EMPTY_MIDI = b"MThd\x00\x00\x00\x06\x00\x00\x00\x01\x01\xe0MTrk\x00\x00\x00\x04\x00\xff\x2f\x00"


def run_measured(argv):
    """Wall seconds, CPU seconds and peak resident MB of one process."""
    started = time.monotonic()
    process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - started
    stderr = process.stderr.read().decode(errors="replace").strip()
    process.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{argv[0]} failed: {stderr}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("soundfont_dir")
    parser.add_argument("render_piano", nargs="+")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as scratch:
        midi = os.path.join(scratch, "empty.mid")
        with open(midi, "wb") as f:
            f.write(EMPTY_MIDI)
        fluid = ["fluidsynth", "-ni", "-q", "-F", os.devnull, FLUID_SOUNDFONT, midi]
        figures = {"fluidsynth": []}
        cache_bytes = {}
        for path in args.render_piano:
            figures[f"{path} first start"] = []
            figures[f"{path} later start"] = []
        print(f"load average before: {os.getloadavg()[0]:.1f}")
        for _ in range(args.rounds):
            figures["fluidsynth"].append(run_measured(fluid))
            for k, path in enumerate(args.render_piano):
                cache = os.path.join(scratch, f"piano{k}.pcm16")
                figures[f"{path} first start"].append(run_measured([path, args.soundfont_dir, cache]))
                figures[f"{path} later start"].append(run_measured([path, args.soundfont_dir, cache]))
                info = os.stat(cache)
                cache_bytes[path] = (info.st_size, info.st_blocks * 512)
                os.remove(cache)  # the next round's first start decodes again; the disk stays free
        print(f"load average after: {os.getloadavg()[0]:.1f}")
        for name, runs in figures.items():
            wall, cpu, peak = (statistics.median(column) for column in zip(*runs))
            print(f"{name}: wall {wall:.2f} s, CPU {cpu:.2f} s, peak {peak:.0f} MB")
        for path, (size, on_disk) in cache_bytes.items():
            print(f"{path} cache: {size / 1e6:.0f} MB ({on_disk / 1e6:.0f} MB of disk blocks)")


if __name__ == "__main__":
    main()

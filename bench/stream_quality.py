#!/usr/bin/python3
"""Quality of the microphone's streaming transcription on held-out recordings, through the
program's own streaming step (bench/stream_file).

Renders pieces from seeds the training never uses (below 100000) through the three training
pianos (the program's sampled Salamander piano, fluidsynth's FluidR3 GM piano, the synthesised
piano of stream_data.py), each heard in a room drawn from a seed training never uses (room,
distance, microphone, noise, level from -40 to 0 dBFS), written as 48 kHz WAV so the step sees the
microphone's conversion to 16 kHz. Scores the onsets: one counts when it comes 0-150 ms after an
unmatched true onset of the same key (its time is the end of the chunk that produced it); latency
is that delay. Room noise alone (fan, mains hum, quiet room, a mix; a minute each by default) gives
the false onsets per minute. Speed is the steps' time against the audio's length.

  stream_quality.py MODELS_DIR [--pieces 10] [--noise-minutes 4] [--json FILE]
  stream_quality.py --weights FILE [--core-weights FILE] ...   models built by make_models.py trained

Needs the build's tools (build/dev/bench/render_piano, stream_file) and the assembled Salamander
piano.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "resources", "models"))

import dataset  # noqa: E402
import stream_data as sd  # noqa: E402

FILE_RATE = 48000
NOISE_KINDS = ("fan", "hum", "quiet", "mixed")


def write_wav(path, audio):
    pcm = np.clip(np.round(sd.resample(audio, sd.RATE, FILE_RATE) * 32767), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(FILE_RATE)
        w.writeframes(pcm.tobytes())


def heldout(seed, piano, cache, salamander):
    """A held-out piece on `piano` in a held-out room: WAV path and its notes."""
    path = os.path.join(cache, f"{piano}-{seed}.wav")
    notes_path = os.path.join(cache, f"{piano}-{seed}.npy")
    if not os.path.exists(notes_path):
        piece = sd.make_piece(seed)
        dry = sd.render_dry(piece, piano, np.random.default_rng([seed, sd.PIANOS.index(piano), 7]), salamander)
        write_wav(path, sd.in_room(dry, np.random.default_rng([seed, sd.PIANOS.index(piano), 555])))
        np.save(notes_path, sd.note_rows(piece))
    return path, np.load(notes_path)


def noise_recording(index, kind, cache):
    path = os.path.join(cache, f"noise-{kind}-{index}.wav")
    if not os.path.exists(path):
        silence = np.zeros(60 * sd.RATE, np.float32)
        write_wav(path, sd.in_room(silence, np.random.default_rng([index, 556]), noise_only=True, noise_kind=kind))
    return path


def run_stream(tool, models_dir, path):
    out = subprocess.run([tool, models_dir, path], capture_output=True, text=True, check=True)
    events = [json.loads(line) for line in out.stdout.splitlines() if line.strip()]
    onsets = [(e["t_ms"] / 1000.0, e["pitch"]) for e in events if e["kind"] == "onset"]
    took, seconds = float(out.stderr.split()[1]), float(out.stderr.split()[3])
    return onsets, took, seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("models_dir", nargs="?")
    parser.add_argument("--weights", help="build the streaming model from these trained weights instead")
    parser.add_argument("--core-weights", default=os.path.join(ROOT, "resources", "models", "transcription.safetensors"))
    parser.add_argument("--pieces", type=int, default=10)
    parser.add_argument("--first-seed", type=int, default=1)
    parser.add_argument("--noise-minutes", type=int, default=4)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "dev"))
    parser.add_argument("--audio-cache", default=os.path.join(tempfile.gettempdir(), "vorneth-stream-heldout"))
    parser.add_argument("--json", help="write the figures here")
    args = parser.parse_args()
    tool = os.path.join(args.build, "bench", "stream_file")
    salamander = dataset.Salamander(os.path.join(args.build, "bench", "render_piano"),
                                    os.path.join(args.build, "app", "resources", "soundfonts", "salamander"))
    os.makedirs(args.audio_cache, exist_ok=True)
    if args.weights:
        built = tempfile.TemporaryDirectory()
        subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "resources", "models", "make_models.py"), "trained",
                        built.name, "--weights", args.core_weights, "--stream-weights", args.weights], check=True)
        args.models_dir = built.name
    rows, took_all, audio_all = [], 0.0, 0.0
    for piano in sd.PIANOS:
        for seed in range(args.first_seed, args.first_seed + args.pieces):
            path, notes = heldout(seed, piano, args.audio_cache, salamander)
            onsets, took, seconds = run_stream(tool, args.models_dir, path)
            took_all, audio_all = took_all + took, audio_all + seconds
            matched, found, true, latencies = sd.score_onsets(onsets, notes)
            rows.append({"piano": piano, "seed": seed, "matched": matched, "onsets": found, "notes": true,
                         "latencies": latencies})
            print(f"{piano} {seed}: notes {true} onsets {found} matched {matched}", flush=True)
    summary = {}
    for piano in sd.PIANOS + ("all",):
        picked = [r for r in rows if piano in ("all", r["piano"])]
        matched = sum(r["matched"] for r in picked)
        found = sum(r["onsets"] for r in picked)
        true = sum(r["notes"] for r in picked)
        latencies = [x for r in picked for x in r["latencies"]]
        summary[piano] = {"onset_f1": 2 * matched / max(found + true, 1), "precision": matched / max(found, 1),
                          "recall": matched / max(true, 1),
                          "median_latency_ms": float(np.median(latencies)) * 1000 if latencies else float("nan")}
        print(piano, " ".join(f"{k} {v:.3f}" for k, v in summary[piano].items()))
    false_onsets, minutes = 0, 0.0
    for index in range(args.noise_minutes):
        kind = NOISE_KINDS[index % len(NOISE_KINDS)]
        onsets, took, seconds = run_stream(tool, args.models_dir, noise_recording(index, kind, args.audio_cache))
        took_all, audio_all = took_all + took, audio_all + seconds
        false_onsets += len(onsets)
        minutes += seconds / 60
        print(f"noise {kind}: {len(onsets)} onsets in {seconds:.0f} s", flush=True)
    summary["false_onsets_per_minute"] = false_onsets / max(minutes, 1e-9)
    summary["realtime_x"] = audio_all / took_all
    print(f"false onsets {summary['false_onsets_per_minute']:.2f} per minute of room noise; "
          f"streaming step {summary['realtime_x']:.0f}x real time")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"summary": summary, "pieces": rows}, f, indent=1)


if __name__ == "__main__":
    main()

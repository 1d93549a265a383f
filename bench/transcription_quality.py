#!/usr/bin/python3
"""Transcription quality on held-out piano pieces, through the program's own engine.

Renders pieces from seeds the training never uses (below 100000) through the chosen pianos (the
program's sampled Salamander piano and fluidsynth's FluidR3 GM piano), runs each through the
offline transcription (bench/transcribe_file: front end, core model, interval decoding, heads,
stitching) and scores the notes the import keeps against the pieces' own notes by mir_eval's
rules: onset within 50 ms and the same key; for onset-and-offset, also the offset within 20 % of
the note's length or 50 ms, whichever is larger; the matching is a maximum bipartite matching.
Velocity error is the mean absolute difference over onset-matched notes.

Two kinds of pieces: "classic" (pieces.make_piece, through each piano with the training's random
augmentation) and "real" (pieces.make_real_piece: pedal, block and rolled chords, soft inner
voices, trills, repeated notes, rubato), each recorded "clean" (the dry rendering) and in a
reverberant "room" (a synthetic room of 0.8-1.8 s). Besides the means per recording, the figures
pooled over all notes, and the share of notes found per kind of note: chords (three or more keys
struck within 30 ms), soft (velocity below 40), low register (C2-B3), pedal-held (sounding past
the key's release) and repeated (the key struck again within 0.5 s).

  transcription_quality.py MODELS_DIR [--pieces 10] [--kind classic|real] [--pianos P,Q]
                           [--conditions clean,room] [--audio-cache DIR] [--basic-pitch N]
  transcription_quality.py --weights FILE ...   the models built from trained weights (make_models.py trained)

basic-pitch (--basic-pitch N, the first N pieces of each piano) needs `npm ci` in bench/basic_pitch.

Needs the build's tools (build/dev/bench/render_piano, transcribe_file) and the assembled
Salamander piano; prints one line per rendering and the means per piano and overall.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "resources", "models"))

import dataset  # noqa: E402
import pieces  # noqa: E402
import rooms  # noqa: E402

ONSET_TOLERANCE = 0.05
OFFSET_RATIO = 0.2
OFFSET_MIN = 0.05
KINDS = ("chord", "soft", "low", "pedal_held", "repeated")


def max_matching(edges, n_ref):
    """Size of a maximum matching; edges[i] lists the estimates reference i may pair with."""
    owner = {}

    def augment(i, seen):
        for j in edges[i]:
            if j in seen:
                continue
            seen.add(j)
            if j not in owner or augment(owner[j], seen):
                owner[j] = i
                return True
        return False

    sys.setrecursionlimit(max(10000, 4 * n_ref))
    for i in range(n_ref):
        augment(i, set())
    return {i: j for j, i in owner.items()}


def match(ref, est, with_offsets):
    """ref, est: arrays of rows (onset, offset, pitch, velocity). Returns {ref index: est index}."""
    edges = []
    for on, off, pitch, _ in ref:
        ok = (est[:, 2] == pitch) & (np.round(np.abs(est[:, 0] - on), 4) <= ONSET_TOLERANCE)
        if with_offsets:
            tol = max(OFFSET_MIN, OFFSET_RATIO * (off - on))
            ok &= np.round(np.abs(est[:, 1] - off), 4) <= tol
        edges.append(list(np.nonzero(ok)[0]))
    return max_matching(edges, len(ref))


def f1(matches, n_ref, n_est):
    if n_ref == 0 or n_est == 0 or matches == 0:
        return 0.0
    p, r = matches / n_est, matches / n_ref
    return 2 * p * r / (p + r)


def note_kinds(ref):
    """For each reference note (onset, sounding end, pitch, velocity, key release), the kinds it
    belongs to, as a boolean column per name in KINDS."""
    on, pitch = ref[:, 0], ref[:, 2]
    together = (np.abs(on[:, None] - on[None, :]) <= 0.03).sum(axis=1)
    same_key = (pitch[:, None] == pitch[None, :]) & (on[None, :] < on[:, None]) & (on[:, None] - on[None, :] <= 0.5)
    return {"chord": together >= 3, "soft": ref[:, 3] < 40, "low": (pitch >= 36) & (pitch <= 59),
            "pedal_held": ref[:, 1] > ref[:, 4] + 0.05, "repeated": same_key.any(axis=1)}


def scores(ref, est):
    """ref rows (onset, sounding end, pitch, velocity[, key release]); est rows (onset, offset,
    pitch, velocity). Per-recording F1s plus the counts that pool across recordings and kinds."""
    est = est.reshape(-1, 4)
    onset = match(ref[:, :4], est, with_offsets=False)
    both = match(ref[:, :4], est, with_offsets=True)
    vel = [abs(ref[i, 3] - est[j, 3]) for i, j in onset.items()]
    row = {"onset_f1": f1(len(onset), len(ref), len(est)), "onset_offset_f1": f1(len(both), len(ref), len(est)),
           "velocity_error": float(np.mean(vel)) if vel else float("nan"), "notes": len(ref), "events": len(est),
           "onset_matches": len(onset), "both_matches": len(both)}
    if ref.shape[1] > 4:
        found = np.zeros(len(ref), bool)
        found[list(onset)] = True
        found_both = np.zeros(len(ref), bool)
        found_both[list(both)] = True
        for kind, mask in note_kinds(ref).items():
            row[f"{kind}_notes"] = int(mask.sum())
            row[f"{kind}_found"] = int((mask & found).sum())
            row[f"{kind}_found_both"] = int((mask & found_both).sum())
    return row


def heldout(seed, piano, cache, salamander, kind="classic", condition="clean"):
    """Audio path, reference notes (onset, sounding end, pitch, velocity, key release) and length
    of held-out piece `seed` through `piano`."""
    name = f"{piano}-{seed}" if kind == "classic" else f"{kind}-{condition}-{piano}-{seed}"
    audio_path = os.path.join(cache, f"{name}.f32")
    ref_path = os.path.join(cache, f"{name}.json")
    if not os.path.exists(ref_path) or not os.path.exists(audio_path):
        rng = np.random.default_rng([seed, dataset.PIANOS.index(piano), 7])
        if kind == "classic":
            piece = pieces.make_piece(seed)
            audio, scale = dataset.augment(dataset.render(piece, piano, rng, salamander), rng)
        else:
            piece, scale = pieces.make_real_piece(seed), 1.0
            audio = salamander(piece) if piano == "salamander" else dataset.render_fluid(piece, rng, reverb=False)
            if condition == "room":
                room = np.random.default_rng([seed, 11])
                audio = rooms.convolve(audio, rooms.room_response(room, float(room.uniform(0.8, 1.8))))
            audio = audio / (np.max(np.abs(audio)) + 1e-9) * 0.7
        audio.T.astype("<f4").tofile(audio_path)
        ref = [[n.onset * scale, n.sounding * scale, n.pitch, n.velocity, n.offset * scale] for n in piece.notes]
        with open(ref_path, "w") as f:
            json.dump({"notes": ref, "seconds": audio.shape[1] / dataset.RATE}, f)
    with open(ref_path) as f:
        info = json.load(f)
    notes = np.array(info["notes"], dtype=np.float64)
    return audio_path, notes.reshape(len(notes), -1), info["seconds"]


def run_engine(tools, models_dir, audio_path):
    out = subprocess.run([tools["transcribe_file"], models_dir, audio_path, "2"], capture_output=True, text=True,
                         check=True)
    rows = [list(map(float, line.split())) for line in out.stdout.splitlines() if line.strip()]
    est = np.array([r for r in rows if r[2] >= 21], dtype=np.float64).reshape(-1, 4)
    took = float(out.stderr.split()[1])
    return est, took


def run_basic_pitch(audio_path, basic_pitch_dir):
    """Notes from @spotify/basic-pitch (bench/basic_pitch) on the same audio, mixed to mono at 22050 Hz;
    kept beside the cached audio, since the peer's answer for a recording never changes."""
    kept = audio_path + ".basic-pitch.json"
    if os.path.exists(kept):
        with open(kept) as f:
            return np.array(json.load(f), dtype=np.float64).reshape(-1, 4)
    with tempfile.TemporaryDirectory() as tmp:
        mono = os.path.join(tmp, "in.f32")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "f32le", "-ar", "44100", "-ac", "2", "-i", audio_path,
                        "-ac", "1", "-ar", "22050", "-f", "f32le", mono], check=True)
        out = subprocess.run(["node", os.path.join(basic_pitch_dir, "notes.mjs"), mono], capture_output=True,
                             text=True, check=True)
    rows = [list(map(float, line.split())) for line in out.stdout.splitlines() if line.strip()]
    with open(kept + ".tmp", "w") as f:
        json.dump(rows, f)
    os.replace(kept + ".tmp", kept)
    return np.array(rows, dtype=np.float64).reshape(-1, 4)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("models_dir", nargs="?")
    parser.add_argument("--weights", help="build the models from these trained weights instead")
    parser.add_argument("--pieces", type=int, default=10)
    parser.add_argument("--first-seed", type=int, default=1,
                        help="held-out pieces start at 1; validation pieces for tuning at 900000")
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "dev"))
    parser.add_argument("--audio-cache", default=os.path.join(tempfile.gettempdir(), "vorneth-heldout"))
    parser.add_argument("--basic-pitch", type=int, default=0, help="also score basic-pitch on the first N pieces")
    parser.add_argument("--basic-pitch-dir", default=os.path.join(ROOT, "bench", "basic_pitch"),
                        help="where `npm ci` installed the peer")
    parser.add_argument("--kind", choices=("classic", "real"), default="classic")
    parser.add_argument("--pianos", type=lambda v: tuple(v.split(",")), default=dataset.PIANOS,
                        help="the pianos to record through, comma-separated")
    parser.add_argument("--conditions", type=lambda v: tuple(v.split(",")), default=("clean",),
                        help="for --kind real: clean, room or both")
    parser.add_argument("--json", help="write the figures here")
    args = parser.parse_args()
    for piano in args.pianos:
        if piano not in dataset.PIANOS:
            parser.error(f"unknown piano {piano}")
    conditions = args.conditions if args.kind == "real" else ("",)
    tools = {"render_piano": os.path.join(args.build, "bench", "render_piano"),
             "transcribe_file": os.path.join(args.build, "bench", "transcribe_file")}
    salamander = dataset.Salamander(tools["render_piano"],
                                    os.path.join(args.build, "app", "resources", "soundfonts", "salamander"))
    os.makedirs(args.audio_cache, exist_ok=True)
    if args.weights:
        built = tempfile.TemporaryDirectory()
        subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "resources", "models", "make_models.py"), "trained",
                        built.name, "--weights", args.weights], check=True)
        args.models_dir = built.name
    results, took_all, audio_all = [], 0.0, 0.0
    for piano in args.pianos:
        for condition in conditions:
            for seed in range(args.first_seed, args.first_seed + args.pieces):
                audio_path, ref, seconds = heldout(seed, piano, args.audio_cache, salamander, args.kind, condition)
                est, took = run_engine(tools, args.models_dir, audio_path)
                row = {"piano": piano, "condition": condition, "seed": seed, **scores(ref, est)}
                took_all += took
                audio_all += seconds
                if seed < args.first_seed + args.basic_pitch:
                    bp = scores(ref, run_basic_pitch(audio_path, args.basic_pitch_dir))
                    row.update({f"basic_pitch_{k}": v for k, v in bp.items()})
                results.append(row)
                print(" ".join(f"{k} {v:.3f}" if isinstance(v, float) else f"{k} {v}" for k, v in row.items()
                               if not k.endswith(("_notes", "_found", "_found_both"))), flush=True)
    summary = {}
    cells = [(p, c) for p in args.pianos for c in conditions] + [("all", "")]
    for piano, condition in cells:
        rows = [r for r in results if piano in ("all", r["piano"]) and condition in ("", r["condition"])]
        name = f"{piano} {condition}".strip()
        summary[name] = summarise(rows)
        print(name, " ".join(f"{k} {v:.3f}" for k, v in summary[name].items()))
    summary["realtime_x"] = audio_all / took_all
    print(f"transcription speed {summary['realtime_x']:.1f}x real time")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"summary": summary, "pieces": results}, f, indent=1)


def summarise(rows):
    """Means per recording, figures pooled over every note, and per kind of note the share found
    (onset) and found with its offset, for the engine and, where it ran, basic-pitch."""
    out = {}
    for who in ("", "basic_pitch_"):
        mine = [r for r in rows if f"{who}onset_f1" in r]
        if not mine:
            continue
        for k in ("onset_f1", "onset_offset_f1", "velocity_error"):
            out[who + k] = float(np.nanmean([r[who + k] for r in mine]))
        notes, events = sum(r[who + "notes"] for r in mine), sum(r[who + "events"] for r in mine)
        on, both = sum(r[who + "onset_matches"] for r in mine), sum(r[who + "both_matches"] for r in mine)
        out[who + "pooled_onset_f1"] = f1(on, notes, events)
        out[who + "pooled_onset_offset_f1"] = f1(both, notes, events)
        out[who + "recall"] = on / max(notes, 1)
        out[who + "precision"] = on / max(events, 1)
        for kind in KINDS:
            count = sum(r.get(f"{who}{kind}_notes", 0) for r in mine)
            if count:
                out[f"{who}{kind}_found"] = sum(r[f"{who}{kind}_found"] for r in mine) / count
                out[f"{who}{kind}_found_both"] = sum(r[f"{who}{kind}_found_both"] for r in mine) / count
    return out


if __name__ == "__main__":
    main()

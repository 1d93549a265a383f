#!/usr/bin/python3
"""Hands and fingers on held-out two-hand pieces, through the program's own hand assignment.

Pieces from seeds the training never uses (below 100000, resources/models/hand_pieces.py), each
clean and as a transcription-like variant (onsets jittered, notes dropped and added), go through
bench/assign_hands (the hand model, the split of each chord at one pitch, the fingering). Scores:

- hand accuracy per note, overall and on the textures where the hands overlap or cross (a tune in
  the left hand, hands meeting around middle C, crossings, one hand running over the keyboard,
  both hands running), beside a split at middle C (every key below C4 to the left hand);
- fingers: agreement with the fingers the piece fixes (scales, arpeggios, five-finger positions,
  chords, Alberti figures), over notes given the right hand;
- playability, per 1000 notes, each rule a count of breaches:
  crossing: within 500 ms and an octave, a step outward (up in the right hand, down in the left)
    onto a lower-numbered finger lands on the thumb, and a step inward onto a higher-numbered
    finger starts from the thumb; anything else crosses fingers without the thumb;
  chord: notes of one hand within 30 ms take fingers in pitch order outward from the thumb and
    within the widest span of that pair of fingers;
  needless crossing: a run of at most five notes in one direction that fits under five fingers
    (at most 7 semitones) is played without any crossing;
  same finger: one finger does not strike two different keys within 150 ms;
- locality: one note added far from everything (3 s before the song, and an octave or more away
  in the middle of the song between two notes) with the hands kept, as after an edit: the notes
  whose finger changes more than 16 notes of their hand away from the added note.

  hand_quality.py [--model FILE | --weights FILE] [--pieces 100] [--tool build/dev/bench/assign_hands]

Without --model or --weights, the build's installed hands.onnx. Prints the figures per variant.
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile
from collections import defaultdict

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "resources", "models"))

import hand_data  # noqa: E402
import hand_pieces  # noqa: E402

# Widest and narrowest interval from the lower- to the higher-numbered finger of a pair.
PRACTICAL = {(1, 2): (-5, 10), (1, 3): (-4, 12), (1, 4): (-3, 14), (1, 5): (-1, 15), (2, 3): (1, 5),
             (2, 4): (1, 7), (2, 5): (2, 10), (3, 4): (1, 4), (3, 5): (1, 7), (4, 5): (1, 4)}
LOCAL_NOTES = 16


def assign(tool, model, notes, hands=None):
    """(left, finger) per note from the program; `hands` keeps the given hands (fingers only)."""
    lines = []
    for i, n in enumerate(notes):
        fields = [n[0], n[1], n[2]] + ([int(hands[i])] if hands is not None else [])
        lines.append(" ".join(map(str, fields)))
    out = subprocess.run([tool, model], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True)
    rows = [tuple(map(int, line.split())) for line in out.stdout.splitlines()]
    return np.array([r[0] for r in rows], bool), np.array([r[1] for r in rows], int)


def outward(hand, a_pitch, b_pitch):
    """The step from a to b measured from the thumb side outward (down in the left hand)."""
    return (a_pitch - b_pitch) if hand else (b_pitch - a_pitch)


def playability(notes, left, fingers):
    breaches = defaultdict(int)
    for hand in (True, False):
        idx = [i for i in range(len(notes)) if left[i] == hand]
        run = idx[:1]  # the current run of melodic steps in one direction
        for a, b in zip(idx, idx[1:]):
            dt = notes[b][0] - notes[a][0]
            d = outward(hand, notes[a][2], notes[b][2])
            fa, fb = fingers[a], fingers[b]
            if dt <= 30:
                lo, hi = min(fa, fb), max(fa, fb)
                span = d if fa < fb else -d
                if fa == fb or (d > 0) != (fb > fa) or not PRACTICAL[(lo, hi)][0] <= span <= PRACTICAL[(lo, hi)][1]:
                    breaches["chord"] += 1
            else:
                if dt <= 500 and 0 < abs(d) < 12 and ((d > 0 and fb < fa and fb != 1) or (d < 0 and fb > fa and fa != 1)):
                    breaches["crossing"] += 1
                if dt <= 150 and fa == fb and d != 0:
                    breaches["same finger"] += 1
            melodic = 30 < dt <= 500 and d != 0
            same_way = len(run) < 2 or (outward(hand, notes[run[-2]][2], notes[run[-1]][2]) > 0) == (d > 0)
            if melodic and run and run[-1] == a and same_way:
                run.append(b)
                continue
            breaches["needless crossing"] += needless_crossings(notes, hand, fingers, run)
            run = [a, b] if melodic else [b]
        breaches["needless crossing"] += needless_crossings(notes, hand, fingers, run)
    return breaches


def needless_crossings(notes, hand, fingers, run):
    if len(run) < 3 or len(run) > 5:
        return 0
    pitches = [notes[i][2] for i in run]
    if max(pitches) - min(pitches) > 7:
        return 0
    crossings = 0
    for a, b in zip(run, run[1:]):
        d = outward(hand, notes[a][2], notes[b][2])
        if (d > 0 and fingers[b] < fingers[a]) or (d < 0 and fingers[b] > fingers[a]):
            crossings += 1
    return 1 if crossings else 0


def with_added_note(notes, left, where, rng):
    """The notes with one added note; returns (notes, hands, index of the added note)."""
    if where == "start":
        new = (notes[0][0] - 3000, 300, 96, False, 0)
    else:
        i = rng.randrange(len(notes) // 3, 2 * len(notes) // 3)
        gap_time = (notes[i][0] + notes[i + 1][0]) // 2 if notes[i + 1][0] - notes[i][0] > 60 else notes[i][0] + 31
        pitch = min(108, max(n[2] for n in notes[max(0, i - 8):i + 8]) + 12)
        new = (gap_time, 200, pitch, False, 0)
    merged = sorted(notes + [new], key=lambda n: (n[0], n[2]))
    index = merged.index(new)
    hands = list(left)
    hands.insert(index, False)
    return merged, np.array(hands, bool), index


def far_changes(notes_before, fingers_before, notes_after, fingers_after, hands_after, added):
    """Notes more than LOCAL_NOTES notes of their hand from the added note whose finger changed."""
    changed = 0
    for hand in (True, False):
        idx_after = [i for i in range(len(notes_after)) if hands_after[i] == hand and i != added]
        position = sum(1 for i in idx_after if i < added)
        for k, i in enumerate(idx_after):
            j = i if i < added else i - 1
            if abs(k - position) > LOCAL_NOTES and fingers_after[i] != fingers_before[j]:
                changed += 1
    return changed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--model")
    parser.add_argument("--weights")
    parser.add_argument("--pieces", type=int, default=100)
    parser.add_argument("--tool", default=os.path.join(ROOT, "build", "dev", "bench", "assign_hands"))
    args = parser.parse_args()
    model = args.model or os.path.join(ROOT, "build", "dev", "app", "resources", "models", "hands.onnx")
    tmp = tempfile.TemporaryDirectory()
    if args.weights:
        import make_models
        model = os.path.join(tmp.name, "hands.onnx")
        make_models.save(make_models.hands_model(args.weights), model)

    for variant in ("clean", "noisy"):
        hits = defaultdict(int)
        base = defaultdict(int)
        total = defaultdict(int)
        finger_hits = finger_total = notes_total = 0
        breaches = defaultdict(int)
        far = far_total = 0
        for seed in range(1, args.pieces + 1):
            notes, names = hand_pieces.piece(seed)
            if variant == "noisy":
                notes, names = hand_pieces.noisy(notes, names, random.Random(seed))
            left, fingers = assign(args.tool, model, notes)
            truth = np.array([n[3] for n in notes])
            mid = hand_data.middle_c_split([n[2] for n in notes])
            for i, n in enumerate(notes):
                if n[4] < 0:
                    continue
                for group in ("all", "overlapping" if names[i] in hand_pieces.OVERLAPPING else "apart", names[i]):
                    total[group] += 1
                    hits[group] += left[i] == truth[i]
                    base[group] += mid[i] == truth[i]
                if n[4] > 0 and left[i] == truth[i]:
                    finger_total += 1
                    finger_hits += fingers[i] == n[4]
            notes_total += len(notes)
            for rule, count in playability(notes, left, fingers).items():
                breaches[rule] += count
            if variant == "clean":
                rng = random.Random(seed)
                for where in ("start", "middle"):
                    after, hands_after, added = with_added_note(notes, left, where, rng)
                    _, fingers_after = assign(args.tool, model, after, hands_after)
                    far += far_changes(notes, fingers, after, fingers_after, hands_after, added)
                    far_total += len(notes)
        print(f"== {variant}: {args.pieces} pieces, {notes_total} notes")
        for group in ["all", "overlapping", "apart"] + sorted(k for k in total if k not in ("all", "overlapping", "apart")):
            print(f"  hands {group:24s} {hits[group] / total[group]:.3f}  (middle C {base[group] / total[group]:.3f}, "
                  f"{total[group]} notes)")
        print(f"  fingers as the piece fixes them {finger_hits / max(1, finger_total):.3f} ({finger_total} notes)")
        for rule in ("crossing", "chord", "needless crossing", "same finger"):
            print(f"  breaches per 1000 notes, {rule:18s} {1000.0 * breaches[rule] / notes_total:.2f}")
        if far_total:
            print(f"  fingers changed far from an added note: {far} of {far_total} notes")


if __name__ == "__main__":
    main()

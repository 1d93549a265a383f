"""What the hand model reads and what it is scored against.

- `window_inputs`: the model's "pitch" and "feat" inputs for one window of notes, computed as the
  program computes them (chords are notes within 30 ms of the chord's first note).
- `split_hands`: the program's split of each chord at one pitch from the model's logits, and
  `middle_c_split`, the baseline that puts every note below middle C in the left hand.
"""
import math

import numpy as np

CHORD_MS = 30
FEATURES = 11
WINDOW = 256
STEP = 128
LOWEST_KEY = 21


def chord_spans(times):
    spans, start = [], 0
    for i in range(1, len(times)):
        if times[i] - times[start] > CHORD_MS:
            spans.append((start, i))
            start = i
    if len(times):
        spans.append((start, len(times)))
    return spans


def window_inputs(times, durations, pitches):
    """pitch [X] int64 and feat [X, 11] float32 of one window (arrays in note order)."""
    times = np.asarray(times, np.float64)
    durations = np.asarray(durations, np.float64)
    pitches = np.asarray(pitches, np.int64)
    n = len(times)
    feat = np.zeros((n, FEATURES), np.float64)
    prev = np.concatenate([times[:1], times[:-1]])
    nxt = np.concatenate([times[1:], times[-1:]])
    feat[:, 0] = (times - times[0]) / 1000.0
    feat[:, 1] = np.log1p(np.maximum(times - prev, 0.0)) / 6.0
    feat[:, 2] = np.log1p(np.maximum(nxt - times, 0.0)) / 6.0
    feat[:, 3] = np.log1p(durations) * 0.125
    feat[:, 4] = (times - prev <= CHORD_MS).astype(np.float64)
    feat[:, 5] = (nxt - times <= CHORD_MS).astype(np.float64)
    plist = pitches.tolist()
    chord = np.zeros((n, 5), np.float64)
    for start, end in chord_spans(times.tolist()):
        members = sorted(plist[start:end])
        lo, hi, c = members[0], members[-1], end - start
        for j in range(start, end):
            p = plist[j]
            r = members.index(p)  # first occurrence, repeats included
            chord[j] = (math.log(c) / 3.0, (hi - lo) / 24.0, r / (c - 1.0) if c > 1 else 0.5,
                        (p - lo) / 24.0, (hi - p) / 24.0)
    feat[:, 6:] = chord
    return pitches - LOWEST_KEY, feat.astype(np.float32)


def windows(n):
    """The program's windows over n notes: 256 notes, advancing by 128, the last reaching the end."""
    out, start = [], 0
    while True:
        out.append((start, min(start + WINDOW, n)))
        if start + WINDOW >= n:
            return out
        start += STEP


def log_sum_exp(x, axis=-1):
    top = x.max(axis=axis, keepdims=True)
    return (top + np.log(np.exp(x - top).sum(axis=axis, keepdims=True))).squeeze(axis)


def hand_scores(logits):
    logits = np.asarray(logits, np.float32)
    return log_sum_exp(logits[:, :5]) - log_sum_exp(logits[:, 5:])


def split_hands(times, pitches, logits):
    """left per note: each chord's lowest k notes, k with the greatest sum of left-hand scores."""
    scores = hand_scores(logits)
    left = np.zeros(len(times), bool)
    for start, end in chord_spans(times):
        order = sorted(range(start, end), key=lambda i: pitches[i])
        sums = np.cumsum([np.float32(scores[i]) for i in order], dtype=np.float32)
        best, best_k = np.float32(0.0), 0
        for k, s in enumerate(sums):
            if s > best:
                best, best_k = s, k + 1
        for k, i in enumerate(order):
            left[i] = k < best_k
    return left


def middle_c_split(pitches):
    return np.asarray(pitches) < 60

#!/usr/bin/python3
"""Independent numpy computation of the engine's log-mel features, for the front-end test.

usage: frontend_reference.py SIGNAL CHANNELS SAMPLES AUX OUT START...
SIGNAL holds CHANNELS x SAMPLES little-endian f32 values (channel after channel); AUX is the
auxiliary safetensors file (windows, mel_fbank); OUT receives, per start, 691 x 229 x 6 f32
features (frame, band, analysis window).
"""
import json
import struct
import sys

import numpy as np

WINDOW, CONTEXT, FRAMES, HOP, LENGTH = 705600, 352800, 691, 1024, 4096


def read_aux(path):
    with open(path, "rb") as f:
        blob = f.read()
    (length,) = struct.unpack("<Q", blob[:8])
    header = json.loads(blob[8:8 + length])
    data = blob[8 + length:]

    def tensor(name):
        begin, end = header[name]["data_offsets"]
        return np.frombuffer(data[begin:end], dtype="<f4").astype(np.float64)

    return tensor("windows").reshape(6, LENGTH), tensor("mel_fbank").reshape(2049, 229)


def features(signal, start, windows, fbank):
    channels, n = signal.shape
    x = np.zeros((channels, WINDOW))
    origin = start - CONTEXT
    lo, hi = max(0, -origin), min(WINDOW, n - origin)
    if hi > lo:
        x[:, lo:hi] = signal[:, origin + lo:origin + hi]
    positions = np.arange(FRAMES)[:, None] * HOP - 2048 + np.arange(LENGTH)[None, :]
    inside = (positions >= 0) & (positions < WINDOW)
    v = np.where(inside[None], x[:, np.clip(positions, 0, WINDOW - 1)], 0.0)   # channels x frames x 4096
    count = v.size
    s1, s2 = v.sum(), (v * v).sum()
    mean = s1 / count
    variance = max((s2 - s1 * (s1 / count)) / (count - 1), 0.0)
    std = np.sqrt(variance) + 1e-8
    mean32, inv_std32 = np.float32(mean), np.float32(1.0 / std)
    normalised = (v - float(mean32)) * float(inv_std32)
    out = np.zeros((FRAMES, 229, 6))
    for a in range(6):
        spectrum = np.fft.rfft(normalised * windows[a][None, None, :], axis=-1)
        power = (np.abs(spectrum) ** 2 / LENGTH).mean(axis=0)                        # frames x 2049
        mel = power @ fbank                                                          # frames x 229
        out[:, :, a] = (np.log(mel + 1e-5) + 11.512925) / 11.512925
    return out.astype(np.float32)


def main():
    signal_path, channels, samples, aux_path, out_path = sys.argv[1:6]
    starts = [int(s) for s in sys.argv[6:]]
    signal = np.fromfile(signal_path, dtype="<f4").astype(np.float64).reshape(int(channels), int(samples))
    windows, fbank = read_aux(aux_path)
    with open(out_path, "wb") as f:
        for start in starts:
            f.write(features(signal, start, windows, fbank).tobytes())


if __name__ == "__main__":
    main()

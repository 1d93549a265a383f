"""Audio, features and labels for the transcription model.

A piece (pieces.py) is rendered through one of two pianos: the program's sampled piano (Salamander
velocity layers, through bench/render_piano) or fluidsynth with the FluidR3 GM piano. The audio is
then augmented (gain, EQ, reverb, noise, small detuning) and cut into the engine's 16-second
windows; each window gets the engine's features and, from the notes themselves, its intervals per
track.
"""
import os
import subprocess
import tempfile

import numpy as np

import pieces
import rooms
import synth

RATE = 44100
HOP = 1024
FRAMES = 691
FFT = 4096
WINDOW = 705600
CONTEXT = 352800
SEGMENT_HOP = 353280
BANDS = 229
TRACKS = 90
FLUID_SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
PIANOS = ("salamander", "fluidr3")


# ----- rendering --------------------------------------------------------------------------------

class Salamander:
    """The program's sampled piano through bench/render_piano, which loads the samples once."""

    def __init__(self, render_piano, soundfont_dir):
        self.proc = subprocess.Popen([render_piano, soundfont_dir], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)

    def __call__(self, piece, release=1.0):
        return self.rows([(n.onset, n.sounding - n.onset, n.pitch, n.velocity) for n in piece.notes], release)

    def rows(self, notes, release=1.0):
        """notes: rows (onset, seconds, pitch, velocity); release scales the release time."""
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "out.f32")
            lines = [f"release {release:.4f}\n", f"render {out} {len(notes)}\n"]
            lines += [f"{on:.6f} {dur:.6f} {int(p)} {int(v)}\n" for on, dur, p, v in notes]
            self.proc.stdin.write("".join(lines))
            self.proc.stdin.flush()
            if self.proc.stdout.readline().strip() != "done":
                raise RuntimeError("render_piano failed")
            return np.fromfile(out, dtype="<f4").reshape(-1, 2).T.copy()


def render_fluid(piece, rng, reverb=None):
    with tempfile.TemporaryDirectory() as tmp:
        mid, out = os.path.join(tmp, "in.mid"), os.path.join(tmp, "out.f32")
        pieces.write_midi(piece, mid)
        if reverb is None:
            reverb = rng.random() < 0.5
        reverb = "1" if reverb else "0"
        subprocess.run(["fluidsynth", "-n", "-i", "-q", "-R", reverb, "-C", "0", "-g", "0.6", "-r", str(RATE),
                        "-T", "raw", "-O", "float", "-F", out, FLUID_SOUNDFONT, mid],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return np.fromfile(out, dtype="<f4").reshape(-1, 2).T.copy()


def render(piece, piano, rng, salamander):
    return salamander(piece) if piano == "salamander" else render_fluid(piece, rng)


# ----- pianos derived from the two sampled ones, and synthesised ones --------------------------

SOURCES = ("salamander", "fluidr3", "synth")
# rough loudness of each source for the same notes, so that register mixes stay balanced
SOURCE_LEVEL = {"salamander": 0.08, "fluidr3": 0.023, "synth": 0.045}


def render_group(notes, pedals, source, ratio, release, rng, salamander, synth_piano):
    """Notes (onset, offset, sounding, pitch, velocity) through one source, played `ratio` higher
    in pitch: rendered with times stretched by the ratio, then read faster by it, so the times
    come back to the notes' own."""
    scaled = [(on * ratio, off * ratio, end * ratio, p, v) for on, off, end, p, v in notes]
    if source == "salamander":
        audio = salamander.rows([(on, end - on, p, v) for on, _, end, p, v in scaled], release)
    elif source == "synth":
        audio = synth_piano.render([(on, end - on, p, v) for on, _, end, p, v in scaled], release)
    else:
        part = pieces.Piece(notes=[pieces.Note(on, off, p, v, end) for on, off, end, p, v in scaled],
                            pedals=[(a * ratio, b * ratio) for a, b in pedals])
        audio = render_fluid(part, rng, reverb=False)
    if ratio != 1.0 and audio.shape[1] > 1:
        positions = np.arange(0, audio.shape[1] - 1, ratio)
        audio = np.stack([np.interp(positions, np.arange(audio.shape[1]), ch) for ch in audio])
    return audio.astype(np.float32) / SOURCE_LEVEL[source]


def render_varied(piece, sources, rng, salamander):
    """The piece through a piano drawn from `sources` and changed: velocity layers remapped,
    release times changed, detuned and stretch-tuned by register, sometimes two sources split
    by register. The notes' times stay the labels."""
    first = str(rng.choice(sources))
    second = str(rng.choice(sources)) if len(sources) > 1 and rng.random() < 0.3 else first
    split, fade = rng.uniform(45, 75), rng.uniform(0, 8)
    synth_piano = synth.SynthPiano(rng) if "synth" in (first, second) else None
    gamma, shift = np.exp(rng.uniform(np.log(0.7), np.log(1.4))), rng.uniform(-8, 8)
    release = float(np.exp(rng.uniform(np.log(0.5), np.log(3.0))))
    detune = rng.uniform(-30, 30) if rng.random() < 0.6 else 0.0
    stretch = rng.uniform(-3, 8) if rng.random() < 0.5 else 0.0  # cents per octave from the middle
    bands = [21, 45, 65, 85, 109] if stretch else [21, 109]
    level = {first: 1.0, second: 10 ** (rng.uniform(-4, 4) / 20)}
    groups = {}
    for n in piece.notes:
        source = first if n.pitch + rng.uniform(-fade, fade) < split else second
        band = int(np.searchsorted(bands, n.pitch, side="right")) - 1
        v = int(np.clip(round(127 * (n.velocity / 127) ** gamma + shift), 1, 127))
        groups.setdefault((source, band), []).append((n.onset, n.offset, n.sounding, n.pitch, v))
    parts = []
    for (source, band), notes in groups.items():
        centre = (bands[band] + bands[band + 1]) / 2
        cents = detune + stretch * (centre - 66) / 12
        ratio = 2 ** (cents / 1200)
        audio = render_group(notes, piece.pedals, source, ratio, release, rng, salamander, synth_piano)
        parts.append(audio * level[source])
    length = max((p.shape[1] for p in parts), default=RATE)
    audio = np.zeros((2, length), np.float32)
    for p in parts:
        audio[:, :p.shape[1]] += p
    return audio


# ----- augmentation -----------------------------------------------------------------------------

def fft_size(n):
    return 1 << int(np.ceil(np.log2(n)))


def augment(audio, rng):
    """Returns (audio, time scale): detuning by resampling stretches time by the scale."""
    channels, n = audio.shape
    scale = 1.0
    if rng.random() < 0.5:
        cents = rng.uniform(-25, 25)
        ratio = 2.0 ** (cents / 1200.0)  # read faster: higher and shorter
        positions = np.arange(0, n - 1, ratio)
        audio = np.stack([np.interp(positions, np.arange(n), ch) for ch in audio]).astype(np.float32)
        scale = 1.0 / ratio
        n = audio.shape[1]
    size = fft_size(n + int(1.5 * RATE))  # room for the reverb's tail, cut off below
    spectrum = np.fft.rfft(audio, size, axis=1)
    freqs = np.fft.rfftfreq(size, 1.0 / RATE)
    # EQ: a smooth random curve over log frequency, +-9 dB
    knots = np.log2(np.array([20, 80, 250, 700, 2000, 5000, 12000, 22050.0]))
    gains_db = rng.normal(0, 4, size=knots.size).clip(-9, 9)
    curve = 10 ** (np.interp(np.log2(np.maximum(freqs, 20)), knots, gains_db) / 20)
    spectrum *= curve
    if rng.random() < 0.5:
        # reverb: exponentially decaying noise, a room of 0.2-1.5 s
        length = int(rng.uniform(0.2, 1.5) * RATE)
        t = np.arange(length) / RATE
        ir = rng.standard_normal(length) * np.exp(-6.9 * t / (length / RATE))
        ir = ir / np.sqrt(np.sum(ir ** 2)) * rng.uniform(0.1, 0.6)
        ir[0] = 1.0
        spectrum = spectrum * np.fft.rfft(ir, size)
    audio = np.fft.irfft(spectrum, size, axis=1)[:, :n]
    peak = np.max(np.abs(audio)) + 1e-9
    audio = audio / peak * 10 ** (rng.uniform(-30, -1) / 20)
    if rng.random() < 0.7:
        level = np.sqrt(np.mean(audio ** 2)) * 10 ** (-rng.uniform(15, 60) / 20)
        noise = rng.standard_normal(audio.shape)
        if rng.random() < 0.5:  # pinkish: integrated white noise, high-passed
            noise = np.cumsum(noise, axis=1)
            noise -= np.convolve(noise[0], np.ones(64) / 64, mode="same")[None, :]
            noise /= np.std(noise) + 1e-9
        audio = audio + level * noise
    if rng.random() < 0.3:
        audio = np.repeat(audio.mean(axis=0, keepdims=True), channels, axis=0)
    return audio.astype(np.float32), scale


# ----- the engine's front end -------------------------------------------------------------------

def segment_starts(n):
    count = -(-(n + WINDOW) // SEGMENT_HOP)
    return [k * SEGMENT_HOP for k in range(count)]


def window_features(audio, start, windows, fbank):
    """The engine's features of the window at segment start `start`: [691, 229, 6] float32."""
    channels, n = audio.shape
    x = np.zeros((channels, WINDOW + 2 * FFT), dtype=np.float32)
    lo, hi = start - CONTEXT, start - CONTEXT + WINDOW
    src_lo, src_hi = max(lo, 0), min(hi, n)
    if src_hi > src_lo:
        x[:, 2048 + src_lo - lo:2048 + src_hi - lo] = audio[:, src_lo:src_hi]
    idx = np.arange(FRAMES)[:, None] * HOP + np.arange(FFT)[None, :]
    frames = x[:, idx]  # [C, 691, 4096], zero beyond the window
    total = frames.size
    s1 = float(np.sum(frames, dtype=np.float64))
    s2 = float(np.sum(np.square(frames, dtype=np.float64)))
    mean = s1 / total
    var = max((s2 - s1 * (s1 / total)) / (total - 1), 0.0)
    inv = np.float32(1.0 / (np.sqrt(var) + 1e-8))
    frames = (frames - np.float32(mean)) * inv
    out = np.empty((FRAMES, BANDS, 6), dtype=np.float32)
    for a in range(6):
        spec = np.fft.rfft(frames * windows[a][None, None, :], axis=2)
        power = (spec.real ** 2 + spec.imag ** 2).astype(np.float32).mean(axis=0) / FFT
        mel = power @ fbank
        out[:, :, a] = (np.log(mel + 1e-5) + 11.512925) / 11.512925
    return out


# ----- labels -----------------------------------------------------------------------------------

def track_events(piece, scale):
    """(track, onset, end, velocity) in seconds of the augmented audio: keys end when their sound
    ends (pedal included); track 0 is the sustain pedal."""
    events = [(n.pitch - 19, n.onset * scale, n.sounding * scale, n.velocity) for n in piece.notes]
    events += [(0, a * scale, b * scale, 64) for a, b in piece.pedals]
    return events


def window_labels(events, start):
    """Intervals of one window: rows (track, b, e, onset shift, offset shift, velocity, real onset,
    real end), no two of a track overlapping (they may touch)."""
    origin = start / RATE - 8.0
    per_track = {}
    for track, on, off, vel in events:
        pb, pe = (on - origin) * RATE / HOP, (off - origin) * RATE / HOP
        if pe < 0 or pb > FRAMES - 1:
            continue
        b = int(np.floor(pb + 0.5))
        e = int(np.floor(pe + 0.5))
        real_on = b >= 0
        real_end = e <= FRAMES - 1
        b, e = max(b, 0), min(e, FRAMES - 1)
        e = max(e, b + 1)
        if e > FRAMES - 1:
            continue
        per_track.setdefault(track, []).append([track, b, e, np.clip(pb - b, -0.5, 0.5) if real_on else 0.0,
                                                np.clip(pe - e, -0.5, 0.5) if real_end else 0.0, vel,
                                                float(real_on), float(real_end)])
    rows = []
    for track, items in per_track.items():
        items.sort(key=lambda r: r[1])
        kept = []
        for row in items:
            if kept and row[1] < kept[-1][2]:
                if row[1] <= kept[-1][1]:
                    continue  # starts with the previous one: one note for the model
                kept[-1][2] = row[1]
                kept[-1][7] = 1.0
            kept.append(row)
        rows += kept
    return np.array(rows, dtype=np.float32).reshape(-1, 8)


def make_example(seed, piano, salamander, windows, fbank, augmented=True):
    """Renders piece `seed` through `piano` and returns its windows' features and labels."""
    rng = np.random.default_rng([seed, PIANOS.index(piano)])
    piece = pieces.make_piece(seed)
    audio = render(piece, piano, rng, salamander)
    scale = 1.0
    if augmented:
        audio, scale = augment(audio, rng)
    feats, labels = cut_windows(audio, track_events(piece, scale), windows, fbank)
    return feats, labels, audio, piece, scale


def cut_windows(audio, events, windows, fbank):
    feats, labels = [], []
    for start in segment_starts(audio.shape[1]):
        if start - CONTEXT >= audio.shape[1]:
            continue  # wholly after the end: silence the model sees in every last window anyway
        feats.append(window_features(audio, start, windows, fbank).astype(np.float16))
        labels.append(window_labels(events, start))
    return feats, labels


def make_varied_example(seed, sources, salamander, windows, fbank):
    """A piece (mostly of the realistic kind) through a piano varied from `sources`, in a
    random room, microphone and recorder; returns its windows' features and labels."""
    rng = np.random.default_rng([seed, 38])
    piece = pieces.make_real_piece(seed) if rng.random() < 0.75 else pieces.make_piece(seed)
    audio = rooms.recording_chain(render_varied(piece, sources, rng, salamander), rng)
    feats, labels = cut_windows(audio, track_events(piece, 1.0), windows, fbank)
    return feats, labels, audio, piece

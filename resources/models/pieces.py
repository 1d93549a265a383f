"""Piano pieces made by seeded rules, for training and benchmarking the transcription model.

A piece is a few sections, each in one texture: scales, block chords, Alberti bass, waltz,
counterpoint, dense and sparse textures, and notes over the whole keyboard, at a tempo and dynamic
of its own, with or without the sustain pedal. Everything follows from the seed.
"""
from dataclasses import dataclass, field

import numpy as np

LOW, HIGH = 21, 108
MAX_SOUNDING = 6.0  # the sampler lets the pedal lengthen a note to 6 s at most


@dataclass
class Note:
    onset: float
    offset: float  # key release
    pitch: int
    velocity: int
    sounding: float = 0.0  # end of the sound: the release, lengthened by the sustain pedal


@dataclass
class Piece:
    notes: list = field(default_factory=list)
    pedals: list = field(default_factory=list)  # (down, up) of the sustain pedal, seconds

    @property
    def length(self):
        ends = [n.sounding for n in self.notes] + [p[1] for p in self.pedals]
        return max(ends, default=0.0)


MAJOR = [0, 2, 4, 5, 7, 9, 11]
MINOR = [0, 2, 3, 5, 7, 8, 10]


class Writer:
    def __init__(self, rng, tonic, mode, beat, dynamic):
        self.rng, self.tonic, self.mode, self.beat, self.dynamic = rng, tonic, mode, beat, dynamic
        self.notes = []

    def degree(self, d, octave):
        """MIDI pitch of scale degree d (any integer) above the tonic in `octave` (C4 = octave 4)."""
        o, step = divmod(d, 7)
        return 12 * (octave + 1 + o) + self.tonic + self.mode[step]

    def vel(self, accent=0.0):
        v = self.dynamic + accent + self.rng.normal(0, 7)
        return int(np.clip(round(v), 1, 127))

    def add(self, t, beats, pitch, accent=0.0, legato=0.9):
        if LOW <= pitch <= HIGH:
            length = max(0.04, beats * self.beat * legato * self.rng.uniform(0.8, 1.05))
            jitter = self.rng.normal(0, 0.006)
            self.notes.append(Note(max(0.0, t + jitter), t + jitter + length, int(pitch), self.vel(accent)))


def scales(w, t0, bars):
    octave = int(w.rng.integers(1, 6))
    step = w.rng.choice([0.25, 0.5])
    span = int(w.rng.integers(7, 29))
    hands = w.rng.choice([1, 2])
    t, d, direction = t0, 0, 1
    end = t0 + bars * 4 * w.beat
    while t < end:
        w.add(t, step, w.degree(d, octave), accent=6 if d % 7 == 0 else 0, legato=w.rng.uniform(0.6, 1.0))
        if hands == 2:
            w.add(t, step, w.degree(d, octave) - 12 * int(w.rng.choice([1, 2])) if w.rng.random() < 0.5
                  else w.degree(d + 2, octave), legato=0.9)
        d += direction
        if d >= span or d <= 0:
            direction = -direction
        t += step * w.beat
    return end


def chord_root(w):
    return int(w.rng.choice([0, 3, 4, 5, 1, 6, 2], p=[0.3, 0.15, 0.2, 0.15, 0.08, 0.07, 0.05]))


def chords(w, t0, bars):
    octave = int(w.rng.integers(3, 6))
    per_bar = int(w.rng.choice([1, 2, 4]))
    t = t0
    for _ in range(bars * per_bar):
        root = chord_root(w)
        size = int(w.rng.choice([3, 4]))
        inversion = int(w.rng.integers(0, 3))
        beats = 4 / per_bar
        for k in range(size):
            w.add(t, beats, w.degree(root + 2 * k + (7 if k < inversion else 0), octave), legato=0.95)
        if w.rng.random() < 0.7:
            w.add(t, beats, w.degree(root, octave - int(w.rng.integers(1, 3))), accent=4, legato=0.95)
        t += beats * w.beat
    return t


def melody(w, t0, end, octave):
    t, d = t0, int(w.rng.integers(0, 8))
    while t < end:
        beats = float(w.rng.choice([0.5, 1, 1, 1.5, 2, 0.25]))
        if w.rng.random() > 0.1:
            w.add(t, beats, w.degree(d, octave), accent=8, legato=w.rng.uniform(0.7, 1.0))
        d = int(np.clip(d + w.rng.integers(-3, 4), -3, 12))
        t += beats * w.beat


def alberti(w, t0, bars):
    octave = int(w.rng.integers(2, 4))
    t = t0
    for _ in range(bars):
        root = chord_root(w)
        pattern = [0, 4, 2, 4]
        for i in range(8):
            w.add(t, 0.5, w.degree(root + pattern[i % 4], octave), accent=-10, legato=0.85)
            t += 0.5 * w.beat
    melody(w, t0, t, octave + int(w.rng.integers(1, 3)))
    return t


def waltz(w, t0, bars):
    octave = int(w.rng.integers(2, 4))
    t = t0
    for _ in range(bars):
        root = chord_root(w)
        w.add(t, 1, w.degree(root, octave - 1), accent=2)
        for beat in (1, 2):
            for k in range(3):
                w.add(t + beat * w.beat, 1, w.degree(root + 2 * k, octave), accent=-12, legato=0.6)
        t += 3 * w.beat
    melody(w, t0, t, octave + int(w.rng.integers(1, 3)))
    return t


def counterpoint(w, t0, bars):
    end = t0 + bars * 4 * w.beat
    voices = int(w.rng.integers(2, 4))
    for v in range(voices):
        melody(w, t0, end, 2 + v + int(w.rng.integers(0, 2)))
    return end


def dense(w, t0, bars):
    end = t0 + bars * 4 * w.beat
    t = t0
    centre = int(w.rng.integers(36, 90))
    while t < end:
        count = int(w.rng.integers(1, 7))
        for p in w.rng.choice(np.arange(-12, 13), size=count, replace=False):
            w.add(t, w.rng.uniform(0.25, 1.5), centre + int(p), legato=1.0)
        t += float(w.rng.choice([0.125, 0.25, 0.25, 0.5])) * w.beat
        centre = int(np.clip(centre + w.rng.integers(-3, 4), 30, 98))
    return end


def sparse(w, t0, bars):
    end = t0 + bars * 4 * w.beat
    t = t0
    while t < end:
        w.add(t, w.rng.uniform(0.5, 4), int(w.rng.integers(LOW, HIGH + 1)), accent=w.rng.normal(0, 15), legato=1.0)
        t += w.rng.uniform(0.3, 2.0) * w.beat
    return end


def whole_range(w, t0, bars):
    end = t0 + bars * 4 * w.beat
    t = t0
    while t < end:
        for _ in range(int(w.rng.integers(1, 4))):
            w.add(t, w.rng.uniform(0.25, 2), int(w.rng.integers(LOW, HIGH + 1)), accent=w.rng.normal(0, 12))
        t += float(w.rng.choice([0.25, 0.5, 1.0])) * w.beat
    return end


TEXTURES = [scales, chords, alberti, waltz, counterpoint, dense, sparse, whole_range]


def pedal_spans(rng, start, end, beat):
    """Pedal held through groups of beats, lifted briefly between them."""
    spans, t = [], start
    while t < end:
        hold = float(rng.choice([1, 2, 2, 4, 3])) * beat
        hold = min(hold, 3.5)
        spans.append((t + 0.05, t + hold - 0.06))
        t += hold
    return spans


def apply_pedal(notes, pedals):
    """Sounding ends: a release under the pedal lasts until the pedal lifts; a key struck again
    ends the earlier sound; 6 s at most."""
    by_pitch = {}
    for n in sorted(notes, key=lambda n: n.onset):
        end = n.offset
        for down, up in pedals:
            if down <= n.offset < up:
                end = max(end, up)
        n.sounding = min(end, n.onset + max(MAX_SOUNDING, n.offset - n.onset))
        by_pitch.setdefault(n.pitch, []).append(n)
    kept = []
    for group in by_pitch.values():
        for a, b in zip(group, group[1:] + [None]):
            if b is not None and b.onset < a.sounding:
                a.sounding = b.onset
                a.offset = min(a.offset, b.onset)
            if a.sounding - a.onset >= 0.03:
                kept.append(a)
    kept.sort(key=lambda n: (n.onset, n.pitch))
    return kept


def make_piece(seed, seconds=24.0):
    rng = np.random.default_rng(seed)
    piece = Piece()
    t = float(rng.uniform(0.0, 1.5))
    while t < seconds:
        tempo = float(rng.uniform(50, 180))
        w = Writer(rng, int(rng.integers(0, 12)), MAJOR if rng.random() < 0.6 else MINOR, 60.0 / tempo,
                   float(rng.uniform(25, 115)))
        texture = TEXTURES[int(rng.integers(0, len(TEXTURES)))]
        start = t
        t = texture(w, t, int(rng.integers(2, 5)))
        piece.notes += w.notes
        if rng.random() < 0.45:
            piece.pedals += pedal_spans(rng, start, t, w.beat)
        t += float(rng.uniform(0.0, 1.0))
    piece.notes = [n for n in piece.notes if n.onset < seconds]
    piece.pedals = [(a, min(b, seconds + 2.0)) for a, b in piece.pedals if a < seconds]
    piece.notes = apply_pedal(piece.notes, piece.pedals)
    return piece


# ----- pieces written like real piano music -----------------------------------------------------
# Harmony moves by bars; each section is one texture of the kind real pieces are made of, played
# with phrase dynamics, soft inner voices, rubato and pedalling that changes with the harmony.

def voicing(w, root, low, high, count):
    """`count` chord tones of the degree `root` between pitches low and high, spread from the bottom."""
    tones = sorted({w.degree(root + 2 * k, o) for k in range(3) for o in range(0, 9)})
    tones = [p for p in tones if low <= p <= high]
    if len(tones) <= count:
        return tones
    start = int(w.rng.integers(0, len(tones) - count + 1))
    return tones[start:start + count]


def chorale(w, t, bars, harmony):
    """Block chords in both hands, often soft, the top voice sung out over soft inner voices."""
    for root in harmony(bars):
        per_bar = int(w.rng.choice([1, 2, 2, 4]))
        for i in range(per_bar):
            at = t + i * 4 / per_bar * w.beat
            low = int(w.rng.integers(36, 52))
            notes = voicing(w, root, low, low + int(w.rng.integers(14, 30)), int(w.rng.integers(4, 8)))
            for j, p in enumerate(notes):
                accent = 10 if j == len(notes) - 1 else -w.rng.uniform(5, 20) if j > 0 else 0
                w.add(at, 4 / per_bar, p, accent=accent, legato=0.97)
        t += 4 * w.beat
    return t


def rolled(w, t, bars, harmony):
    """Rolled chords: the notes follow each other 30-70 ms apart, mostly upward."""
    for root in harmony(bars):
        for i in range(int(w.rng.choice([1, 2]))):
            at = t + i * 2 * w.beat
            low = int(w.rng.integers(28, 50))
            notes = voicing(w, root, low, low + int(w.rng.integers(15, 32)), int(w.rng.integers(3, 8)))
            if w.rng.random() < 0.2:
                notes = notes[::-1]
            gap = w.rng.uniform(0.03, 0.07)
            for j, p in enumerate(notes):
                w.add(at + j * gap, 2, p, accent=w.rng.uniform(-10, 5), legato=1.0)
        t += 4 * w.beat
    return t


def repeated(w, t, bars, harmony):
    """Repeated notes and chords, 0.1-0.5 s apart, over a bass."""
    gap = float(w.rng.uniform(0.1, 0.5))
    steps = max(1, int(round(gap / w.beat * 4))) / 4
    for root in harmony(bars):
        bass = w.degree(root, int(w.rng.integers(1, 3)))
        w.add(t, 4, bass, accent=0, legato=1.0)
        size = int(w.rng.choice([1, 1, 2, 3]))
        top = voicing(w, root, 55, 84, size)
        at = t
        while at < t + 4 * w.beat - 1e-6:
            for p in top:
                w.add(at, steps, p, accent=w.rng.uniform(-8, 8), legato=w.rng.uniform(0.5, 0.9))
            at += steps * w.beat
        t += 4 * w.beat
    return t


def trill(w, t, bars, harmony):
    """Trills of a semitone or tone, 60-130 ms a note, over held chords."""
    per_note = float(w.rng.uniform(0.06, 0.13))
    for root in harmony(bars):
        for p in voicing(w, root, 36, 60, int(w.rng.integers(1, 4))):
            w.add(t, 4, p, accent=-8, legato=1.0)
        upper = w.degree(root + int(w.rng.integers(2, 7)), int(w.rng.integers(4, 6)))
        other = upper + int(w.rng.choice([1, 2]))
        at, k, end = t + w.rng.uniform(0, 2) * w.beat, 0, t + 4 * w.beat
        while at < end - per_note:
            w.notes.append(Note(at, at + per_note * 0.9, int(other if k % 2 else upper), w.vel(w.rng.uniform(-6, 4))))
            at += per_note * w.rng.uniform(0.9, 1.1)
            k += 1
        t += 4 * w.beat
    return t


def octaves(w, t, bars, harmony):
    """Bass octaves in the low register under chords or a melody."""
    start = t
    for root in harmony(bars):
        per_bar = int(w.rng.choice([1, 2, 4]))
        for i in range(per_bar):
            at = t + i * 4 / per_bar * w.beat
            low = w.degree(root + int(w.rng.choice([0, 0, 4])), int(w.rng.integers(0, 3)))
            for p in (low, low + 12):
                w.add(at, 4 / per_bar, p, accent=6, legato=0.95)
            if w.rng.random() < 0.6:
                for p in voicing(w, root, 55, 80, int(w.rng.integers(2, 5))):
                    w.add(at, 4 / per_bar, p, accent=-5, legato=0.9)
        t += 4 * w.beat
    if w.rng.random() < 0.5:
        melody(w, start, t, int(w.rng.integers(5, 7)))
    return t


def nocturne(w, t, bars, harmony):
    """Wide broken chords in the left hand under a sung melody, under the pedal."""
    start = t
    for root in harmony(bars):
        low = w.degree(root, int(w.rng.integers(1, 3)))
        span = [low, low + 7, low + 12, low + 16, low + 19, low + 24]
        if w.mode is MINOR:
            span = [low, low + 7, low + 12, low + 15, low + 19, low + 24]
        step = 4 / float(w.rng.choice([6, 8, 12]))
        at, i = t, 0
        pattern = [0, 1, 2, 3, 4, 3, 2, 1, 5, 4, 3, 2]
        while at < t + 4 * w.beat - 1e-6:
            w.add(at, step * 2, span[pattern[i % 12] % len(span)], accent=-w.rng.uniform(8, 20), legato=1.0)
            at += step * w.beat
            i += 1
        t += 4 * w.beat
    melody(w, start, t, int(w.rng.integers(4, 6)))
    return t


def runs(w, t, bars, harmony):
    """Fast runs and arpeggios over the chords, both directions, across several octaves."""
    for root in harmony(bars):
        step = float(w.rng.choice([1 / 4, 1 / 6, 1 / 8]))
        octave, d, direction = int(w.rng.integers(2, 5)), 0, 1
        arpeggio = w.rng.random() < 0.5
        at = t
        while at < t + 4 * w.beat - 1e-6:
            p = w.degree(root + (2 * d if arpeggio else d), octave)
            w.add(at, step, p, accent=w.rng.uniform(-5, 5), legato=0.9)
            d += direction
            if d > 14 or d < 0:
                direction = -direction
            at += step * w.beat
        w.add(t, 4, w.degree(root, octave - 1), legato=1.0)
        t += 4 * w.beat
    return t


REAL_TEXTURES = [chorale, rolled, repeated, trill, octaves, nocturne, runs, alberti, waltz, dense]


def harmony_walk(w):
    """The roots of the next `count` bars."""
    return lambda count: [chord_root(w) for _ in range(count)]


def harmony_pedal(rng, notes, start, end):
    """Pedal that changes with the harmony: lifted a little after each new bass note and pressed
    again at once (legato pedalling), held up to several seconds."""
    basses = sorted({round(n.onset, 2) for n in notes if n.pitch < 55 and start <= n.onset < end})
    if not basses:
        basses = [start]
    changes = [b for i, b in enumerate(basses) if i == 0 or b - basses[i - 1] >= rng.uniform(0.6, 1.6)]
    spans = []
    for a, b in zip(changes, changes[1:] + [end + rng.uniform(0.3, 1.5)]):
        down = a + rng.uniform(0.03, 0.15)
        up = b + rng.uniform(0.0, 0.08)
        if up - down > 0.15:
            spans.append((down, up))
    return spans


def rubato(rng, notes, pedals, seconds):
    """Bends the time line: a slowly wandering tempo (+-15 %) with slowing at phrase ends."""
    grid = np.arange(0.0, seconds + 30.0, 0.05)
    wander = np.cumsum(rng.normal(0, 0.02, size=grid.size))
    wander = np.convolve(wander - wander.mean(), np.ones(40) / 40, mode="same")
    speed = np.clip(1 + rng.uniform(0.0, 1.0) * wander, 0.8, 1.2)
    for end in np.arange(rng.uniform(4, 8), seconds, rng.uniform(4, 8)):
        speed /= 1 + 0.25 * np.exp(-0.5 * ((grid - end) / 0.4) ** 2)  # a breath before the phrase ends
    warped = np.concatenate([[0.0], np.cumsum(0.05 / speed)[:-1]])

    def at(x):
        return float(np.interp(x, grid, warped))

    for n in notes:
        n.onset, n.offset = at(n.onset), max(at(n.offset), at(n.onset) + 0.03)
    return [(at(a), at(b)) for a, b in pedals]


def make_real_piece(seed, seconds=24.0):
    """A piece written like real piano music; everything follows from the seed."""
    rng = np.random.default_rng([seed, 38])
    piece = Piece()
    t = float(rng.uniform(0.0, 1.0))
    tempo = float(rng.uniform(50, 150))
    tonic, mode = int(rng.integers(0, 12)), MAJOR if rng.random() < 0.6 else MINOR
    while t < seconds:
        tempo = float(np.clip(tempo * rng.uniform(0.8, 1.25), 45, 170))
        phrase_dynamic = float(rng.choice([22, 35, 48, 62, 78, 95, 110]) + rng.normal(0, 5))  # pp to ff
        w = Writer(rng, tonic, mode, 60.0 / tempo, phrase_dynamic)
        texture = REAL_TEXTURES[int(rng.integers(0, len(REAL_TEXTURES)))]
        start = t
        if texture in (alberti, waltz, dense):
            t = texture(w, t, int(rng.integers(2, 4)))
        else:
            t = texture(w, t, int(rng.integers(2, 4)), harmony_walk(w))
        # a swell or a fade across the section
        swell = rng.uniform(-25, 25)
        for n in w.notes:
            share = (n.onset - start) / max(t - start, 1e-6)
            n.velocity = int(np.clip(round(n.velocity + swell * share), 1, 127))
        piece.notes += w.notes
        if rng.random() < 0.7:
            piece.pedals += harmony_pedal(rng, w.notes, start, t)
        t += float(rng.uniform(0.0, 0.6))
    piece.pedals = rubato(rng, piece.notes, piece.pedals, t + 10.0)
    piece.notes = [n for n in piece.notes if n.onset < seconds]
    piece.pedals = [(a, min(b, seconds + 2.0)) for a, b in piece.pedals if a < seconds]
    piece.notes = apply_pedal(piece.notes, piece.pedals)
    return piece


def write_midi(piece, path):
    """A format-0 standard MIDI file at 1000 ticks per second (notes, sustain pedal)."""
    events = []
    for n in piece.notes:
        events.append((n.onset, 1, bytes([0x90, n.pitch, n.velocity])))
        events.append((n.offset, 0, bytes([0x80, n.pitch, 0])))
    for down, up in piece.pedals:
        events.append((down, 2, bytes([0xB0, 64, 127])))
        events.append((up, 0, bytes([0xB0, 64, 0])))
    events.sort(key=lambda e: (e[0], e[1]))
    track, last = bytearray(), 0
    # tempo 1,000,000 us per quarter at 1000 ticks per quarter: one tick a millisecond
    track += b"\x00\xff\x51\x03\x0f\x42\x40"
    for time, _, data in events:
        tick = int(round(time * 1000))
        delta, last = max(0, tick - last), max(last, tick)
        var = [delta & 0x7F]
        delta >>= 7
        while delta:
            var.append(0x80 | (delta & 0x7F))
            delta >>= 7
        track += bytes(reversed(var)) + data
    track += b"\x00\xff\x2f\x00"
    with open(path, "wb") as f:
        f.write(b"MThd" + (6).to_bytes(4, "big") + (0).to_bytes(2, "big") + (1).to_bytes(2, "big")
                + (1000).to_bytes(2, "big"))
        f.write(b"MTrk" + len(track).to_bytes(4, "big") + bytes(track))

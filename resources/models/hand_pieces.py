"""Two-hand pieces whose hands (and, where the texture fixes them, fingers) are known by construction.

A piece is a list of notes (time ms, duration ms, pitch, left, finger), sorted by time, then
pitch; finger 0 means no finger is known, -1 that no hand is known either (a stray note). Pieces are built from sections, each one texture:
a tune over an accompaniment (block chords, Alberti, waltz, stride, wide arpeggios, walking
bass), a tune in the left hand under right-hand chords, hands meeting and overlapping around
middle C, hand crossings either way, one hand running across the keyboard while the other rests
or holds a chord, scales and arpeggios in both hands (parallel and contrary), four-part chords
split between the hands, and five-finger positions. Everything follows from the seed.

`noisy` makes what an import from audio produces of a piece: onsets jittered, chords smeared,
some notes dropped, some added (octave and neighbour errors), durations off.
"""
import random

# Major and natural-minor scales as pitch classes above the tonic.
MAJOR = [0, 2, 4, 5, 7, 9, 11]
MINOR = [0, 2, 3, 5, 7, 8, 10]
# Tonics whose major scales take the C-major fingering in both hands (C, G, D, A, E).
C_FINGERED_TONICS = {0, 7, 2, 9, 4}
PROGRESSIONS = [[0, 3, 4, 0], [0, 5, 3, 4], [0, 3, 1, 4], [5, 3, 0, 4], [0, 4, 5, 3], [0, 1, 4, 0], [0, 5, 1, 4]]


class Key:
    def __init__(self, tonic, mode):
        self.tonic, self.mode = tonic, mode

    def pitch(self, degree):
        """Pitch of a scale degree counted from the tonic of octave 0 (degree 35 = tonic of octave 5)."""
        octave, step = divmod(degree, 7)
        return 12 * octave + self.tonic + self.mode[step]

    def degree_near(self, pitch):
        """The scale degree whose pitch is nearest `pitch` (the lower on ties)."""
        base = (pitch - self.tonic) // 12 * 7
        best = min(range(base - 7, base + 15), key=lambda d: (abs(self.pitch(d) - pitch), d))
        return best

    def chord(self, root_degree, size=3):
        return [root_degree + 2 * k for k in range(size)]


class Builder:
    """Collects the notes of a piece; times in ms."""

    def __init__(self, rng):
        self.rng = rng
        self.notes = []

    def add(self, time, duration, pitch, left, finger=0):
        if 21 <= pitch <= 108:
            self.notes.append((int(round(time)), max(20, int(round(duration))), int(pitch), bool(left), int(finger)))

    def chord(self, time, duration, pitches, left, fingers=None):
        fingers = fingers or chord_fingers(pitches, left)
        for p, f in zip(sorted(pitches), fingers):
            self.add(time, duration, p, left, f)


def chord_fingers(pitches, left):
    """Usual fingers of a chord, lowest pitch first; 0 where no habit decides."""
    pitches = sorted(pitches)
    span = pitches[-1] - pitches[0]
    n = len(pitches)
    if n == 1:
        return [0]
    if n == 2:
        right = [1, 5] if span >= 9 else [1, 4] if span >= 7 else [1, 3] if span >= 3 else [1, 2]
    elif n == 3:
        right = [1, 3, 5] if span >= 7 else [1, 2, 4] if span >= 5 else [1, 2, 3]
    elif n == 4 and span <= 14:
        right = [1, 2, 3, 5]
    else:
        return [0] * n
    return [6 - f for f in reversed(right)] if left else right


def legato(rng):
    return rng.uniform(0.55, 1.0)


# ----- textures: each writes `bars` bars from time t and returns nothing -----------------------------

class Section:
    def __init__(self, b, key, t, bars, beats, beat_ms, progression):
        self.b, self.key, self.t, self.bars, self.beats, self.beat = b, key, t, bars, beats, beat_ms
        self.progression = progression
        self.rng = b.rng

    def bar_time(self, bar):
        return self.t + bar * self.beats * self.beat

    def harmony(self, bar):
        return self.progression[bar % len(self.progression)]

    def triad_near(self, bar, pitch, size=3):
        """The bar's chord in close position with its lowest note near `pitch`."""
        root = self.harmony(bar)
        lowest = self.key.degree_near(pitch)
        # The chord tone at or above `lowest`, then its stack.
        start = next(d for d in range(lowest, lowest + 7) if (d - root) % 7 in (0, 2, 4))
        tones = [start]
        while len(tones) < size:
            d = tones[-1] + 1
            while (d - root) % 7 not in (0, 2, 4):
                d += 1
            tones.append(d)
        return [self.key.pitch(d) for d in tones]

    def bass_root(self, bar, low, high):
        root = self.harmony(bar)
        candidates = [self.key.pitch(d) for d in range(0, 70) if (d - root) % 7 == 0 and low <= self.key.pitch(d) <= high]
        return self.rng.choice(candidates) if candidates else (low + high) // 2

    # -- melodies --

    def rhythm(self):
        """Onset offsets within one beat, in beats."""
        choices = [[0.0], [0.0, 0.5], [0.0, 0.5], [0.0, 0.75], [0.0, 0.25, 0.5, 0.75], [0.0, 1.0 / 3, 2.0 / 3]]
        weights = [4, 4, 2, 1, 1 if self.beat > 450 else 0.2, 0.5]
        return self.rng.choices(choices, weights)[0]

    def melody(self, left, center, spread=7, fingers=False, chord_prob=0.0):
        """A tune around `center`; in five-finger positions (fingers known) or a free walk."""
        rng, key = self.rng, self.key
        if fingers:
            return self.five_finger(left, center)
        degree = key.degree_near(center)
        lo, hi = key.degree_near(center - spread), key.degree_near(center + spread)
        for bar in range(self.bars):
            for beat in range(self.beats):
                offsets = self.rhythm()
                if rng.random() < 0.08:
                    continue  # a rest
                for k, off in enumerate(offsets):
                    step = rng.choices([-2, -1, 0, 1, 2, 3, -3, 4, -4], [3, 8, 1, 8, 3, 1, 1, 0.5, 0.5])[0]
                    degree = min(max(degree + step, lo), hi)
                    nxt = offsets[k + 1] if k + 1 < len(offsets) else 1.0
                    t = self.bar_time(bar) + (beat + off) * self.beat
                    d = (nxt - off) * self.beat * legato(rng)
                    pitch = key.pitch(degree)
                    if chord_prob and rng.random() < chord_prob:
                        extra = [key.pitch(degree + s) for s in rng.choice([[-2], [-4], [-7], [-2, -4]])] if not left \
                            else [key.pitch(degree + s) for s in rng.choice([[2], [4], [7], [2, 4]])]
                        self.b.chord(t, d, [pitch] + extra, left)
                    else:
                        self.b.add(t, d, pitch, left)

    def five_finger(self, left, center):
        """Five consecutive scale degrees under the five fingers; the position moves now and then."""
        rng, key = self.rng, self.key
        base = key.degree_near(center) - 2
        finger = rng.randint(1, 5)
        for bar in range(self.bars):
            if bar and rng.random() < 0.4:
                base += rng.choice([-3, -2, 2, 3])
                finger = rng.randint(1, 5)
            for beat in range(self.beats):
                offsets = self.rhythm()
                for k, off in enumerate(offsets):
                    finger = min(max(finger + rng.choice([-2, -1, -1, 1, 1, 2, 0]), 1), 5)
                    # Right thumb on the lowest key, left thumb on the highest.
                    degree = base + finger - 1 if not left else base + 4 - (finger - 1)
                    nxt = offsets[k + 1] if k + 1 < len(offsets) else 1.0
                    t = self.bar_time(bar) + (beat + off) * self.beat
                    self.b.add(t, (nxt - off) * self.beat * legato(rng), key.pitch(degree), left, finger)

    # -- accompaniments --

    def accompaniment(self, left, center, kind):
        rng, key = self.rng, self.key
        for bar in range(self.bars):
            bt = self.bar_time(bar)
            if kind == "block":
                chord = self.triad_near(bar, center - 4, rng.choice([2, 3, 3, 4]))
                hits = rng.choice([[0], [0, 2], list(range(self.beats))])
                for h in hits:
                    if h < self.beats:
                        length = (self.beats - h if len(hits) == 1 else 1 if len(hits) > 2 else 2) * self.beat
                        self.b.chord(bt + h * self.beat, length * legato(rng), chord, left)
            elif kind == "alberti":
                lo, mid, hi = self.triad_near(bar, center - 4)
                pattern = [(lo, 5 if left else 1), (hi, 1 if left else 5), (mid, 3), (hi, 1 if left else 5)]
                for k in range(self.beats * 2):
                    p, f = pattern[k % 4]
                    self.b.add(bt + k * self.beat / 2, self.beat / 2 * legato(rng), p, left, f)
            elif kind == "waltz":
                bass = self.bass_root(bar, center - 16, center - 5)
                chord = self.triad_near(bar, center, 3)
                self.b.add(bt, self.beat * legato(rng), bass, left, 5 if left else 1)
                for k in range(1, self.beats):
                    self.b.chord(bt + k * self.beat, self.beat * legato(rng) * 0.8, chord, left)
            elif kind == "stride":
                for k in range(self.beats):
                    if k % 2 == 0:
                        bass = self.bass_root(bar, 28, 45)
                        if rng.random() < 0.4:
                            self.b.chord(bt + k * self.beat, self.beat * 0.8, [bass, bass + 12], left)
                        else:
                            self.b.add(bt + k * self.beat, self.beat * 0.8, bass, left, 5 if left else 1)
                    else:
                        self.b.chord(bt + k * self.beat, self.beat * 0.6, self.triad_near(bar, rng.randint(52, 58), 3), left)
            elif kind == "wide":
                # Root, fifth, tenth (and back): the left hand spread over more than an octave.
                root = self.bass_root(bar, center - 14, center - 4)
                shape = rng.choice([[0, 7, 16, 7], [0, 7, 12, 16, 12, 7], [0, 7, 16, 19, 16, 7], [0, 12, 19, 24, 19, 12]])
                fingers = {0: 5, 7: 2, 12: 1, 16: 1, 19: 1, 24: 1} if left else {}
                per = max(2, min(len(shape), self.beats * 2))
                for k in range(self.beats * 2):
                    iv = shape[k % len(shape)]
                    fing = fingers.get(iv, 0) if (left and max(shape) <= 16) else 0
                    self.b.add(bt + k * self.beat / 2, self.beat / 2 * legato(rng) * (1.5 if k % per == 0 else 1.0),
                               root + iv, left, fing)
            elif kind == "walking":
                degree = key.degree_near(center - 8)
                for k in range(self.beats):
                    degree += rng.choice([-1, 1, 1, -2, 2])
                    degree = min(max(degree, key.degree_near(center - 16)), key.degree_near(center))
                    self.b.add(bt + k * self.beat, self.beat * legato(rng), key.pitch(degree), left)
            elif kind == "octaves":
                for k in range(0, self.beats, 2 if rng.random() < 0.5 else 1):
                    bass = self.bass_root(bar, center - 14, center - 2)
                    self.b.chord(bt + k * self.beat, self.beat * legato(rng), [bass, bass + 12], left)
            elif kind == "repeated":
                chord = self.triad_near(bar, center - 3, rng.choice([2, 3]))
                for k in range(self.beats * 2):
                    if k % 2 == 1 or rng.random() < 0.3:
                        self.b.chord(bt + k * self.beat / 2, self.beat / 2 * 0.7, chord, left)

    # -- runs --

    def scale(self, left, start, octaves, direction, t, step_ms):
        """A scale from the tonic at `start`; the C-major fingering where it holds."""
        key = self.key
        d0 = key.degree_near(start)
        d0 -= (d0 % 7)  # the tonic
        degrees = list(range(d0, d0 + 7 * octaves + 1))
        if direction < 0:
            degrees = degrees[::-1]
        known = key.mode is MAJOR and key.tonic in C_FINGERED_TONICS
        for k, d in enumerate(degrees):
            self.b.add(t + k * step_ms, step_ms * 0.9, key.pitch(d), left,
                       scale_finger(k, len(degrees), direction, left) if known else 0)
        return t + len(degrees) * step_ms

    def arpeggio(self, left, start, octaves, direction, t, step_ms):
        """A root-position tonic arpeggio; the usual fingering."""
        key = self.key
        d0 = key.degree_near(start)
        d0 -= (d0 % 7)
        degrees = [d0 + 7 * o + s for o in range(octaves) for s in (0, 2, 4)] + [d0 + 7 * octaves]
        if direction < 0:
            degrees = degrees[::-1]
        for k, d in enumerate(degrees):
            self.b.add(t + k * step_ms, step_ms * 0.9, key.pitch(d), left, arpeggio_finger(k, len(degrees), direction, left))
        return t + len(degrees) * step_ms


def scale_finger(k, n, direction, left):
    """Finger of note k of an n-note scale of the C-major pattern (tonic to tonic)."""
    i = k if direction > 0 else n - 1 - k  # position counted from the bottom
    if not left:
        return 5 if i == n - 1 else [1, 2, 3, 1, 2, 3, 4][i % 7]
    return 5 if i == 0 else [1, 4, 3, 2, 1, 3, 2][i % 7]


def arpeggio_finger(k, n, direction, left):
    i = k if direction > 0 else n - 1 - k
    if not left:
        return 5 if i == n - 1 else [1, 2, 3][i % 3]
    return 5 if i == 0 else [1, 4, 2][i % 3]


# ----- the textures a piece is made of ---------------------------------------------------------------

def tune_over_accompaniment(s):
    rng = s.rng
    s.melody(False, rng.randint(64, 82), fingers=rng.random() < 0.35, chord_prob=rng.choice([0, 0, 0.2]))
    s.accompaniment(True, rng.randint(46, 56), rng.choice(["block", "alberti", "waltz", "stride", "wide", "walking", "octaves"]))


def tune_in_left_hand(s):
    rng = s.rng
    s.melody(True, rng.randint(50, 60), spread=rng.choice([5, 7, 9]), fingers=rng.random() < 0.35)
    s.accompaniment(False, rng.randint(62, 74), rng.choice(["repeated", "block", "alberti"]))


def hands_meet(s):
    """The right hand's tune sinks toward middle C while the left hand's chords climb to it: they
    meet at the tune's floor and overlap by a few keys, the tune above and the chords below."""
    rng = s.rng
    center, spread = rng.randint(58, 66), rng.choice([5, 7])
    s.melody(False, center, spread=spread, fingers=rng.random() < 0.3, chord_prob=rng.choice([0, 0.15]))
    floor = center - spread
    first = len(s.b.notes)
    s.accompaniment(True, floor - 4 + (rng.randint(56, 64) - 60) // 2, rng.choice(["block", "alberti", "repeated", "wide"]))
    # A chord tone still climbing past the meeting point goes down an octave (its finger then unknown).
    for k in range(first, len(s.b.notes)):
        t, d, p, left, finger = s.b.notes[k]
        if p > floor + 3:
            while p > floor + 3:
                p -= 12
            s.b.notes[k] = (t, d, p, left, 0)


def crossing(s):
    """One hand keeps a figure in the middle while the other crosses over it to either side."""
    rng, key = s.rng, s.key
    over_left = rng.random() < 0.6
    figure_hand_left = not over_left
    s.accompaniment(figure_hand_left, rng.randint(58, 68) if over_left else rng.randint(52, 60),
                    rng.choice(["alberti", "repeated", "block"]))
    for bar in range(s.bars):
        bt = s.bar_time(bar)
        for beat in range(s.beats):
            t = bt + beat * s.beat
            far_high = rng.random() < 0.5
            if over_left:
                # The left hand alternates a low bass and a tune note above the right hand.
                pitch = key.pitch(key.degree_near(rng.randint(74, 88))) if far_high else s.bass_root(bar, 31, 45)
            else:
                # The right hand alternates a tune note on top and a bass below the left hand.
                pitch = key.pitch(key.degree_near(rng.randint(70, 84))) if far_high else s.bass_root(bar, 28, 43)
            if rng.random() < 0.85:
                s.b.add(t, s.beat * legato(rng), pitch, over_left)


def solo_run(s):
    """One hand runs scales and arpeggios from its own register over the keyboard and back (the right
    hand down into the bass, the left hand up into the treble) while the other rests, or holds a
    chord the run stops short of."""
    rng = s.rng
    left = rng.random() < 0.5
    step = s.beat / rng.choice([2, 3, 4])
    t = s.t
    end = s.bar_time(s.bars)
    held = []
    if rng.random() < 0.7:
        held = s.triad_near(0, rng.randint(64, 74) if left else rng.randint(40, 50), 3)
        s.b.chord(t, end - t, held, not left)
    while t < end:
        octaves = rng.choice([2, 3, 3, 4])
        run = s.scale if rng.random() < 0.6 else s.arpeggio
        if left:
            start = rng.randint(28, 43)
            # A run stays short of the chord the other hand holds: past it, a pianist would hand
            # the notes over.
            while held and octaves > 1 and start + 12 * octaves + 4 >= min(held):
                octaves -= 1
            t = run(True, start, octaves, 1, t, step)
            t = run(True, start, octaves, -1, t, step) + s.beat
        else:
            start = rng.randint(72, 96)
            while held and octaves > 1 and start - 12 * octaves - 4 <= max(held):
                octaves -= 1
            t = run(False, start - 12 * octaves, octaves, -1, t, step)
            t = run(False, start - 12 * octaves, octaves, 1, t, step) + s.beat


def two_hand_runs(s):
    """Scales or arpeggios in both hands, an octave or two apart or in contrary motion from the middle."""
    rng = s.rng
    step = s.beat / rng.choice([2, 2, 4])
    t, end = s.t, s.bar_time(s.bars)
    while t < end:
        octaves = rng.choice([1, 2])
        run = s.scale if rng.random() < 0.6 else s.arpeggio
        if rng.random() < 0.5:
            direction = rng.choice([1, -1])
            lstart = rng.randint(36, 50) + (12 * octaves if direction < 0 else 0)
            gap = rng.choice([12, 24])
            run(True, lstart, octaves, direction, t, step)
            t = run(False, lstart + gap, octaves, direction, t, step) + s.beat
        else:
            # Contrary motion: from the same tonic near middle C outward, or from outside inward.
            outward = rng.random() < 0.6
            mid = rng.randint(56, 64)
            if outward:
                run(True, mid, octaves, -1, t, step)
                t = run(False, mid, octaves, 1, t, step) + s.beat
            else:
                run(True, mid - 12 * octaves, octaves, 1, t, step)
                t = run(False, mid + 12 * octaves, octaves, -1, t, step) + s.beat


def four_part(s):
    """Chorale-like chords: soprano and alto in the right hand, tenor and bass in the left; the
    tenor may rise above the alto's lowest notes around middle C."""
    rng, key = s.rng, s.key
    for bar in range(s.bars):
        for beat in range(s.beats):
            if rng.random() < 0.15:
                continue
            root = s.harmony(bar) + (rng.choice([0, 0, 5, 3]) if beat else 0)
            t = s.bar_time(bar) + beat * s.beat
            bass = key.pitch(key.degree_near(rng.randint(38, 50)))
            tenor = key.pitch(key.degree_near(rng.randint(53, 63)))
            alto = key.pitch(key.degree_near(rng.randint(58, 68)))
            soprano = key.pitch(key.degree_near(rng.randint(67, 77)))
            # Snap each voice to a chord tone of the beat's chord.
            def snap(p):
                d = key.degree_near(p)
                while (d - root) % 7 not in (0, 2, 4):
                    d += 1
                return key.pitch(d)
            tenor, alto = snap(tenor), snap(alto)
            if alto <= tenor:
                alto, tenor = max(alto, tenor), min(alto, tenor)
            if alto == tenor:
                alto += 12 if alto + 12 < snap(soprano) else 0
            length = s.beat * legato(rng)
            s.b.chord(t, length, [snap(bass), tenor], True)
            s.b.chord(t, length, sorted({alto, snap(soprano)}), False)


TEXTURES = [
    (tune_over_accompaniment, 4),
    (tune_in_left_hand, 2),
    (hands_meet, 2),
    (crossing, 1.5),
    (solo_run, 1.5),
    (two_hand_runs, 1.5),
    (four_part, 1),
]
# Textures a split at middle C gets wrong; the held-out figures report them apart.
OVERLAPPING = {"tune_in_left_hand", "hands_meet", "crossing", "solo_run", "two_hand_runs"}
# Textures whose hands meet but never cross (crossing() crosses by design).
UNTANGLED = {"hands_meet", "solo_run", "tune_in_left_hand"}


def piece(seed, sections=None, weights=None):
    """Returns (notes, texture names per note). `weights` (texture name -> weight) replaces the
    textures' usual shares, to aim training data at the hard ones."""
    rng = random.Random(seed)
    b = Builder(rng)
    key = Key(rng.randrange(12), MAJOR if rng.random() < 0.7 else MINOR)
    beats = rng.choice([3, 4, 4])
    beat_ms = 60000.0 / rng.uniform(56, 160)
    t = 0.0
    textures = []
    for _ in range(sections or rng.randint(3, 6)):
        texture = rng.choices([f for f, _ in TEXTURES], [(weights or {}).get(f.__name__, w) for f, w in TEXTURES])[0]
        bars = rng.randint(4, 8)
        before = len(b.notes)
        section = Section(b, key, t, bars, beats, beat_ms, rng.choice(PROGRESSIONS))
        texture(section)
        textures += [texture.__name__] * (len(b.notes) - before)
        t = section.bar_time(bars)
        if rng.random() < 0.3:
            key = Key((key.tonic + rng.choice([5, 7, 9, 3])) % 12, key.mode)
    order = sorted(range(len(b.notes)), key=lambda i: (b.notes[i][0], b.notes[i][2]))
    notes = [b.notes[i] for i in order]
    names = [textures[i] for i in order]
    return separable(*untangle(*dedupe(notes, names)))


def dedupe(notes, names):
    """Drops a second note of the same pitch at the same time (the keyboard has one such key)."""
    seen, out, out_names = set(), [], []
    for n, name in zip(notes, names):
        if (n[0], n[2]) in seen:
            continue
        seen.add((n[0], n[2]))
        out.append(n)
        out_names.append(name)
    return out, out_names


def untangle(notes, names):
    """Where hands meet or one hand runs past the other, a pianist takes a key that lies beyond a
    key the other hand is holding with that other hand: nothing in the notes says otherwise. So in
    those textures the hands never pass while both sound: the note that comes second is left out,
    except that a held chord is let go when a run reaches it."""
    keep = [True] * len(notes)
    end = [n[0] + n[1] for n in notes]
    for i, (t, _, p, left, _) in enumerate(notes):
        if names[i] not in UNTANGLED:
            continue
        for j in range(i - 1, -1, -1):
            if notes[j][0] + 30 >= t:
                continue  # one chord: separable() takes those
            if notes[j][0] < t - 20000:
                break
            if not keep[j] or end[j] <= t or notes[j][3] == left or names[j] != names[i]:
                continue
            if (left and p > notes[j][2]) or (not left and p < notes[j][2]):
                if names[i] == "solo_run" and notes[j][1] > notes[i][1] * 4:
                    end[j] = t  # the held chord gives way to the run
                else:
                    keep[i] = False
                    break
    out = [(n[0], min(n[1], end[k] - n[0]), n[2], n[3], n[4]) for k, n in enumerate(notes)]
    return [n for n, k in zip(out, keep) if k], [m for m, k in zip(names, keep) if k]


def separable(notes, names):
    """Keeps every chord splittable at one pitch, as the program splits chords: where a hand reaches
    past the other within one chord (notes within 30 ms of its first), the hand with fewer notes
    there leaves out its notes on the wrong side, as a player would."""
    keep = [True] * len(notes)
    start = 0
    for i in range(1, len(notes) + 1):
        if i < len(notes) and notes[i][0] - notes[start][0] <= 30:
            continue
        chord = range(start, i)
        left = [j for j in chord if notes[j][3]]
        right = [j for j in chord if not notes[j][3]]
        if left and right:
            top_left = max(notes[j][2] for j in left)
            bottom_right = min(notes[j][2] for j in right)
            if top_left >= bottom_right:
                if len(left) < len(right):
                    for j in left:
                        keep[j] = notes[j][2] < bottom_right
                else:
                    for j in right:
                        keep[j] = notes[j][2] > top_left
        start = i
    return [n for n, k in zip(notes, keep) if k], [m for m, k in zip(names, keep) if k]


def noisy(notes, names, rng):
    """A transcription-like copy: onsets jittered and chords smeared, notes dropped and added."""
    jitter = rng.uniform(3, 25)
    drop = rng.uniform(0, 0.1)
    add = rng.uniform(0, 0.1)
    out, out_names = [], []
    for (t, d, p, left, f), name in zip(notes, names):
        if rng.random() < drop:
            continue
        t2 = t + rng.gauss(0, jitter)
        d2 = max(30, d * rng.uniform(0.6, 1.4) + rng.gauss(0, 30))
        out.append((int(round(t2)), int(d2), p, left, f))
        out_names.append(name)
        if rng.random() < add:
            # Octave or fifth ghosts of loud notes, and neighbouring keys.
            q = p + rng.choice([12, -12, 19, 7, 1, -1, 2, -2])
            if 21 <= q <= 108:
                out.append((int(round(t2 + rng.gauss(0, 15))), int(max(30, d2 * rng.uniform(0.2, 1.0))), q, left, 0))
                out_names.append(name)
    # Now and then a stray note far from everything (noise, a cough, a pedal thump).
    for _ in range(int(len(notes) * add * 0.2)):
        i = rng.randrange(len(out))
        t, d, p, left, f = out[i]
        # No hand plays it: finger -1 keeps it out of the loss and the figures.
        out.append((t + rng.randint(-200, 200), rng.randint(30, 300), rng.randint(21, 108), left, -1))
        out_names.append(out_names[i])
    order = sorted(range(len(out)), key=lambda i: (out[i][0], out[i][2]))
    return dedupe([out[i] for i in order], [out_names[i] for i in order])

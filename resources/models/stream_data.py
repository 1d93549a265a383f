"""Audio, features and labels for the streaming (microphone) model.

What a microphone hears while a learner practises: pieces with a learner's habits (slow chords,
melody over accompaniment, wrong notes put right, hesitations, silence between phrases) and
general pieces (pieces.py), played on one of three pianos (the program's sampled piano, FluidR3 GM
through fluidsynth, or a piano synthesised here), in a room (a synthetic impulse response at some
distance), through a cheap microphone (band limits, a resonance, soft clipping), over room noise
(fans, mains hum, a quiet room), at a peak level from -40 to 0 dBFS, 16 kHz mono.

The dry render is the slow part and is stored; the room, microphone, noise and level are drawn
afresh each time a piece is used. The features are the ones the model graph computes
(stream_graph.py): per 512-sample chunk the log mel power of the last 2048 and of the last 512
samples.
"""
import functools
import os
import subprocess
import tempfile

import numpy as np

import dataset
import pieces

RATE = 16000
CHUNK = 512
LONG = 2048
SHORT = 512
BANDS = 229
FMIN, FMAX = 30.0, 8000.0
FLOOR = -10.0  # log10 power of silence
LEVEL_DECAY = 0.03  # log10 units per chunk the tracked level falls
ONSET_SPAN = 0.070  # a chunk ending this soon after an onset is labelled an onset
PIANOS = ("salamander", "fluidr3", "synth")


# ----- learners' pieces -------------------------------------------------------------------------

def _phrase(w, rng, t):
    """One phrase in a texture a learner practises; returns its end."""
    kind = rng.choice(["slow_chords", "alberti", "waltz", "melody", "chords_melody", "scale"],
                      p=[0.25, 0.15, 0.15, 0.15, 0.2, 0.1])
    bars = int(rng.integers(1, 4))
    if kind == "slow_chords":
        return pieces.chords(w, t, bars)
    if kind == "alberti":
        return pieces.alberti(w, t, bars)
    if kind == "waltz":
        return pieces.waltz(w, t, bars)
    if kind == "melody":
        end = t + bars * 4 * w.beat
        pieces.melody(w, t, end, int(rng.integers(3, 6)))
        return end
    if kind == "chords_melody":
        end = pieces.chords(w, t, bars)
        pieces.melody(w, t, end, int(rng.integers(4, 6)))
        return end
    return pieces.scales(w, t, bars)


def _hesitate(notes, rng):
    """Pauses before some note groups: everything after moves later."""
    onsets = sorted({round(n.onset, 2) for n in notes})
    pauses = [(o, rng.uniform(0.3, 1.5)) for o in onsets if rng.random() < 0.06]
    out = []
    for n in notes:
        shift = sum(p for o, p in pauses if o <= round(n.onset, 2))
        out.append(pieces.Note(n.onset + shift, n.offset + shift, n.pitch, n.velocity))
    return out


def _wrong_notes(notes, rng):
    """Some notes first struck a key off, briefly, then right."""
    out = []
    for n in notes:
        if rng.random() < 0.05:
            wrong = int(np.clip(n.pitch + rng.choice([-2, -1, 1, 2]), pieces.LOW, pieces.HIGH))
            gap = rng.uniform(0.15, 0.6)
            out.append(pieces.Note(n.onset, n.onset + rng.uniform(0.08, gap), wrong, n.velocity))
            out.append(pieces.Note(n.onset + gap, n.offset + gap, n.pitch, n.velocity))
        else:
            out.append(n)
    return out


def learner_piece(seed, seconds=30.0):
    rng = np.random.default_rng([seed, 39])
    piece = pieces.Piece()
    t = float(rng.uniform(0.2, 2.0))
    while t < seconds:
        tempo = float(rng.uniform(40, 110))
        w = pieces.Writer(rng, int(rng.integers(0, 12)), pieces.MAJOR if rng.random() < 0.6 else pieces.MINOR,
                          60.0 / tempo, float(rng.uniform(30, 105)))
        start = t
        t = _phrase(w, rng, t)
        notes = _wrong_notes(_hesitate(w.notes, rng), rng)
        t = max([t] + [n.offset for n in notes])
        piece.notes += notes
        if rng.random() < 0.3:
            piece.pedals += pieces.pedal_spans(rng, start, t, w.beat)
        t += float(rng.choice([rng.uniform(0.2, 0.8), rng.uniform(1.0, 4.0)]))  # silence between phrases
    piece.notes = [n for n in piece.notes if n.onset < seconds]
    piece.pedals = [(a, min(b, seconds + 2.0)) for a, b in piece.pedals if a < seconds]
    piece.notes = pieces.apply_pedal(piece.notes, piece.pedals)
    return piece


def make_piece(seed):
    """Two in three pieces are a learner's, the rest general material."""
    return learner_piece(seed) if seed % 3 else pieces.make_piece(seed, seconds=30.0)


# ----- pianos -----------------------------------------------------------------------------------

def resample(x, from_rate, to_rate=RATE):
    """Band-limited resampling of a whole signal through the spectrum."""
    n = x.shape[-1]
    m = int(round(n * to_rate / from_rate))
    size = 1 << int(np.ceil(np.log2(max(n, 2))))
    spectrum = np.fft.rfft(x, size, axis=-1)
    out_size = int(round(size * to_rate / from_rate))
    kept = np.zeros(x.shape[:-1] + (out_size // 2 + 1,), dtype=spectrum.dtype)
    k = min(kept.shape[-1], spectrum.shape[-1])
    kept[..., :k] = spectrum[..., :k]
    y = np.fft.irfft(kept, out_size, axis=-1) * (out_size / size)
    return y[..., :m].astype(np.float32)


def synth_piano(piece, rng):
    """A piano of our own: inharmonic partials from one to three detuned strings, a decay that is
    faster for higher partials and two-staged, a hammer thump, and dampers at the key's end."""
    brightness = rng.uniform(0.8, 1.4)
    sustain = rng.uniform(0.6, 1.6)
    inharm = 10 ** rng.uniform(-4.2, -3.4)
    end = piece.length + 1.0
    out = np.zeros(int(end * RATE) + 1, np.float32)
    for n in piece.notes:
        f0 = 440.0 * 2 ** ((n.pitch - 69) / 12) * (1 + rng.normal(0, 0.0006))
        v = n.velocity / 127.0
        ring = min(n.sounding - n.onset, 6.0)
        damped = n.pitch <= 88
        length = int((ring + (0.4 if damped else 2.0)) * RATE)
        t = (np.arange(length) / RATE).astype(np.float32)
        b = inharm * (f0 / 262.0) ** 0.4
        count = int(max(1, min(18, 7500 / f0)))
        k = np.arange(1, count + 1)
        freqs = k * f0 * np.sqrt(1 + b * k ** 2)
        keep = freqs < 7800
        k, freqs = k[keep], freqs[keep]
        slope = (1.9 - 1.0 * v) / brightness
        amps = k ** -slope * 10 ** (rng.normal(0, 0.15, k.size))
        if f0 < 110:
            amps[0] *= 0.3
        t60 = sustain * 14.0 * (f0 / 27.5) ** -0.55 / (1 + k * f0 / 2500.0)
        tau1, tau2 = t60 / 6.9 * 0.25, t60 / 6.9
        strings = 1 if n.pitch < 35 else (2 if n.pitch < 48 else 3)
        sig = np.zeros(length, np.float32)
        env = (0.6 * np.exp(-t[:, None] / tau1) + 0.4 * np.exp(-t[:, None] / tau2)).astype(np.float32)
        phases = rng.uniform(0, 2 * np.pi, (strings, k.size))
        for s in range(strings):
            detune = 1 + (s - (strings - 1) / 2) * rng.uniform(0.0002, 0.0012)
            sig += (np.sin(t[:, None] * (2 * np.pi * freqs * detune).astype(np.float32) + phases[s].astype(np.float32))
                    * env) @ (amps / strings).astype(np.float32)
        attack = min(length, int(0.003 * RATE))
        sig[:attack] *= np.linspace(0, 1, attack, dtype=np.float32)
        thump = min(length, int(0.03 * RATE))
        noise = np.cumsum(rng.standard_normal(thump)) * 0.02
        sig[:thump] += (noise - noise.mean()) * np.exp(-np.arange(thump) / (0.006 * RATE)) * 0.3 * v
        if damped:
            stop = int(ring * RATE)
            fall = np.exp(-np.arange(length - stop) / (rng.uniform(0.04, 0.12) * RATE))
            sig[stop:] *= fall.astype(np.float32)
        a = int(n.onset * RATE)
        seg = sig[:max(0, min(length, out.size - a))]
        out[a:a + seg.size] += seg * (0.1 + 0.9 * v ** 1.5)
    return out


def render_dry(piece, piano, rng, salamander=None):
    """Mono 16 kHz audio of the piece on `piano`, before the room."""
    if piano == "synth":
        return synth_piano(piece, rng)
    if piano == "salamander":
        audio = salamander(piece)
        return resample(audio.mean(axis=0), dataset.RATE)
    with tempfile.TemporaryDirectory() as tmp:
        mid, out = os.path.join(tmp, "in.mid"), os.path.join(tmp, "out.f32")
        pieces.write_midi(piece, mid)
        subprocess.run(["fluidsynth", "-n", "-i", "-q", "-R", "0", "-C", "0", "-g", "0.6", "-r", str(RATE),
                        "-T", "raw", "-O", "float", "-F", out, dataset.FLUID_SOUNDFONT, mid],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return np.fromfile(out, dtype="<f4").reshape(-1, 2).mean(axis=1).astype(np.float32)


# ----- the room, the microphone, the noise ------------------------------------------------------

def _one_pole_lowpass(x, hz):
    a = np.exp(-2 * np.pi * hz / RATE)
    spectrum_len = 1 << int(np.ceil(np.log2(x.size + 1)))
    freqs = np.fft.rfftfreq(spectrum_len, 1 / RATE)
    h = (1 - a) / (1 - a * np.exp(-2j * np.pi * freqs / RATE))
    return np.fft.irfft(np.fft.rfft(x, spectrum_len) * h, spectrum_len)[:x.size]


def room_response(rng):
    """A room at some distance: the direct sound, early reflections and a reverberant tail whose
    high frequencies die sooner; 0.15-1.2 s, direct-to-reverberant ratio from the distance."""
    rt60 = rng.uniform(0.15, 1.2)
    distance = rng.uniform(0.3, 5.0)
    length = int(rt60 * RATE * 1.1) + 1
    t = np.arange(length) / RATE
    tail = rng.standard_normal(length)
    # two bands decaying at their own rates
    low = _one_pole_lowpass(tail, 1500.0)
    high = tail - low
    tail = low * np.exp(-6.9 * t / rt60) + high * np.exp(-6.9 * t / (rt60 * rng.uniform(0.3, 0.7)))
    onset = int(rng.uniform(0.002, 0.012) * RATE)
    tail[:onset] = 0
    ir = np.zeros(length)
    ir[0] = 1.0
    for _ in range(int(rng.integers(3, 10))):
        ir[int(rng.uniform(0.001, 0.03) * RATE)] += rng.uniform(-0.6, 0.6)
    reverb_share = np.clip(distance / 3.0, 0.1, 2.0) * rng.uniform(0.5, 1.5)
    ir += tail / np.sqrt(np.sum(tail ** 2) + 1e-12) * reverb_share
    return ir


def mic_colouring(x, rng):
    """A cheap microphone: low cut, high roll-off, a resonance, sometimes soft clipping."""
    size = 1 << int(np.ceil(np.log2(x.size + 1)))
    f = np.maximum(np.fft.rfftfreq(size, 1 / RATE), 1.0)
    low_cut = rng.uniform(40, 250)
    order = int(rng.integers(1, 3))
    h = (1 / np.sqrt(1 + (low_cut / f) ** (2 * order)))
    h *= 1 / np.sqrt(1 + (f / rng.uniform(3500, 8000)) ** (2 * int(rng.integers(1, 4))))
    centre, width, gain = rng.uniform(1500, 6000), rng.uniform(0.2, 0.8), rng.uniform(-4, 8)
    h *= 10 ** (gain / 20 * np.exp(-0.5 * (np.log2(f / centre) / width) ** 2))
    return np.fft.irfft(np.fft.rfft(x, size) * h, size)[:x.size]


def room_noise(n, rng, kind=None):
    """Noise of a room with nobody playing: a fan, mains hum, or a quiet room; unit RMS."""
    kind = kind or rng.choice(["fan", "hum", "quiet", "mixed"])
    t = np.arange(n) / RATE
    white = rng.standard_normal(n)
    pink = np.cumsum(white)
    pink = pink - _one_pole_lowpass(pink, 20.0)
    pink /= np.std(pink) + 1e-12
    parts = []
    if kind in ("fan", "mixed"):
        broad = _one_pole_lowpass(white, rng.uniform(300, 2500))
        broad /= np.std(broad) + 1e-12
        blade = rng.uniform(20, 150)
        tone = sum(np.sin(2 * np.pi * blade * h * t + rng.uniform(0, 6.3)) / h for h in range(1, 5))
        wobble = 1 + 0.2 * np.sin(2 * np.pi * rng.uniform(0.1, 1.0) * t)
        parts.append((broad + rng.uniform(0, 0.5) * tone) * wobble)
    if kind in ("hum", "mixed"):
        mains = rng.choice([50.0, 60.0])
        hum = sum(rng.uniform(0.1, 1.0) / h * np.sin(2 * np.pi * mains * h * t + rng.uniform(0, 6.3))
                  for h in range(1, 8))
        parts.append(hum / (np.std(hum) + 1e-12) + 0.1 * white)
    if kind == "quiet" or not parts:
        parts.append(pink + rng.uniform(0.05, 0.5) * white)
    noise = sum(p / (np.std(p) + 1e-12) * rng.uniform(0.3, 1.0) for p in parts)
    return (noise / (np.std(noise) + 1e-12)).astype(np.float32)


def in_room(dry, rng, noise_only=False, noise_kind=None):
    """The dry piano as a microphone hears it in a room, at a peak level from -40 to 0 dBFS."""
    n = dry.size
    size = 1 << int(np.ceil(np.log2(n + RATE * 2)))
    ir = room_response(rng)
    wet = np.fft.irfft(np.fft.rfft(dry, size) * np.fft.rfft(ir, size), size)[:n]
    wet = mic_colouring(wet, rng)
    peak_db = rng.uniform(-40, 0)
    wet = wet / (np.max(np.abs(wet)) + 1e-9) * 10 ** (peak_db / 20)
    playing = wet[np.abs(wet) > 1e-4 * np.max(np.abs(wet))]
    # room noise alone: as loud against an imagined piano at that peak as against a real one
    loud = np.sqrt(np.mean(playing ** 2)) if playing.size else 10 ** ((peak_db - 15) / 20)
    noise_db = max(20 * np.log10(loud) - rng.uniform(12, 50), -95.0)
    if noise_only:
        wet = wet * 0
    noise = room_noise(n, rng, noise_kind) * 10 ** (noise_db / 20)
    noise = mic_colouring(noise, rng)
    x = wet + noise
    if rng.random() < 0.25:  # an overdriven input stage
        drive = rng.uniform(1.0, 3.0)
        x = np.tanh(x * drive) / drive
    return np.clip(x, -1, 1).astype(np.float32)


# ----- features and labels ----------------------------------------------------------------------

def band_edges():
    def hz_to_mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    def mel_to_hz(m):
        return 700.0 * (10.0 ** (m / 2595.0) - 1.0)

    return mel_to_hz(np.linspace(hz_to_mel(FMIN), hz_to_mel(FMAX), BANDS + 2))


@functools.lru_cache(maxsize=None)
def filterbank(n_fft):
    """Triangular mel bands, each at least two bins wide, summing to one: [n_fft/2 + 1, 229]."""
    freqs = np.arange(n_fft // 2 + 1) * RATE / n_fft
    step = RATE / n_fft
    edges = band_edges()
    fb = np.zeros((freqs.size, BANDS))
    for b in range(BANDS):
        mid = edges[b + 1]
        lo, hi = min(edges[b], mid - step), max(edges[b + 2], mid + step)
        fb[:, b] = np.maximum(0.0, np.minimum((freqs - lo) / (mid - lo), (hi - freqs) / (hi - mid)))
        fb[:, b] /= fb[:, b].sum()
    return fb.astype(np.float32)


@functools.lru_cache(maxsize=None)
def window(n):
    return (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / n)).astype(np.float32)


def _log_mel(frames, n):
    spec = np.fft.rfft(frames * window(n)[None, :], axis=1)
    power = (spec.real ** 2 + spec.imag ** 2) / n
    return np.log10(power.astype(np.float32) @ filterbank(n) + 1e-10).astype(np.float32)


def features(audio):
    """Per chunk: log mel of the last 2048 and of the last 512 samples ([chunks, 229] each), and
    the tracked level (the loudest band, falling slowly)."""
    chunks = audio.size // CHUNK
    padded = np.concatenate([np.zeros(LONG, np.float32), audio[:chunks * CHUNK].astype(np.float32)])
    ends = (np.arange(chunks) + 1) * CHUNK + LONG
    long_frames = padded[ends[:, None] - LONG + np.arange(LONG)[None, :]]
    short_frames = padded[ends[:, None] - SHORT + np.arange(SHORT)[None, :]]
    long_mel, short_mel = _log_mel(long_frames, LONG), _log_mel(short_frames, SHORT)
    peak = np.maximum(long_mel.max(axis=1), FLOOR)
    steps = np.arange(chunks) * LEVEL_DECAY
    level = np.maximum(np.maximum.accumulate(peak + steps) - steps, FLOOR)
    return long_mel, short_mel, level.astype(np.float32)


def harmonic_bands(count=4):
    """[88, count]: the mel band nearest each key's first `count` harmonics."""
    centres = band_edges()[1:-1]
    f0 = 440.0 * 2.0 ** ((np.arange(88) + 21 - 69) / 12.0)
    hz = f0[:, None] * np.arange(1, count + 1)[None, :]
    return np.abs(centres[None, None, :] - hz[:, :, None]).argmin(axis=2).astype(np.int64)


def labels(notes, chunks):
    """Per chunk and key: onset (a chunk ending within ONSET_SPAN after an onset) and sounding."""
    onset = np.zeros((chunks, 88), np.float32)
    sounding = np.zeros((chunks, 88), np.float32)
    ends = (np.arange(chunks) + 1) * CHUNK / RATE
    for on, off, pitch in notes:
        k = int(pitch) - 21
        onset[(ends > on) & (ends <= on + ONSET_SPAN), k] = 1
        sounding[(ends > on) & (ends <= off), k] = 1
    return onset, sounding


def note_rows(piece):
    return np.array([[n.onset, n.sounding, n.pitch] for n in piece.notes], np.float32).reshape(-1, 3)


def dry_piece(seed, salamander=None, pianos=PIANOS):
    """The dry render of piece `seed` on the piano its seed picks, with its notes."""
    piano = pianos[(seed // 3) % len(pianos)]
    rng = np.random.default_rng([seed, 7])
    piece = make_piece(seed)
    return render_dry(piece, piano, rng, salamander), note_rows(piece), piano


def score_onsets(onsets, notes, tolerance=0.150):
    """onsets: (seconds, pitch) pairs; an onset counts when it comes 0-150 ms after an unmatched
    true onset of the same key, the earliest such. Returns (matched, onsets, true onsets,
    latencies of the matched)."""
    truth = sorted((float(on), int(p)) for on, _, p in notes)
    used = [False] * len(truth)
    latencies = []
    for t, pitch in sorted(onsets):
        for i, (on, p) in enumerate(truth):
            if p == pitch and not used[i] and 0 <= t - on <= tolerance:
                used[i] = True
                latencies.append(t - on)
                break
    return len(latencies), len(onsets), len(truth), latencies

"""What lies between a piano and a recording: the room, the microphone, the recorder.

Synthetic rooms (early reflections and a tail whose high frequencies die sooner, reverberation
times 0.2-2.5 s), microphone colouration (resonances, tilt, roll-offs, a near reflection's comb),
compression, noise and hum, and lossy codecs through ffmpeg. Each step keeps the timing of the
audio, so the notes' times stay the labels.
"""
import os
import subprocess
import tempfile

import numpy as np

RATE = 44100
BAND_EDGES = [0, 500, 2000, 6000, RATE / 2]


def fft_size(n):
    return 1 << int(np.ceil(np.log2(n)))


def room_response(rng, rt60, rate=RATE):
    """A stereo room impulse response with reverberation time `rt60` (seconds) in the mid band:
    direct sound, a few early reflections, then decaying noise whose bands decay at their own
    rates (lows a little slower, highs much faster)."""
    length = int(min(rt60 * 1.2, 3.0) * rate)
    t = np.arange(length) / rate
    ir = np.zeros((2, length))
    ir[:, 0] = 1.0
    for _ in range(int(rng.integers(4, 14))):
        at = int(rng.uniform(0.002, 0.04) * rate)
        ir[:, at] += rng.uniform(-0.5, 0.5, size=2)
    pre_delay = rng.uniform(0.005, 0.03)
    size = fft_size(length)
    freqs = np.fft.rfftfreq(size, 1.0 / rate)
    tail = np.zeros((2, length))
    for lo, hi, stretch in zip(BAND_EDGES, BAND_EDGES[1:], [rng.uniform(1.0, 1.3), 1.0, rng.uniform(0.6, 0.85),
                                                           rng.uniform(0.3, 0.6)]):
        noise = np.fft.rfft(rng.standard_normal((2, size)), axis=1)
        noise[:, (freqs < lo) | (freqs >= hi)] = 0
        band = np.fft.irfft(noise, size, axis=1)[:, :length]
        tail += band * np.exp(-6.91 * t / (rt60 * stretch))
    tail[:, t < pre_delay] = 0
    tail *= np.clip((t - pre_delay) / 0.02, 0, 1)  # the diffuse tail builds up
    direct_to_reverb = 10 ** (rng.uniform(-8, 8) / 20)
    tail *= np.sqrt(np.sum(ir ** 2) / (np.sum(tail ** 2) + 1e-12)) / direct_to_reverb
    return ir + tail


def convolve(audio, ir):
    """Each channel of `audio` through the IR channel of the same index (the first for mono IRs),
    cut to the input's length."""
    n = audio.shape[1]
    size = fft_size(n + ir.shape[1])
    spec = np.fft.rfft(audio, size, axis=1) * np.fft.rfft(ir[:audio.shape[0]], size, axis=1)
    return np.fft.irfft(spec, size, axis=1)[:, :n].astype(np.float32)


def colour_curve(rng, freqs):
    """A microphone and placement's colouration as gains per frequency: a tilt, a low cut, a high
    roll-off, a few resonances and sometimes the comb of a near reflection."""
    f = np.maximum(freqs, 10.0)
    octaves = np.log2(f / 1000.0)
    db = rng.uniform(-3.0, 3.0) * octaves  # spectral tilt, dB per octave around 1 kHz
    for _ in range(int(rng.integers(1, 5))):
        centre, q, gain = np.exp(rng.uniform(np.log(80), np.log(12000))), rng.uniform(0.7, 4), rng.normal(0, 5)
        db += gain / (1 + (q * (f / centre - centre / f)) ** 2)
    curve = 10 ** (np.clip(db, -30, 18) / 20)
    low_cut = rng.uniform(20, 150)
    curve *= 1 / np.sqrt(1 + (low_cut / f) ** 4)
    high_cut = rng.uniform(5000, 20000)
    curve *= 1 / np.sqrt(1 + (f / high_cut) ** (2 * int(rng.integers(1, 4))))
    if rng.random() < 0.3:
        delay, gain = rng.uniform(0.0005, 0.005), rng.uniform(0.2, 0.6)
        curve = curve * np.abs(1 + gain * np.exp(-2j * np.pi * freqs * delay))
    return curve


def colour(audio, rng):
    size = fft_size(audio.shape[1])
    curve = colour_curve(rng, np.fft.rfftfreq(size, 1.0 / RATE))
    return np.fft.irfft(np.fft.rfft(audio, size, axis=1) * curve, size, axis=1)[:, :audio.shape[1]].astype(np.float32)


def compress(audio, rng):
    """A compressor on 10 ms blocks: the level over a threshold shrinks by a ratio, with its own
    attack and release, the gain changes interpolated between block centres."""
    block = 441
    n = audio.shape[1]
    count = -(-n // block)
    padded = np.zeros((audio.shape[0], count * block), np.float32)
    padded[:, :n] = audio
    level = 10 * np.log10(np.mean(padded.reshape(audio.shape[0], count, block) ** 2, axis=(0, 2)) + 1e-12)
    threshold = np.percentile(level, 95) - rng.uniform(3, 20)
    ratio = rng.uniform(2, 8)
    attack, release = np.exp(-1 / rng.uniform(0.5, 3)), np.exp(-1 / rng.uniform(5, 40))
    cut = np.maximum(level - threshold, 0) * (1 - 1 / ratio)
    smooth, state = np.empty(count), 0.0
    for i, c in enumerate(cut):
        state = c + (state - c) * (attack if c > state else release)
        smooth[i] = state
    gain = 10 ** (-np.interp(np.arange(n), np.arange(count) * block + block / 2, smooth) / 20)
    return (audio * gain).astype(np.float32)


def add_noise(audio, rng):
    """Background noise (white, pink or brown) and sometimes mains hum, 20-60 dB under the music."""
    level = np.sqrt(np.mean(audio ** 2)) + 1e-9
    noise = rng.standard_normal(audio.shape)
    kind = rng.integers(0, 3)
    if kind:
        size = fft_size(audio.shape[1])
        f = np.maximum(np.fft.rfftfreq(size, 1.0 / RATE), 20.0)
        spec = np.fft.rfft(noise, size, axis=1) / f ** (0.5 * kind)
        noise = np.fft.irfft(spec, size, axis=1)[:, :audio.shape[1]]
    noise /= np.std(noise) + 1e-12
    out = audio + noise * level * 10 ** (-rng.uniform(20, 60) / 20)
    if rng.random() < 0.2:
        t = np.arange(audio.shape[1]) / RATE
        mains = rng.choice([50.0, 60.0])
        hum = sum(np.sin(2 * np.pi * mains * h * t + rng.uniform(0, 6.3)) / h for h in range(1, 6))
        out = out + hum[None, :] * level * 10 ** (-rng.uniform(30, 60) / 20)
    return out.astype(np.float32)


CODECS = [("libmp3lame", "mp3", [64, 96, 128, 192]), ("aac", "adts", [64, 96, 128]),
          ("libopus", "ogg", [24, 32, 48, 64, 96]), ("libvorbis", "ogg", [64, 96, 128])]


def lossy(audio, rng, codec=None):
    """Audio through an encoder and decoder (ffmpeg; CODECS[codec], else a random one), sometimes
    at a lower rate, aligned back to the input by cross-correlation, since decoders differ in the
    delay they leave."""
    encoder, container, rates = CODECS[int(rng.integers(0, len(CODECS))) if codec is None else codec]
    bitrate = int(rng.choice(rates))
    channels, n = audio.shape
    peak = np.max(np.abs(audio)) + 1e-9
    scaled = audio / peak * 0.9
    args = ["-ar", str(int(rng.choice([22050, 32000, 44100])))] if encoder != "libopus" else []
    with tempfile.TemporaryDirectory() as tmp:
        raw, coded, back = (os.path.join(tmp, name) for name in ("in.f32", f"coded.{container}", "out.f32"))
        scaled.T.astype("<f4").tofile(raw)
        subprocess.run(["ffmpeg", "-v", "error", "-f", "f32le", "-ar", str(RATE), "-ac", str(channels), "-i", raw,
                        *args, "-c:a", encoder, "-b:a", f"{bitrate}k", coded], check=True)
        subprocess.run(["ffmpeg", "-v", "error", "-i", coded, "-f", "f32le", "-ar", str(RATE), "-ac", str(channels),
                        back], check=True)
        out = np.fromfile(back, dtype="<f4").reshape(-1, channels).T
    lag = best_lag(scaled.mean(axis=0), out.mean(axis=0), 8192)
    aligned = np.zeros_like(audio)
    src = out[:, max(lag, 0):]
    aligned[:, max(-lag, 0):max(-lag, 0) + src.shape[1]] = src[:, :n - max(-lag, 0)]
    return (aligned * peak / 0.9).astype(np.float32)


def best_lag(reference, other, most):
    """The shift (samples) of `other` against `reference` with the highest correlation, within
    +-most: other[i + lag] lines up with reference[i]."""
    size = fft_size(len(reference) + len(other))
    corr = np.fft.irfft(np.fft.rfft(other, size) * np.conj(np.fft.rfft(reference, size)), size)
    candidates = np.concatenate([corr[:most + 1], corr[-most:]])
    lags = np.concatenate([np.arange(most + 1), np.arange(-most, 0)])
    return int(lags[np.argmax(candidates)])


def recording_chain(audio, rng):
    """A random room, microphone and recorder for a dry rendering."""
    if rng.random() < 0.75:
        audio = convolve(audio, room_response(rng, float(np.exp(rng.uniform(np.log(0.2), np.log(2.5))))))
    audio = colour(audio, rng)
    if rng.random() < 0.3:
        audio = compress(audio, rng)
    if rng.random() < 0.8:
        audio = add_noise(audio, rng)
    if rng.random() < 0.25:
        audio = lossy(audio, rng)
    if rng.random() < 0.3:
        audio = np.repeat(audio.mean(axis=0, keepdims=True), audio.shape[0], axis=0)
    peak = np.max(np.abs(audio)) + 1e-9
    return (audio / peak * 10 ** (rng.uniform(-30, -1) / 20)).astype(np.float32)

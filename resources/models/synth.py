"""A piano made by our own code, for timbres the two sampled pianos lack.

Each string is a set of stiff-string partials f_k = k f0 sqrt(1 + B k^2) with an inharmonicity B
that grows toward both ends of the keyboard; partials decay in two stages (prompt and aftersound)
and faster the higher they are; unison strings a few cents apart make them beat; the hammer's
strike position and hardness shape the spectrum, brighter the harder the key is struck; a short
noise burst is the hammer's knock; the damper ends a note at its sound's end, except in the top
octaves, which have no dampers. Every piano is drawn from a seed.
"""
import numpy as np

RATE = 44100


class SynthPiano:
    def __init__(self, rng, rate=RATE):
        self.rate = rate
        self.rng = rng
        r = rng.uniform
        # inharmonicity: log10 B over the keyboard, lowest near the middle of the bass strings
        self.b_low, self.b_mid, self.b_high = r(-3.9, -3.2), r(-4.6, -4.0), r(-2.6, -1.9)
        self.b_knee = r(36, 48)
        self.stretch_cents = r(-4, 12)  # extra stretch per octave away from A4, beyond B's own
        self.t60_low, self.t60_high = r(12, 30), r(0.8, 3.0)  # fundamental's decay at A0 and C8
        self.partial_damping = r(0.4, 2.0)
        self.prompt = r(0.3, 0.8)  # share of the prompt stage, which decays `prompt_speed` times faster
        self.prompt_speed = r(4, 12)
        self.strike = r(1 / 9, 1 / 7)  # hammer position along the string
        self.hardness = r(0.6, 1.6)
        self.dynamic_db = r(30, 48)
        self.detune_cents = r(0.2, 3.0)
        self.damper_tau = r(0.04, 0.3)
        self.damper_top = int(rng.integers(86, 95))
        self.knock = r(0.0, 0.1)
        self.attack = r(0.5, 1.5)
        self.pan = r(0.0, 0.6)

    def inharmonicity(self, pitch):
        log_b = np.interp(pitch, [21, self.b_knee, 108], [self.b_low, self.b_mid, self.b_high])
        return 10.0 ** log_b

    def note(self, pitch, velocity, seconds):
        """Stereo samples of one note whose key (or pedal) holds it `seconds`."""
        rng = self.rng
        f0 = 440.0 * 2 ** ((pitch - 69) / 12) * 2 ** (self.stretch_cents * (pitch - 69) / 12 / 1200)
        inharm = self.inharmonicity(pitch)
        k = np.arange(1, 65, dtype=np.float64)
        freqs = k * f0 * np.sqrt(1 + inharm * k * k)
        keep = freqs < min(0.45 * self.rate, 16000)
        k, freqs = k[keep], freqs[keep]
        loud = velocity / 127.0
        # harder strikes reach higher partials; the strike position cuts partials at its nodes
        tilt = float(np.clip(2.2 - 1.2 * loud * self.hardness, 0.6, 2.4))
        amps = k ** -tilt * (0.15 + np.abs(np.sin(np.pi * k * self.strike)))
        amps *= np.exp(-freqs / (2500 + 9000 * loud * self.hardness))
        amps /= np.sqrt(np.sum(amps ** 2)) + 1e-12
        t60 = np.exp(np.interp(pitch, [21, 108], np.log([self.t60_low, self.t60_high])))
        # the fundamental keeps the key's decay time; partials above it die sooner
        slow = 6.91 / t60 * (1 + self.partial_damping * ((freqs - freqs[0]) / 1000.0) ** 1.2)
        damped = pitch <= self.damper_top
        tail = min(5 * self.damper_tau, 1.0) if damped else 1.0
        length = int((seconds + tail) * self.rate)
        # Each partial is a sum of damped complex exponentials (strings x decay stages); a block of
        # them is one matrix product, far cheaper than evaluating sines sample by sample.
        strings = 1 if pitch < 32 else 2 if pitch < 45 else 3
        detune = (rng.uniform(-1, 1, size=strings) * self.detune_cents) if strings > 1 else np.zeros(1)
        f = (freqs[:, None] * 2 ** (detune[None, :] / 1200)).ravel()
        a = np.repeat(amps / strings, strings)
        decay = np.concatenate([np.repeat(slow, strings) * self.prompt_speed, np.repeat(slow, strings)])
        f = np.concatenate([f, f])
        a = np.concatenate([a * self.prompt, a * (1 - self.prompt)])
        phase = np.tile(rng.uniform(0, 2 * np.pi, size=len(f) // 2), 2)
        log_pole = (-decay + 2j * np.pi * f) / self.rate
        block = 1024
        blocks = -(-length // block)
        fine = np.exp(log_pole[:, None] * np.arange(32)[None, :])  # powers 0..31, then steps of 32
        coarse = np.exp(log_pole[:, None] * (32 * np.arange(block // 32))[None, :])
        basis = (coarse[:, :, None] * fine[:, None, :]).reshape(len(f), block)
        basis[np.abs(basis) < 1e-9] = 0
        basis = basis.astype(np.complex64)
        coef = (a * np.exp(1j * phase))[None, :] * np.exp(log_pole[None, :] * (block * np.arange(blocks))[:, None])
        coef[np.abs(coef) < 1e-9] = 0  # subnormal floats would slow the product a hundredfold
        wave = (coef.astype(np.complex64) @ basis).real.ravel()[:length].astype(np.float64)
        t = np.arange(length) / self.rate
        # the hammer stays on the string a few milliseconds, shorter the harder it strikes
        wave *= 1 - np.exp(-t / (0.0005 + 0.003 * (1 - loud) * self.attack))
        if damped:
            release = np.exp(-np.clip(t - seconds, 0, None) / self.damper_tau)
            wave *= release
        if self.knock > 0:  # the hammer's knock: a short band of noise
            n = int(0.03 * self.rate)
            burst = rng.standard_normal(n) * np.exp(-np.arange(n) / (0.004 * self.rate))
            burst = np.convolve(burst, np.ones(4) / 4, mode="same")
            wave[:n] += self.knock * loud * burst
        gain = 10 ** ((loud - 1) * self.dynamic_db / 20)
        side = np.clip((pitch - 64.5) / 43.5, -1, 1) * self.pan
        return np.stack([wave * (1 - side) * gain, wave * (1 + side) * gain]).astype(np.float32)

    def render(self, notes, release=1.0):
        """notes: rows (onset, seconds, pitch, velocity) -> stereo audio until the last note has faded."""
        saved = self.damper_tau
        self.damper_tau *= release
        parts = [(int(round(on * self.rate)), self.note(int(p), int(v), dur)) for on, dur, p, v in notes]
        self.damper_tau = saved
        length = max((start + part.shape[1] for start, part in parts), default=0)
        audio = np.zeros((2, length), np.float32)
        for start, part in parts:
            audio[:, start:start + part.shape[1]] += part
        return audio

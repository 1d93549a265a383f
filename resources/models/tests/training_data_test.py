"""The training data's pianos, rooms and pieces keep what the labels promise: the notes' times,
pitches and ends."""
import os
import sys
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import dataset  # noqa: E402
import hand_pieces  # noqa: E402
import pieces  # noqa: E402
import rooms  # noqa: E402
import synth  # noqa: E402

RATE = dataset.RATE


def first_sound(audio, threshold=0.05):
    """Seconds to the first sample above `threshold` of the peak."""
    mono = np.abs(audio).max(axis=0)
    return np.argmax(mono > threshold * mono.max()) / RATE


def peak_frequency(signal, lo, hi):
    spec = np.abs(np.fft.rfft(signal * np.hanning(len(signal)), 1 << 20))
    freqs = np.fft.rfftfreq(1 << 20, 1.0 / RATE)
    band = (freqs > lo) & (freqs < hi)
    return freqs[band][np.argmax(spec[band])]


def cents(a, b):
    return 1200 * np.log2(a / b)


class SynthPianoTest(unittest.TestCase):
    def test_partials_follow_the_stiff_string_and_the_damper_ends_the_note(self):
        piano = synth.SynthPiano(np.random.default_rng(3))
        piano.knock = 0.0
        piano.stretch_cents = 0.0
        piano.detune_cents = 0.5  # unison strings this close leave each partial's peak in place
        for pitch in (33, 57, 69, 81):
            f0 = 440.0 * 2 ** ((pitch - 69) / 12)
            wave = piano.note(pitch, 80, 1.0)[0]
            b = piano.inharmonicity(pitch)
            for k in (1, 3):
                want = k * f0 * np.sqrt(1 + b * k * k)
                got = peak_frequency(wave[:RATE], want * 0.97, want * 1.03)
                self.assertLess(abs(cents(got, want)), 5, (pitch, k))
            held, after = wave[int(0.5 * RATE):RATE], wave[int((1.0 + 4 * piano.damper_tau) * RATE):]
            self.assertLess(np.abs(after).max(), 0.02 * np.abs(held).max(), pitch)

    def test_the_top_strings_have_no_damper(self):
        piano = synth.SynthPiano(np.random.default_rng(4))
        top = piano.note(108, 90, 0.2)[0]
        self.assertGreater(len(top), int(1.1 * RATE))
        self.assertGreater(np.abs(top[int(0.7 * RATE):int(0.8 * RATE)]).max(),
                           0.01 * np.abs(top[:int(0.1 * RATE)]).max())

    def test_louder_keys_are_louder_and_brighter(self):
        piano = synth.SynthPiano(np.random.default_rng(5))
        piano.knock = 0.0

        def spectrum(velocity):  # averaged over renders: the unison strings' beating varies
            return np.mean([np.abs(np.fft.rfft(piano.note(60, velocity, 0.5)[0][:RATE // 4])) ** 2
                            for _ in range(8)], axis=0)

        soft, loud = spectrum(30), spectrum(110)
        self.assertGreater(loud.sum(), 16 * soft.sum())
        high = np.fft.rfftfreq(RATE // 4, 1.0 / RATE) > 1500
        self.assertGreater(loud[high].sum() / loud.sum(), 2 * soft[high].sum() / soft.sum())


class DetunedRenderingTest(unittest.TestCase):
    def test_a_retuned_group_keeps_its_notes_times(self):
        rng = np.random.default_rng(6)
        piano = synth.SynthPiano(rng)
        piano.knock = 0.0
        piano.stretch_cents = 0.0
        for cents_up in (-30.0, 0.0, 25.0):
            ratio = 2 ** (cents_up / 1200)
            audio = dataset.render_group([(1.0, 1.8, 1.8, 69, 90)], [], "synth", ratio, 1.0, rng, None, piano)
            self.assertAlmostEqual(first_sound(audio), 1.0, delta=0.003)
            fundamental = 440.0 * np.sqrt(1 + piano.inharmonicity(69))
            got = peak_frequency(audio[0, int(1.05 * RATE):int(1.75 * RATE)], 400, 480)
            self.assertAlmostEqual(cents(got, fundamental), cents_up, delta=5)


class RoomTest(unittest.TestCase):
    def test_reverberation_time_is_the_one_asked_for(self):
        for rt60 in (0.3, 1.0, 2.2):
            ir = rooms.room_response(np.random.default_rng(7), rt60)[0]
            size = rooms.fft_size(len(ir))
            spec = np.fft.rfft(ir, size)
            freqs = np.fft.rfftfreq(size, 1.0 / RATE)
            spec[(freqs < 500) | (freqs >= 2000)] = 0
            mid = np.fft.irfft(spec, size)[:len(ir)]
            # Schroeder's backward integral, fitted from -5 to -25 dB
            energy = np.cumsum(mid[::-1] ** 2)[::-1]
            db = 10 * np.log10(energy / energy[0] + 1e-30)
            t5, t25 = np.argmax(db < -5) / RATE, np.argmax(db < -25) / RATE
            self.assertAlmostEqual(3 * (t25 - t5), rt60, delta=0.25 * rt60)

    def test_codecs_leave_the_notes_where_they_were(self):
        clicks = np.zeros((2, 3 * RATE), np.float32)
        t = np.arange(int(0.3 * RATE)) / RATE
        for at in (0.5, 1.3, 2.1):
            start = int(at * RATE)
            clicks[:, start:start + len(t)] = np.sin(2 * np.pi * 523.0 * t) * np.exp(-t / 0.05)
        for index, (encoder, _, _) in enumerate(rooms.CODECS):
            out = rooms.lossy(clicks, np.random.default_rng(index), codec=index)
            self.assertEqual(out.shape, clicks.shape)
            self.assertAlmostEqual(first_sound(out, 0.2), first_sound(clicks, 0.2), delta=0.002, msg=encoder)


class RealPieceTest(unittest.TestCase):
    def test_pieces_are_playable_and_follow_from_their_seed(self):
        for seed in range(1, 30):
            piece = pieces.make_real_piece(seed)
            self.assertTrue(piece.notes)
            self.assertEqual([(n.onset, n.pitch) for n in piece.notes],
                             [(n.onset, n.pitch) for n in pieces.make_real_piece(seed).notes])
            by_key = {}
            for n in piece.notes:
                self.assertTrue(pieces.LOW <= n.pitch <= pieces.HIGH)
                self.assertTrue(1 <= n.velocity <= 127)
                self.assertGreaterEqual(n.sounding, n.offset - 1e-9)
                self.assertGreater(n.offset, n.onset)
                by_key.setdefault(n.pitch, []).append(n)
            for notes in by_key.values():  # one key sounds once at a time
                for a, b in zip(notes, notes[1:]):
                    self.assertLessEqual(a.sounding, b.onset + 1e-9)
            for down, up in piece.pedals:
                self.assertLess(down, up)

    def test_the_realistic_textures_are_there(self):
        """Over a few dozen pieces: soft notes, pedal-held notes, rolled chords, trills and
        quickly repeated keys all occur in fair numbers."""
        soft = held = rolled = trilled = repeated = total = 0
        for seed in range(1, 40):
            notes = pieces.make_real_piece(seed).notes
            total += len(notes)
            soft += sum(n.velocity < 40 for n in notes)
            held += sum(n.sounding > n.offset + 0.2 for n in notes)
            on = np.array([n.onset for n in notes])
            gaps = np.diff(np.sort(on))
            rolled += int(np.sum((gaps > 0.025) & (gaps < 0.08)))
            pitch = np.array([n.pitch for n in notes])
            for p in set(pitch):
                times = np.sort(on[pitch == p])
                step = np.diff(times)
                repeated += int(np.sum(step < 0.5))
                trilled += int(np.sum((step > 0.1) & (step < 0.3)))
        self.assertGreater(soft / total, 0.1)
        self.assertGreater(held / total, 0.2)
        self.assertGreater(rolled, 100)
        self.assertGreater(repeated / total, 0.1)
        self.assertGreater(trilled, 100)


def passes_held_key(notes, i):
    """Whether note i lies beyond a key the other hand holds as it starts (chords apart)."""
    t, _, p, left, _ = notes[i]
    return any(o[3] != left and o[0] + 30 < t < o[0] + o[1] and (p > o[2] if left else p < o[2])
               for o in notes)


class HandPieceTest(unittest.TestCase):
    def test_hands_that_meet_do_not_pass_a_key_the_other_hand_holds(self):
        """Where hands meet, a tune lies in the left hand or one hand runs over the keyboard, a
        pianist reading the notes would give a key beyond the other hand's held key to that other
        hand; the labels must not say otherwise (before, about one note in six did)."""
        passed, total = {}, {}
        for seed in range(1, 25):
            notes, names = hand_pieces.piece(seed, weights={"hands_meet": 1, "solo_run": 1, "tune_in_left_hand": 1,
                                                            "crossing": 0, "tune_over_accompaniment": 0,
                                                            "two_hand_runs": 0, "four_part": 0})
            for i, name in enumerate(names):
                self.assertIn(name, hand_pieces.UNTANGLED)
                total[name] = total.get(name, 0) + 1
                passed[name] = passed.get(name, 0) + passes_held_key(notes, i)
        for name in hand_pieces.UNTANGLED:
            self.assertGreater(total[name], 500, name)
            self.assertLess(passed[name] / total[name], 0.01, name)

    def test_a_note_beyond_the_other_hands_held_key_is_left_out_or_the_chord_let_go(self):
        left_chord = (0, 2000, 64, True, 0)
        cases = [
            # (texture, the later note, the left chord's end, the later note kept)
            ("hands_meet", (500, 200, 60, False, 0), 2000, False),   # right hand under the held chord
            ("hands_meet", (500, 200, 67, False, 0), 2000, True),    # above it: fine
            ("hands_meet", (2100, 200, 60, False, 0), 2000, True),   # after it ends
            ("crossing", (500, 200, 60, False, 0), 2000, True),      # crossing is the point there
            ("solo_run", (500, 200, 60, False, 0), 500, True),       # a run reaching a held chord ends it
        ]
        for texture, later, chord_end, kept in cases:
            with self.subTest(texture=texture, later=later):
                notes, names = hand_pieces.untangle([left_chord, later], [texture] * 2)
                self.assertEqual(later in notes, kept)
                self.assertEqual(notes[0][0] + notes[0][1], chord_end)


if __name__ == "__main__":
    unittest.main()

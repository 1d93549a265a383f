#!/usr/bin/python3
"""Trains the streaming (microphone) model and exports its weights.

  stream_train.py generate DATA [--render-piano B --salamander DIR]  dry renders into DATA (until stopped)
  stream_train.py train DATA CKPT_DIR [--threads 2]                   train, resuming from CKPT_DIR/last.pt
                 [--init WEIGHTS]                                     or, without one, from exported weights
  stream_train.py tune CHECKPOINT [--pieces N]                        thresholds on the validation pieces
                 [--render-piano B --salamander DIR]                  (train and tune: the sampled piano's
                                                                      too; three pieces in a row share a piano)
  stream_train.py export CHECKPOINT OUT --onset T --hold T --sounding T   weights (half precision) for
                                                                      make_models.py trained --stream-weights

The model runs once per 512-sample chunk (stream_graph.py builds the same computation as an ONNX
graph): two convolutions over the mel bands of the last three frames of two resolutions, a dense
layer, a GRU carried from chunk to chunk, and per key an onset and a sounding score. Training
pieces use seeds from 100000 on, validation pieces 900000 on; held-out benchmark pieces (seeds
below 100000) and their rooms are never used here.
"""
import argparse
import glob
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import stream_data as sd  # noqa: E402

TRAIN_SEED_BASE = 100000
VALIDATION_SEED_BASE = 900000
SEQ = 200  # chunks per training sequence (6.4 s)
REL_FLOOR = -6.0
EMBED = 160
HIDDEN = 128
CONV = (16, 16)
POOL = 4
HARMONICS = 4
KEYED_EMBED = 128
KEYED_HIDDEN = 64
KEYED_CTX = 16
KEYED_WIDTH = 48


def torch_setup(threads):
    import torch
    torch.set_num_threads(threads)
    return torch


# ----- data -------------------------------------------------------------------------------------

VARIANTS = 3  # rooms per dry render


def heard_example(path, dry, notes, rng, noise_only=False):
    """Writes the features of one hearing of `dry` (a room, a microphone, noise, a level)."""
    long_mel, short_mel, level = sd.features(sd.in_room(dry, rng, noise_only=noise_only))
    tmp = path + ".tmp.npz"
    np.savez(tmp, long_mel=long_mel.astype(np.float16), short_mel=short_mel.astype(np.float16), level=level,
             notes=notes[:0] if noise_only else notes)
    os.replace(tmp, path)


def renderer(args):
    """The sampled piano when the build's renderer is given, and the pianos to play on."""
    if not args.render_piano:
        return None, ("fluidr3", "synth")
    import dataset
    return dataset.Salamander(args.render_piano, args.salamander), sd.PIANOS


def cmd_generate(args):
    """Dry renders (kept, slow to make) and their hearings in rooms (features, what training reads)."""
    os.makedirs(args.data, exist_ok=True)
    salamander, pianos = renderer(args)
    k = args.start
    while True:
        seed = TRAIN_SEED_BASE + k
        k += 1
        dry_path = os.path.join(args.data, f"dry-{seed}.npz")
        heard = [os.path.join(args.data, f"heard-{seed}-{v}.npz") for v in range(VARIANTS)]
        if all(os.path.exists(p) for p in heard):
            continue
        if os.path.exists(dry_path):
            with np.load(dry_path) as z:
                audio, notes = z["audio"].astype(np.float32), z["notes"]
        else:
            audio, notes, piano = sd.dry_piece(seed, salamander, pianos)
            tmp = dry_path + ".tmp.npz"
            np.savez(tmp, audio=audio.astype(np.float16), notes=notes, piano=piano)
            os.replace(tmp, dry_path)
        rng = np.random.default_rng([seed, 11])
        for v, path in enumerate(heard):
            heard_example(path, audio, notes, rng, noise_only=(v == 0 and k % 8 == 0))


class Pool:
    """Hearings held in memory; new ones join as they appear."""

    def __init__(self, data, limit=6000):
        self.data, self.limit, self.cache, self.seen = data, limit, {}, 0.0

    def refresh(self, rng):
        if time.time() - self.seen < 60:
            return
        self.seen = time.time()
        files = sorted(glob.glob(os.path.join(self.data, "heard-*[0-9].npz")))
        for f in (f for f in files if f not in self.cache):
            if len(self.cache) >= self.limit:
                del self.cache[list(self.cache)[int(rng.integers(0, len(self.cache)))]]
            with np.load(f) as z:
                self.cache[f] = (z["long_mel"], z["short_mel"], z["level"], z["notes"])

    def sample(self, rng):
        self.refresh(rng)
        keys = list(self.cache)
        return self.cache[keys[int(rng.integers(0, len(keys)))]]


SILENT_START = 0.15  # share of sequences heard as a stream that starts, or resumes, out of digital silence


def _tail_energy():
    """The share of the long window's energy in its last one, two and three chunks: how much of a
    sound that began at a chunk's start the long frames of that chunk and the next two hold."""
    w = sd.window(sd.LONG).astype(np.float64) ** 2
    return np.array([w[-(j + 1) * sd.CHUNK:].sum() / w.sum() for j in range(sd.LONG // sd.CHUNK - 1)])


TAIL_ENERGY = _tail_energy()


def silent_start(long_mel, short_mel, notes, begin):
    """The frames and notes of a stretch whose sound begins at chunk `begin` out of digital silence:
    the frames before are silent, the long frames that straddle the start hold only its share of
    the window, the level is tracked afresh, and notes struck before the start have no onset."""
    first = begin + 2  # frames start two chunks before the stretch
    long_mel, short_mel = long_mel.copy(), short_mel.copy()
    long_mel[:first] = sd.FLOOR
    short_mel[:first] = sd.FLOOR
    for j, share in enumerate(TAIL_ENERGY):
        if first + j < long_mel.shape[0]:
            long_mel[first + j] = np.log10(np.maximum(10.0 ** long_mel[first + j] * share, 10.0 ** sd.FLOOR))
    peak = np.maximum(long_mel.max(axis=1), sd.FLOOR)
    steps = np.arange(peak.size) * sd.LEVEL_DECAY
    level = (np.maximum.accumulate(peak + steps) - steps).astype(np.float32)
    notes = notes.copy()
    notes[notes[:, 0] < begin * sd.CHUNK / sd.RATE, 0] = -1.0
    return long_mel, short_mel, level, notes


def sequence(long_mel, short_mel, level, notes, rng, chunks=SEQ):
    """A random stretch of a hearing: its frames (two earlier ones first) and labels; now and then
    heard from digital silence on."""
    total = long_mel.shape[0]
    start = int(rng.integers(2, max(3, total - chunks)))
    frames = slice(start - 2, start + chunks)
    pad = lambda a: np.pad(a.astype(np.float32), [(0, chunks + 2 - a.shape[0])] + [(0, 0)] * (a.ndim - 1),  # noqa: E731
                           constant_values=sd.FLOOR)
    long_mel, short_mel, level = pad(long_mel[frames]), pad(short_mel[frames]), pad(level[frames])
    shifted = notes.copy()
    shifted[:, :2] -= start * sd.CHUNK / sd.RATE
    begin = 0
    if rng.random() < SILENT_START:
        begin = int(rng.integers(0, chunks // 2))
        long_mel, short_mel, level, shifted = silent_start(long_mel, short_mel, shifted, begin)
    onset, sounding = sd.labels(shifted, chunks)
    onset[:begin] = 0
    sounding[:begin] = 0
    return long_mel, short_mel, level, onset, sounding


def batch(pool, rng, size):
    items = [sequence(*pool.sample(rng), rng) for _ in range(size)]
    return [np.stack([item[i] for item in items]) for i in range(5)]


# ----- model ------------------------------------------------------------------------------------

def frame_inputs(torch, long_mel, short_mel, level):
    """[B, T + 2, 229] frames and [B, T + 2] levels -> [B, T, 7, 229]: the level-relative mel of the
    last three frames of each resolution and the absolute long mel."""
    lv = level[:, 2:, None]
    def rel(x, back):
        end = x.shape[1] - back
        return torch.clamp(x[:, 2 - back:end] - lv, min=REL_FLOOR) / 3.0 + 1.0
    channels = [rel(long_mel, 0), rel(long_mel, 1), rel(long_mel, 2),
                rel(short_mel, 0), rel(short_mel, 1), rel(short_mel, 2), (long_mel[:, 2:] + 5.0) / 3.0]
    return torch.stack(channels, dim=2)


def build_model(torch, arch="keyed"):
    return build_keyed(torch) if arch == "keyed" else build_dense(torch)


def build_keyed(torch):
    """One small classifier shared by all keys, reading the convolution's features at the bands of
    a key's first four harmonics, a context from a GRU over the whole spectrum, and a bias per key."""
    nn = torch.nn

    class Keyed(nn.Module):
        def __init__(self):
            super().__init__()
            self.conv1 = nn.Conv1d(7, CONV[0], 5, padding=2)
            self.conv2 = nn.Conv1d(CONV[0], CONV[1], 3, padding=1)
            self.proj = nn.Linear(CONV[1] * (sd.BANDS // POOL), KEYED_EMBED)
            self.gru = nn.GRU(KEYED_EMBED, KEYED_HIDDEN, batch_first=True)
            self.ctx = nn.Linear(KEYED_HIDDEN, KEYED_CTX)
            self.key1 = nn.Linear(CONV[1] * HARMONICS + KEYED_CTX, KEYED_WIDTH)
            self.key_bias = nn.Parameter(torch.zeros(88, KEYED_WIDTH))
            self.key2 = nn.Linear(KEYED_WIDTH, 2)
            self.register_buffer("bands", torch.from_numpy(sd.harmonic_bands(HARMONICS)))
            with torch.no_grad():
                self.key2.bias.copy_(torch.tensor([-5.0, -3.0]))

        def forward(self, x, h=None):
            b, t = x.shape[:2]
            y = torch.relu(self.conv1(x.reshape(b * t, 7, sd.BANDS)))
            y = torch.relu(self.conv2(y))                                       # [BT, C, 229]
            z = torch.relu(self.proj(torch.nn.functional.max_pool1d(y, POOL).reshape(b, t, -1)))
            g, h = self.gru(z, h)
            ctx = self.ctx(g).reshape(b * t, 1, KEYED_CTX).expand(b * t, 88, KEYED_CTX)
            keys = y[:, :, self.bands].permute(0, 2, 1, 3).reshape(b * t, 88, -1)  # [BT, 88, C * H]
            k = torch.relu(self.key1(torch.cat([keys, ctx], dim=2)) + self.key_bias)
            out = self.key2(k).reshape(b, t, 88, 2)
            return out[..., 0], out[..., 1], h

    return Keyed()


def build_dense(torch):
    nn = torch.nn

    class Stream(nn.Module):
        def __init__(self):
            super().__init__()
            self.conv1 = nn.Conv1d(7, CONV[0], 5, padding=2)
            self.conv2 = nn.Conv1d(CONV[0], CONV[1], 3, padding=1)
            self.proj = nn.Linear(CONV[1] * (sd.BANDS // POOL), EMBED)
            self.gru = nn.GRU(EMBED, HIDDEN, batch_first=True)
            self.head = nn.Linear(HIDDEN + EMBED, 2 * 88)
            with torch.no_grad():
                self.head.bias[:88].fill_(-5.0)
                self.head.bias[88:].fill_(-3.0)

        def forward(self, x, h=None):
            """x [B, T, 7, 229] -> onset and sounding logits [B, T, 88] each, and the last GRU state."""
            b, t = x.shape[:2]
            y = torch.relu(self.conv1(x.reshape(b * t, 7, sd.BANDS)))
            y = torch.nn.functional.max_pool1d(torch.relu(self.conv2(y)), POOL)
            z = torch.relu(self.proj(y.reshape(b, t, -1)))
            g, h = self.gru(z, h)
            out = self.head(torch.cat([g, z], dim=2))
            return out[..., :88], out[..., 88:], h

    return Stream()


# ----- training ---------------------------------------------------------------------------------

def save_checkpoint(torch, path, model, opt, step, seconds):
    tmp = path + ".tmp"
    torch.save({"model": model.state_dict(), "opt": opt.state_dict(), "step": step, "seconds": seconds,
                "arch": "keyed" if hasattr(model, "key1") else "dense"}, tmp)
    os.replace(tmp, path)


def load_exported(torch, model, path):
    """Loads weights that `export` wrote (half precision, thresholds beside them) into `model`;
    returns the step they were exported at, so the count and the learning rate's schedule go on."""
    import make_models
    weights, metadata = make_models.read_safetensors(path)
    weights.pop("thresholds")
    state = model.state_dict()
    weights.update({name: state[name].numpy() for name in state if name == "bands"})
    model.load_state_dict({name: torch.from_numpy(value) for name, value in weights.items()})
    return int(metadata["step"])


def cmd_train(args):
    torch = torch_setup(args.threads)
    os.makedirs(args.ckpt, exist_ok=True)
    model = build_model(torch, args.arch)
    opt = torch.optim.Adam(model.parameters(), lr=args.lr)
    step, cpu_seconds = 0, 0.0
    last = os.path.join(args.ckpt, "last.pt")
    if os.path.exists(last):
        state = torch.load(last)
        model.load_state_dict(state["model"])
        opt.load_state_dict(state["opt"])
        step, cpu_seconds = state["step"], state.get("seconds", 0.0)
        print(f"resumed at step {step}", flush=True)
    elif args.init:
        step = load_exported(torch, model, args.init)
        print(f"started from {args.init} at step {step}", flush=True)
    rng = np.random.default_rng([int(time.time()), os.getpid()])
    pool = Pool(args.data)
    bce = torch.nn.functional.binary_cross_entropy_with_logits
    pos_weight = torch.tensor(args.onset_weight)
    validation = validation_set(args.validation_pieces, args.ckpt, *renderer(args))
    saved, kept, cpu_mark = time.time(), time.time(), time.process_time()
    running = None
    while True:
        for group in opt.param_groups:
            fraction = min(step / max(args.decay_steps, 1), 1.0) if args.decay_steps else 0.0
            group["lr"] = args.min_lr + (args.lr - args.min_lr) * 0.5 * (1 + np.cos(np.pi * fraction))
        long_mel, short_mel, level, onset, sounding = (torch.from_numpy(a) for a in batch(pool, rng, args.batch))
        onset_logit, sounding_logit, _ = model(frame_inputs(torch, long_mel, short_mel, level))
        loss_on = bce(onset_logit, onset, pos_weight=pos_weight)
        loss_fr = bce(sounding_logit, sounding)
        loss = loss_on + 0.5 * loss_fr
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        step += 1
        value = np.array([loss_on.item(), loss_fr.item()])
        running = value if running is None else 0.98 * running + 0.02 * value
        if step % 20 == 0:
            print(f"step {step} onset {running[0]:.4f} sounding {running[1]:.4f} pieces {len(pool.cache)}", flush=True)
        now = time.time()
        if now - saved > 300:
            cpu_seconds += time.process_time() - cpu_mark
            cpu_mark = time.process_time()
            save_checkpoint(torch, last, model, opt, step, cpu_seconds)
            saved = now
            if now - kept > 900:
                save_checkpoint(torch, os.path.join(args.ckpt, f"step-{step}.pt"), model, opt, step, cpu_seconds)
                best = validate(torch, model, validation, log=lambda line: print(line, flush=True))
                print(f"validation step {step}: F1 {best[0]:.3f} at onset {best[1]} hold {best[2]}, "
                      f"{cpu_seconds / 3600:.2f} CPU-hours", flush=True)
                kept = now


# ----- decoding and scoring ---------------------------------------------------------------------

def decode(onset_p, sounding_p, active, onset_th, hold_th, sounding_th):
    """The graph's key classes chunk by chunk; returns onsets as (chunk, key) pairs. As in the
    graph, nothing fires on the first chunk or on one that follows a chunk without signal."""
    prev = np.zeros(88, np.int64)
    events = []
    for t in range(onset_p.shape[0]):
        if not active[t]:
            prev = np.zeros(88, np.int64)
            continue
        was_onset = prev >= 3
        fire = (onset_p[t] > onset_th) & ~was_onset & (t > 0 and bool(active[t - 1]))
        hold = was_onset & (onset_p[t] > hold_th)
        cls = np.where(fire | hold, 3, np.where(sounding_p[t] > sounding_th, 2, 0))
        events += [(t, k) for k in np.nonzero(fire)[0]]
        prev = cls
    return events


def onset_times(events):
    return [((t + 1) * sd.CHUNK / sd.RATE, k + 21) for t, k in events]


def active_chunks(audio):
    chunks = audio.size // sd.CHUNK
    peak = np.abs(audio[:chunks * sd.CHUNK]).reshape(chunks, sd.CHUNK).max(axis=1)
    return peak > ACTIVE_PEAK


ACTIVE_PEAK = 3e-5  # below about -90 dBFS the chunk counts as silence


def run_model(torch, model, audio):
    long_mel, short_mel, level = sd.features(audio)
    pad = lambda a: np.concatenate([np.full((2,) + a.shape[1:], sd.FLOOR, np.float32), a])  # noqa: E731
    x = frame_inputs(torch, *(torch.from_numpy(pad(a)[None]) for a in (long_mel, short_mel, level)))
    with torch.no_grad():
        on, fr, _ = model(x)
    return torch.sigmoid(on[0]).numpy(), torch.sigmoid(fr[0]).numpy()


def validation_set(count, folder, salamander, pianos):
    """Validation recordings (seeds from 900000, on the piano their seed picks among `pianos`; three
    seeds in a row share one) in rooms of their own, and two minutes of room noise alone; kept in
    `folder` once made."""
    cache = os.path.join(folder, f"validation-{count}-{'-'.join(pianos)}.npz")
    if os.path.exists(cache):
        with np.load(cache, allow_pickle=True) as z:
            return list(z["recordings"]), list(z["noise"])
    recordings = []
    for i in range(count):
        seed = VALIDATION_SEED_BASE + i
        dry, notes, _ = sd.dry_piece(seed, salamander, pianos)
        recordings.append((sd.in_room(dry, np.random.default_rng([seed, 900])), notes))
    noise = [sd.in_room(np.zeros(60 * sd.RATE, np.float32), np.random.default_rng([VALIDATION_SEED_BASE + i, 901]),
                        noise_only=True) for i in range(2)]
    np.savez(cache, recordings=np.array(recordings, dtype=object), noise=np.array(noise, dtype=object))
    return recordings, noise


def validate(torch, model, validation, log=print):
    """Onset F1 on the validation recordings for each pair of thresholds; returns the best as
    (F1, onset threshold, hold threshold)."""
    recordings, noise = validation
    was_training = model.training
    model.eval()
    runs = [(run_model(torch, model, audio), active_chunks(audio), notes) for audio, notes in recordings]
    noise_runs = [(run_model(torch, model, audio), active_chunks(audio)) for audio in noise]
    model.train(was_training)
    best = None
    for onset_th in (0.3, 0.4, 0.5, 0.6, 0.7, 0.8):
        for hold_th in (0.1, 0.2, 0.3):
            tp = det = true = 0
            lat = []
            for (on, fr), active, notes in runs:
                a, b, c, d = sd.score_onsets(onset_times(decode(on, fr, active, onset_th, hold_th, 0.5)), notes)
                tp, det, true, lat = tp + a, det + b, true + c, lat + d
            false = sum(len(decode(on, fr, active, onset_th, hold_th, 0.5)) for (on, fr), active in noise_runs)
            f1 = 2 * tp / max(det + true, 1)
            median = float(np.median(lat)) * 1000 if lat else float("nan")
            log(f"  onset {onset_th} hold {hold_th}: F1 {f1:.3f} P {tp / max(det, 1):.3f} R {tp / max(true, 1):.3f} "
                f"latency {median:.0f} ms, noise onsets {false} in {len(noise_runs)} min")
            if best is None or f1 > best[0]:
                best = (f1, onset_th, hold_th)
    return best


def cmd_tune(args):
    torch = torch_setup(args.threads)
    state = torch.load(args.checkpoint)
    model = build_model(torch, state.get("arch", "dense"))
    model.load_state_dict(state["model"])
    validation = validation_set(args.pieces, os.path.dirname(args.checkpoint), *renderer(args))
    best = validate(torch, model, validation)
    print(f"best F1 {best[0]:.3f} at onset {best[1]} hold {best[2]}")


def cmd_export(args):
    torch = torch_setup(1)
    import make_models
    state = torch.load(args.checkpoint)
    weights = {name: value.float().numpy() for name, value in state["model"].items() if name != "bands"}
    weights["thresholds"] = np.array([args.onset, args.hold, args.sounding], np.float32)
    make_models.write_safetensors(args.out, weights, dtypes={n: "F16" for n in weights if n != "thresholds"},
                                  metadata={"step": str(state["step"])})


def piano_args(p):
    p.add_argument("--render-piano", help="the build's bench/render_piano: with --salamander, the sampled piano too")
    p.add_argument("--salamander")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("generate")
    p.add_argument("data")
    piano_args(p)
    p.add_argument("--start", type=int, default=0)
    p.set_defaults(run=cmd_generate)
    p = sub.add_parser("train")
    p.add_argument("data")
    p.add_argument("ckpt")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--batch", type=int, default=12)
    p.add_argument("--lr", type=float, default=1e-3)
    p.add_argument("--min-lr", type=float, default=1e-5)
    p.add_argument("--decay-steps", type=int, default=0)
    p.add_argument("--onset-weight", type=float, default=4.0)
    p.add_argument("--validation-pieces", type=int, default=6)
    p.add_argument("--arch", choices=["keyed", "dense"], default="keyed")
    p.add_argument("--init", help="weights written by export to start from (fresh optimiser)")
    piano_args(p)
    p.set_defaults(run=cmd_train)
    p = sub.add_parser("tune")
    p.add_argument("checkpoint")
    p.add_argument("--pieces", type=int, default=6)
    piano_args(p)
    p.add_argument("--threads", type=int, default=1)
    p.set_defaults(run=cmd_tune)
    p = sub.add_parser("export")
    p.add_argument("checkpoint")
    p.add_argument("out")
    p.add_argument("--onset", type=float, required=True)
    p.add_argument("--hold", type=float, required=True)
    p.add_argument("--sounding", type=float, default=0.5)
    p.set_defaults(run=cmd_export)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()

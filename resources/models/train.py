#!/usr/bin/python3
"""Trains the core transcription model and exports it as the engine loads it.

  train.py generate DATA --worker I --workers K   render training windows into DATA (runs until stopped)
           [--sources salamander,fluidr3,synth] [--varied 0.8]
  train.py train DATA CKPT_DIR [--threads 3]       train, resuming from CKPT_DIR/last.pt (runs until stopped)
  train.py half CHECKPOINT OUT                     the model's weights in half precision (safetensors; a
                                                   .safetensors CHECKPOINT only gets --onset-bias added), for
                                                   the repository; make_models.py trained builds the
                                                   engine's files from them

The model: convolutions over the features, a bidirectional GRU over the frames, and per key or
pedal track a small vector per frame (the context the heads read) giving per-frame onset, offset
and activity scores. The interval score of track c from frame b to e is
    S(e, b) = onset(b) + offset(e) + sum of activity(b..e)
built in the graph from prefix sums; one-frame events are never chosen. Training minimises the
exact negative log-likelihood of the engine's interval decoder (a semi-Markov chain of
non-overlapping intervals) with the heads' losses. Training pieces use seeds from 100000 on;
the benchmark's held-out pieces use seeds below 100000.
"""
import argparse
import glob
import math
import os
import random
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import dataset  # noqa: E402
import make_models  # noqa: E402

TRAIN_SEED_BASE = 100000
T = dataset.FRAMES
TRACKS = dataset.TRACKS
CTX = 256
D = 16  # context values per track and frame that carry information; the rest of ctx is zero
HIDDEN = 64  # the heads' hidden width
NEG = -1.0e4


def torch_setup(threads):
    import torch
    torch.set_num_threads(threads)
    return torch


# ----- data -------------------------------------------------------------------------------------

def cmd_generate(args):
    unknown = [s for s in args.sources if s not in dataset.SOURCES]
    if unknown:
        sys.exit(f"unknown sources {', '.join(unknown)}; known: {', '.join(dataset.SOURCES)}")
    os.makedirs(args.data, exist_ok=True)
    salamander = dataset.Salamander(args.render_piano, args.salamander)
    windows, fbank = make_models.hann_windows(), make_models.mel_filters()[0]
    k = 0
    while True:
        seed = TRAIN_SEED_BASE + args.worker + k * args.workers
        k += 1
        path = os.path.join(args.data, f"piece-{seed}.npz")
        if os.path.exists(path):
            continue
        # a share of the pieces as before, through one of the sampled pianos as they are; the rest
        # varied pianos, rooms and recorders
        classic = [p for p in dataset.PIANOS if p in args.sources]
        if classic and np.random.default_rng([seed, 5]).random() >= args.varied:
            piano = classic[(seed >> 1) % len(classic)]
            feats, labels, *_ = dataset.make_example(seed, piano, salamander, windows, fbank)
        else:
            feats, labels, *_ = dataset.make_varied_example(seed, args.sources, salamander, windows, fbank)
        rows = [np.concatenate([np.full((len(l), 1), i, np.float32), l], axis=1) for i, l in enumerate(labels)]
        tmp = path + ".tmp.npz"
        np.savez(tmp, feats=np.stack(feats), labels=np.concatenate(rows))
        os.replace(tmp, path)


class Pool:
    """Windows of the pieces written so far; new pieces join as they appear."""

    def __init__(self, data):
        self.data, self.files, self.seen = data, [], 0.0

    def refresh(self):
        if time.time() - self.seen > 60:
            self.files = sorted(glob.glob(os.path.join(self.data, "piece-*[0-9].npz")))
            self.seen = time.time()

    def sample(self, rng):
        self.refresh()
        with np.load(rng.choice(self.files)) as f:
            feats, labels = f["feats"], f["labels"]
        w = int(rng.integers(0, len(feats)))
        return feats[w].astype(np.float32), labels[labels[:, 0] == w][:, 1:]


# ----- model ------------------------------------------------------------------------------------

def build_model(torch):
    nn = torch.nn

    class Core(nn.Module):
        def __init__(self):
            super().__init__()
            self.conv = nn.Sequential(
                nn.Conv2d(6, 16, 3, padding=1), nn.ReLU(),
                nn.Conv2d(16, 16, 3, padding=1), nn.ReLU(), nn.MaxPool2d((1, 2)),
                nn.Conv2d(16, 32, 3, padding=1), nn.ReLU(), nn.MaxPool2d((1, 2)))
            self.proj = nn.Linear(32 * 57, 256)
            self.gru = nn.GRU(256, 128, batch_first=True, bidirectional=True)
            self.track = nn.Linear(256, TRACKS * D)
            self.score = nn.Linear(D, 3)
            self.track_bias = nn.Parameter(torch.zeros(TRACKS, 3))
            self.velocity = nn.Sequential(nn.Linear(3 * D, HIDDEN), nn.GELU(), nn.Linear(HIDDEN, 128))
            self.of = nn.Sequential(nn.Linear(3 * D, HIDDEN), nn.GELU(), nn.Linear(HIDDEN, 4))
            with torch.no_grad():
                self.score.bias.copy_(torch.tensor([-4.0, -4.0, -2.0]))

        def forward(self, feats):
            """feats [B, T, 229, 6] -> context [B, 90, T, D], scores [B, 90, T, 3] (onset, offset, activity)."""
            b = feats.shape[0]
            x = self.conv(feats.permute(0, 3, 1, 2))  # [B, 32, T, 57]
            x = x.permute(0, 2, 1, 3).reshape(b, T, 32 * 57)
            x, _ = self.gru(torch.relu(self.proj(x)))
            ctx = self.track(x).reshape(b, T, TRACKS, D).permute(0, 2, 1, 3)
            scores = self.score(ctx) + self.track_bias[None, :, None, :]
            return ctx, scores

    return Core()


def interval_parts(torch, scores):
    """S(e, b) = A(e) + B(b) for e > b: A = offset + P, B = onset - P(b - 1), P the activity's prefix sums."""
    onset, offset, act = scores[..., 0], scores[..., 1], scores[..., 2]
    prefix = torch.cumsum(act, dim=-1)
    before = torch.cat([torch.zeros_like(prefix[..., :1]), prefix[..., :-1]], dim=-1)
    return offset + prefix, onset - before


def log_partition(torch, a, b):
    """log of the sum over every set of non-overlapping intervals (touching allowed) of
    exp(total score); a, b: [N, T]."""
    a, b = a.unbind(1), b.unbind(1)  # views whose gradients are stacked once, not scattered per frame
    v = torch.zeros_like(a[0])
    g = torch.full_like(v, NEG)
    for p in range(T - 2, -1, -1):
        g = torch.logaddexp(g, a[p + 1] + v)
        v = torch.logaddexp(v, b[p] + g)
    return v


def shift_nll(torch, lam, target):
    """-log density of target in [-0.5, 0.5] under p(t) ~ exp(lam * t)."""
    mag = lam.abs().clamp_min(1e-4)
    log_z = mag / 2 + torch.log1p(-torch.exp(-mag)) - torch.log(mag)
    return log_z - lam * target


def frame_loss(torch, scores, labels):
    """Per-frame cross-entropy of the onset, offset and activity scores against the labels' onset
    frames, end frames and covered frames: it teaches the trunk sooner than the interval likelihood
    alone and pushes every score to the sign the decoder needs."""
    target = torch.zeros_like(scores)
    for i, lab in enumerate(labels):
        for track, b, e, _, _, _, real_on, real_end in lab:
            track, b, e = int(track), int(b), int(e)
            target[i, track, b, 0] = float(real_on)
            target[i, track, e, 1] = float(real_end)
            target[i, track, b:e + 1, 2] = 1.0
    return torch.nn.functional.binary_cross_entropy_with_logits(scores, target, reduction="sum") / 3


def losses(torch, model, feats, labels):
    """feats [B, T, 229, 6]; labels: per window an array of rows (track, b, e, onset shift, offset
    shift, velocity, real onset, real end)."""
    ctx, scores = model(feats)
    a, b = interval_parts(torch, scores)
    bsz = feats.shape[0]
    log_z = log_partition(torch, a.reshape(bsz * TRACKS, T), b.reshape(bsz * TRACKS, T)).sum()
    gold, head_in, rows = 0.0, [], []
    for i, lab in enumerate(labels):
        if len(lab) == 0:
            continue
        lab_t = torch.from_numpy(lab)
        tr, bb, ee = lab_t[:, 0].long(), lab_t[:, 1].long(), lab_t[:, 2].long()
        gold = gold + (a[i, tr, ee] + b[i, tr, bb]).sum()
        cb, ce = ctx[i, tr, bb], ctx[i, tr, ee]
        head_in.append(torch.cat([cb, ce, cb * ce], dim=1))
        rows.append(lab_t)
    nll = (log_z - gold) / (bsz * T)
    frames = frame_loss(torch, scores, labels) / (bsz * T)
    if not head_in:
        return nll + frames, {"nll": nll.item(), "frames": frames.item()}
    x, lab = torch.cat(head_in), torch.cat(rows)
    keys = lab[:, 0] >= 2
    vel_logits = model.velocity(x)
    target = torch.exp(-0.5 * ((torch.arange(128)[None, :] - lab[:, 5:6]) / 3.0) ** 2)
    target = target / target.sum(dim=1, keepdim=True)
    vel = -(target * torch.log_softmax(vel_logits, dim=1)).sum(dim=1)
    vel = (vel * keys).sum() / keys.sum().clamp_min(1)
    o = model.of(x)
    real_on, real_end = lab[:, 6] > 0, lab[:, 7] > 0
    shift = (shift_nll(torch, o[:, 0], lab[:, 3]) * real_on).sum() / real_on.sum().clamp_min(1)
    shift = shift + (shift_nll(torch, o[:, 1], lab[:, 4]) * real_end).sum() / real_end.sum().clamp_min(1)
    bce = torch.nn.functional.binary_cross_entropy_with_logits
    flags = bce(o[:, 2], lab[:, 6]) + bce(o[:, 3], lab[:, 7])
    total = nll + frames + 0.3 * vel + 0.3 * shift + 0.3 * flags
    return total, {"nll": nll.item(), "frames": frames.item(), "vel": vel.item(), "shift": shift.item(),
                   "flags": flags.item()}


def cmd_train(args):
    torch = torch_setup(args.threads)
    torch.manual_seed(args.seed)
    rng = np.random.default_rng([args.seed, int(time.time())])
    model = build_model(torch)
    opt = torch.optim.Adam(model.parameters(), lr=args.lr)
    os.makedirs(args.ckpt_dir, exist_ok=True)
    last = os.path.join(args.ckpt_dir, "last.pt")
    step, state = 0, None
    if os.path.exists(last):
        state = torch.load(last)
        model.load_state_dict(state["model"])
        opt.load_state_dict(state["opt"])
        step = state["step"]
    elif args.init:
        weights, meta = make_models.read_safetensors(args.init)
        model.load_state_dict({k: torch.from_numpy(v) for k, v in weights.items()})
        step = int(meta.get("step", 0))
    # A fine-tune anneals from --lr to --min-lr over --decay-steps (cosine), counted from where it began.
    begun = state.get("begun", step) if state else step

    def rate(step):
        if not args.decay_steps:
            return args.lr
        done = min(1.0, (step - begun) / args.decay_steps)
        return args.min_lr + 0.5 * (args.lr - args.min_lr) * (1 + math.cos(math.pi * done))

    pool = Pool(args.data)
    while len(glob.glob(os.path.join(args.data, "piece-*[0-9].npz"))) < args.min_pieces:
        time.sleep(20)
    saved, kept = time.time(), time.time()
    smooth = None
    while True:
        batch = [pool.sample(rng) for _ in range(args.batch)]
        feats = torch.from_numpy(np.stack([f for f, _ in batch]))
        t0 = time.time()
        loss, parts = losses(torch, model, feats, [l for _, l in batch])
        for group in opt.param_groups:
            group["lr"] = rate(step)
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 5.0)
        opt.step()
        step += 1
        smooth = parts if smooth is None else {k: 0.98 * smooth.get(k, v) + 0.02 * v for k, v in parts.items()}
        if step % 20 == 0:
            print(f"step {step} {time.time() - t0:.2f}s lr {rate(step):.2e} " + " ".join(f"{k} {v:.4f}" for k, v in smooth.items()),
                  flush=True)
        if time.time() - saved > args.save_every:
            state = {"model": model.state_dict(), "opt": opt.state_dict(), "step": step, "begun": begun}
            torch.save(state, last + ".tmp")
            os.replace(last + ".tmp", last)
            saved = time.time()
            if time.time() - kept > args.keep_every:
                torch.save({"model": model.state_dict(), "step": step}, os.path.join(args.ckpt_dir, f"step-{step}.pt"))
                kept = time.time()


# ----- export -----------------------------------------------------------------------------------

def load_model(torch, path):
    model = build_model(torch)
    state = torch.load(path)
    model.load_state_dict({k: v.float() for k, v in state["model"].items()})
    model.eval()
    return model, state.get("step", 0)


def cmd_export(args):
    torch = torch_setup(args.threads)
    model, step = load_model(torch, args.checkpoint)

    class Engine(torch.nn.Module):
        """feats [1, T, 229, 6] -> S [T, T, 90], ctx [90, T, 256]."""

        def __init__(self, core):
            super().__init__()
            self.core = core
            frames = torch.arange(T)
            self.register_buffer("diagonal", (frames[:, None] - frames[None, :]).abs().clamp(max=1).float())

        def forward(self, feats):
            ctx, scores = self.core(feats)
            a, b = interval_parts(torch, scores[0])  # [90, T]
            # one-frame events never win: the diagonal gets a large negative score
            s = a.t()[:, None, :] + b.t()[None, :, :] + (1.0 - self.diagonal)[:, :, None] * NEG
            ctx = torch.nn.functional.pad(ctx[0], (0, CTX - D))
            return s, ctx

    os.makedirs(args.out_dir, exist_ok=True)
    engine = Engine(model)
    feats = torch.zeros(1, T, dataset.BANDS, 6)
    with torch.no_grad():
        torch.onnx.export(engine, feats, os.path.join(args.out_dir, "transkun_core.onnx"), input_names=["feats"],
                          output_names=["S", "ctx"], opset_version=17, do_constant_folding=True)
    heads = {}
    for name in ("velocity", "of"):
        seq = getattr(model, name)
        w1 = seq[0].weight.detach().numpy()
        full = np.zeros((HIDDEN, 3 * CTX), np.float32)
        for part in range(3):
            full[:, part * CTX:part * CTX + D] = w1[:, part * D:(part + 1) * D]
        heads[f"{name}.w1"] = full
        heads[f"{name}.b1"] = seq[0].bias.detach().numpy()
        heads[f"{name}.w2"] = seq[2].weight.detach().numpy()
        heads[f"{name}.b2"] = seq[2].bias.detach().numpy()
    make_models.write_safetensors(os.path.join(args.out_dir, "transkun_aux.safetensors"),
                                  make_models.aux_tensors(make_models.hann_windows(), make_models.mel_filters()[0], heads))
    print(f"exported step {step} to {args.out_dir}")


def cmd_half(args):
    if args.checkpoint.endswith(".safetensors"):  # weights already halved: only the bias changes
        tensors, meta = make_models.read_safetensors(args.checkpoint)
        tensors = {k: v.astype(np.float32) for k, v in tensors.items()}
        step, bias = meta.get("step", "0"), float(meta.get("onset_bias", 0.0)) + args.onset_bias
    else:
        state = torch_setup(1).load(args.checkpoint)
        tensors = {k: v.float().numpy().copy() for k, v in state["model"].items()}
        step, bias = str(state.get("step", 0)), args.onset_bias
    # The same amount added to every interval's score: a prior on how many notes the decoder
    # picks, tuned on validation pieces (seeds the training has not reached).
    tensors["track_bias"][:, 0] += args.onset_bias
    make_models.write_safetensors(args.out, tensors, {k: "F16" for k in tensors},
                                  metadata={"step": step, "onset_bias": str(bias)})


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("generate"); p.add_argument("data")
    p.add_argument("--worker", type=int, default=0); p.add_argument("--workers", type=int, default=1)
    p.add_argument("--render-piano", required=True); p.add_argument("--salamander", required=True)
    p.add_argument("--sources", type=lambda v: tuple(v.split(",")), default=dataset.SOURCES,
                   help="pianos to draw from, comma-separated (default: salamander,fluidr3,synth); leave one "
                        "out to test on it")
    p.add_argument("--varied", type=float, default=0.8, help="share of pieces with varied pianos and rooms")
    p.set_defaults(run=cmd_generate)
    p = sub.add_parser("train"); p.add_argument("data"); p.add_argument("ckpt_dir")
    p.add_argument("--threads", type=int, default=3); p.add_argument("--batch", type=int, default=2)
    p.add_argument("--lr", type=float, default=1e-3); p.add_argument("--seed", type=int, default=1)
    p.add_argument("--init", help="half-precision weights (train.py half) to start from when CKPT_DIR has none")
    p.add_argument("--min-pieces", type=int, default=8)
    p.add_argument("--decay-steps", type=int, default=0); p.add_argument("--min-lr", type=float, default=1e-5)
    p.add_argument("--save-every", type=float, default=300); p.add_argument("--keep-every", type=float, default=1200)
    p.set_defaults(run=cmd_train)
    p = sub.add_parser("export"); p.add_argument("checkpoint"); p.add_argument("out_dir")
    p.add_argument("--threads", type=int, default=1)
    p.set_defaults(run=cmd_export)
    p = sub.add_parser("half"); p.add_argument("checkpoint"); p.add_argument("out")
    p.add_argument("--onset-bias", type=float, default=0.0)
    p.set_defaults(run=cmd_half)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()

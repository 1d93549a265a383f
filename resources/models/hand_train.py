#!/usr/bin/python3
"""Trains the hand model ("hands.onnx") and exports its weights.

  hand_train.py generate DATA [--pieces 2000] [--first-seed 100000] [--weights hands_meet=4,...]
                                             training windows from generated pieces (hand_pieces.py)
  hand_train.py train DATA CKPT_DIR [--threads 2] [--steps 12000] [--init CHECKPOINT --lr 1e-3]
                                             train, resuming from CKPT_DIR/last.pt
  hand_train.py half CHECKPOINT OUT          the weights in half precision (safetensors), for the
                                             repository; make_models.py builds hands.onnx from them

The model reads the program's inputs of one window (up to 256 notes): the note's key ("pitch")
and the eleven timing and chord features ("feat"), of which it ignores the first (the time since
the window's first note, which says nothing about hands and would make a note's answer depend on
where a window happens to start). A key embedding and the features go through six residual dilated
convolutions along the note sequence (32 channels, kernel 3, dilations 1 to 32: each note sees
63 notes either side) to ten logits:
left-hand fingers 1-5, right-hand fingers 1-5. The hand loss is the cross-entropy of the hand
score (log-sum-exp of the left logits minus that of the right ones); where the piece fixes the
finger, the cross-entropy over all ten logits is added.

Training pieces use seeds from 100000 on, the validation here seeds from 900000 on, and the
held-out pieces of bench/hand_quality.py seeds below 100000. Every piece is seen clean and in two transcription-like
variants (hand_pieces.noisy).
"""
import argparse
import glob
import os
import random
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import hand_data  # noqa: E402
import hand_pieces  # noqa: E402

WINDOW = hand_data.WINDOW
CHANNELS = 32
EMBED = 16
DILATIONS = [1, 2, 4, 8, 16, 32]
VALIDATION_SEED = 900000


def torch_setup(threads):
    import torch
    torch.set_num_threads(threads)
    return torch


# ----- data -------------------------------------------------------------------------------------

def versions(seed, weights=None):
    """A piece clean and in two noisy variants: lists of (notes, texture names)."""
    notes, names = hand_pieces.piece(seed, weights=weights)
    rng = random.Random(seed * 7 + 1)
    return [(notes, names)] + [hand_pieces.noisy(notes, names, rng) for _ in range(2)]


def labelled_window(notes, start, end):
    window = notes[start:end]
    pitch, feat = hand_data.window_inputs([n[0] for n in window], [n[1] for n in window], [n[2] for n in window])
    hand = np.array([-1 if n[4] < 0 else int(n[3]) for n in window], np.int8)
    finger = np.array([max(n[4], 0) for n in window], np.int8)
    return pitch, feat, hand, finger


def cmd_generate(args):
    os.makedirs(args.data, exist_ok=True)
    rng = random.Random(args.first_seed)
    batch = {"pitch": [], "feat": [], "hand": [], "finger": [], "length": []}
    shard = 0

    def flush():
        nonlocal shard, batch
        if not batch["length"]:
            return
        path = os.path.join(args.data, f"windows-{args.first_seed}-{shard:03d}.npz")
        np.savez(path, **{k: np.stack(v) for k, v in batch.items()})
        print(f"{path}: {len(batch['length'])} windows", flush=True)
        shard += 1
        batch = {k: [] for k in batch}

    for k in range(args.pieces):
        for notes, _ in versions(args.first_seed + k, args.weights):
            spans = hand_data.windows(len(notes))
            # Windows of shorter songs too, and windows that start anywhere.
            for _ in range(2):
                length = rng.choice([WINDOW, WINDOW, rng.randint(8, WINDOW)])
                start = rng.randint(0, max(0, len(notes) - length))
                spans.append((start, min(len(notes), start + length)))
            for start, end in spans:
                pitch, feat, hand, finger = labelled_window(notes, start, end)
                n = end - start
                pad = WINDOW - n
                batch["pitch"].append(np.pad(pitch, (0, pad)).astype(np.int16))
                batch["feat"].append(np.pad(feat, ((0, pad), (0, 0))).astype(np.float16))
                batch["hand"].append(np.pad(hand, (0, pad), constant_values=-1))
                batch["finger"].append(np.pad(finger, (0, pad)))
                batch["length"].append(n)
        if (k + 1) % 50 == 0:
            flush()
    flush()


def load_windows(data):
    parts = [np.load(p) for p in sorted(glob.glob(os.path.join(data, "windows-*.npz")))]
    return {k: np.concatenate([p[k] for p in parts]) for k in ("pitch", "feat", "hand", "finger", "length")}


# ----- model --------------------------------------------------------------------------------------

def make_model(torch, channels=CHANNELS):
    nn = torch.nn

    class Block(nn.Module):
        def __init__(self, dilation):
            super().__init__()
            self.wide = nn.Conv1d(channels, channels, 3, padding=dilation, dilation=dilation)

        def forward(self, x, mask):
            return torch.relu(x + self.wide(x)) * mask

    class HandNet(nn.Module):
        def __init__(self):
            super().__init__()
            self.embed = nn.Embedding(88, EMBED)
            self.inp = nn.Conv1d(EMBED + 11, channels, 1)
            self.blocks = nn.ModuleList([Block(d) for d in DILATIONS])
            self.out = nn.Conv1d(channels, 10, 1)

        def forward(self, pitch, feat, mask):
            """pitch [B, L] (0..87), feat [B, L, 11], mask [B, L] -> logits [B, L, 10]. Positions past a
            window's end must be masked: the graph sees zeros there, as a convolution's padding."""
            key = pitch.clamp(0, 87)
            x = torch.cat([self.embed(key), feat[..., 1:], ((key.float() - 39.0) / 24.0).unsqueeze(-1)], -1)
            m = mask.unsqueeze(1)
            x = torch.relu(self.inp(x.transpose(1, 2))) * m
            for block in self.blocks:
                x = block(x, m)
            return self.out(x).transpose(1, 2)

    return HandNet()


def losses(torch, logits, hand, finger):
    left = torch.logsumexp(logits[..., :5], -1)
    right = torch.logsumexp(logits[..., 5:], -1)
    known = hand >= 0
    hand_loss = torch.nn.functional.binary_cross_entropy_with_logits(
        (left - right)[known], hand[known].float())
    fingered = known & (finger > 0)
    target = (finger - 1) + 5 * (1 - hand.clamp(min=0))
    finger_loss = torch.nn.functional.cross_entropy(logits[fingered], target[fingered].long()) \
        if fingered.any() else logits.sum() * 0.0
    return hand_loss, finger_loss


def widen(torch, model, state):
    """Loads `state` into `model`, which may have more channels: the new rows and columns start
    small, so the wider model begins as the narrower one's answer and can still grow."""
    torch.manual_seed(2)
    own = model.state_dict()
    for name, value in state.items():
        target = own[name]
        if target.shape != value.shape:
            grown = torch.randn_like(target) * 0.01
            grown[tuple(slice(0, n) for n in value.shape)] = value
            value = grown
        own[name] = value
    model.load_state_dict(own)


# ----- validation: the program's windows, averaging and split over whole pieces -----------------------

def predict_piece(torch, model, notes):
    rows = np.zeros((len(notes), 10), np.float32)
    cover = np.zeros(len(notes), np.float32)
    with torch.no_grad():
        for start, end in hand_data.windows(len(notes)):
            pitch, feat, _, _ = labelled_window(notes, start, end)
            out = model(torch.from_numpy(pitch[None]), torch.from_numpy(feat[None]),
                        torch.ones(1, end - start))[0].numpy()
            rows[start:end] += out
            cover[start:end] += 1
    return rows / cover[:, None]


def validate(torch, model, seeds):
    model.eval()
    hits = total = base = 0
    over_hits = over_total = over_base = 0
    for seed in seeds:
        for notes, names in versions(seed)[:2]:
            rows = predict_piece(torch, model, notes)
            times = [n[0] for n in notes]
            pitches = [n[2] for n in notes]
            left = hand_data.split_hands(times, pitches, rows)
            truth = np.array([n[3] for n in notes])
            scored = np.array([n[4] >= 0 for n in notes])
            over = scored & np.array([name in hand_pieces.OVERLAPPING for name in names])
            ok = left == truth
            mid = hand_data.middle_c_split(pitches) == truth
            hits += ok[scored].sum(); base += mid[scored].sum(); total += scored.sum()
            over_hits += ok[over].sum(); over_base += mid[over].sum(); over_total += over.sum()
    model.train()
    return hits / total, base / total, over_hits / max(1, over_total), over_base / max(1, over_total)


# ----- training -----------------------------------------------------------------------------------

def cmd_train(args):
    torch = torch_setup(args.threads)
    torch.manual_seed(1)
    os.makedirs(args.ckpt, exist_ok=True)
    data = load_windows(args.data)
    count = len(data["length"])
    print(f"{count} windows", flush=True)
    model = make_model(torch, args.channels)
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-4)
    step = 0
    last = os.path.join(args.ckpt, "last.pt")
    if os.path.exists(last):
        state = torch.load(last)
        model.load_state_dict(state["model"])
        opt.load_state_dict(state["opt"])
        step = state["step"]
        print(f"resumed at step {step}", flush=True)
    elif args.init:
        # A fine-tune: the weights of an earlier run, a fresh optimiser and schedule.
        widen(torch, model, torch.load(args.init)["model"])
        print(f"starting from {args.init}", flush=True)
    rng = np.random.default_rng(step + 17)
    saved = time.time()
    started = time.time()
    while step < args.steps:
        # Cosine decay to a tenth of the rate over the run.
        lr = args.lr * (0.1 + 0.9 * 0.5 * (1 + np.cos(np.pi * min(1.0, step / args.steps))))
        for group in opt.param_groups:
            group["lr"] = lr
        pick = rng.integers(0, count, args.batch)
        length = data["length"][pick]
        width = int(length.max())
        pitch = torch.from_numpy(data["pitch"][pick, :width].astype(np.int64))
        feat = torch.from_numpy(data["feat"][pick, :width].astype(np.float32))
        hand = torch.from_numpy(data["hand"][pick, :width].astype(np.int64))
        finger = torch.from_numpy(data["finger"][pick, :width].astype(np.int64))
        mask = (torch.arange(width)[None, :] < torch.from_numpy(length)[:, None]).float()
        logits = model(pitch, feat, mask)
        hand_loss, finger_loss = losses(torch, logits, hand, finger)
        loss = hand_loss + 0.5 * finger_loss
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        step += 1
        if step % 50 == 0:
            print(f"step {step} hand {hand_loss.item():.4f} finger {finger_loss.item():.4f} lr {lr:.2e} "
                  f"{(time.time() - started) / 60:.1f} min", flush=True)
        if step % args.validate_every == 0 or step == args.steps:
            acc, base, over, over_base = validate(
                torch, model, range(VALIDATION_SEED, VALIDATION_SEED + args.validation_pieces))
            print(f"validation step {step}: hand accuracy {acc:.4f} (middle C {base:.4f}), "
                  f"overlapping {over:.4f} (middle C {over_base:.4f})", flush=True)
            torch.save({"model": model.state_dict(), "step": step}, os.path.join(args.ckpt, f"step-{step}.pt"))
        if time.time() - saved > 120 or step == args.steps:
            torch.save({"model": model.state_dict(), "opt": opt.state_dict(), "step": step}, last + ".tmp")
            os.replace(last + ".tmp", last)
            saved = time.time()


# ----- export -------------------------------------------------------------------------------------

def cmd_half(args):
    torch = torch_setup(1)
    import make_models
    state = torch.load(args.checkpoint)["model"]
    tensors = {name: value.numpy() for name, value in state.items()}
    make_models.write_safetensors(args.out, tensors, dtypes={name: "F16" for name in tensors},
                                  metadata={"dilations": ",".join(map(str, DILATIONS))})


def texture_weights(text):
    names = {f.__name__ for f, _ in hand_pieces.TEXTURES}
    weights = {}
    for item in text.split(","):
        name, _, value = item.partition("=")
        if name not in names:
            raise argparse.ArgumentTypeError(f"no texture {name!r} (textures: {', '.join(sorted(names))})")
        weights[name] = float(value)
    return weights


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("generate")
    p.add_argument("data")
    p.add_argument("--pieces", type=int, default=2000)
    p.add_argument("--first-seed", type=int, default=100000)
    p.add_argument("--weights", type=texture_weights, help="shares of textures, e.g. hands_meet=4,solo_run=3")
    p.set_defaults(run=cmd_generate)
    p = sub.add_parser("train")
    p.add_argument("data")
    p.add_argument("ckpt")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--steps", type=int, default=12000)
    p.add_argument("--batch", type=int, default=32)
    p.add_argument("--lr", type=float, default=2e-3)
    p.add_argument("--init", help="start from this checkpoint's weights (it may have fewer channels)")
    p.add_argument("--channels", type=int, default=CHANNELS)
    p.add_argument("--validate-every", type=int, default=1000)
    p.add_argument("--validation-pieces", type=int, default=60)
    p.set_defaults(run=cmd_train)
    p = sub.add_parser("half")
    p.add_argument("checkpoint")
    p.add_argument("out")
    p.set_defaults(run=cmd_half)
    args = parser.parse_args()
    if args.command == "generate" and args.first_seed < 100000:
        sys.exit("training seeds start at 100000; those below are held out")
    args.run(args)


if __name__ == "__main__":
    main()

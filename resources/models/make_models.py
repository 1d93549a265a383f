#!/usr/bin/python3
"""Builds the program's model files: untrained stand-ins, the trained core model, and test models.

`standins DIR` writes the four installed models with the signatures the program expects
(transkun_core.onnx, transkun_aux.safetensors, online_amt_streaming.onnx, hands.onnx). They are
untrained: the program starts and every path runs, but transcription quality needs trained files
at the same paths.

`trained DIR --weights FILE [--stream-weights FILE]` writes the same four, with the core model and
the aux file's heads built from the weights that train.py trains (a safetensors file, half
precision), and the streaming model from the weights stream_train.py trains (stream_graph.py).

Either command takes `--hand-weights FILE`: hands.onnx is then built from the weights that
hand_train.py trains (half precision) instead of the stand-in.

The other commands write small purpose-made models for tests, whose outputs follow simple rules
of their inputs so a test can predict every event:

`edge-core FILE --tracks JSON`: a core model that marks, for each listed track, the runs of frames
where feats[f, band, 0] > 1.0 and scores exactly the interval from a run's first to its last frame
positive. JSON maps track -> band; unlisted tracks score -1 everywhere. ctx gives track t of the
list an indicator in dimension 1 + t (and 1 in dimension 0 for every track).

--fail-band B makes a window in which band B is active fail (--fail-mode run: the runtime
fails; short: S comes one value short).

`planted-aux FILE --heads JSON`: auxiliary weights whose heads read those indicators: JSON is a
list, per listed track, of {"velocity": v, "of": [o0, o1, o2, o3]}; the velocity head answers v
and the refinement head answers o for that track's intervals. --windows picks the analysis windows
("rect1024": 1 over the middle 1024 samples; "hann": the stand-in windows), --bins the FFT bin
each band reads (JSON list, band b -> bin, weight 1).

`streaming FILE --variant V`: a streaming model whose key classes are the first 88 samples of
each chunk (rounded toward zero), active when sample 88 > 0.5; silence_count_out counts chunks
since the last reset (reset gives 100). Variants "missing-lstm_c" and "short-keys" break one
output.

`noisy FILE`: a model the runtime warns about when it loads it (an unused constant).

`aux-broken FILE --case C`: safetensors files with one fault each, for load-error tests.
"""
import argparse
import math
import json
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

T = 691
BANDS = 229
WINDOWS = 6
TRACKS = 90
CTX = 256
OPSET = 17


def prune_initializers(graph):
    """Drops the constants no node reads, which the runtime would warn about at every load."""
    used = {name for node in graph.node for name in node.input}
    kept = [init for init in graph.initializer if init.name in used]
    del graph.initializer[:]
    graph.initializer.extend(kept)


def save(graph, path, prune=True):
    if prune:
        prune_initializers(graph)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="vorneth")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.shape_inference.infer_shapes(model, check_type=True, strict_mode=True)
    onnx.save(model, path)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def write_safetensors(path, tensors, dtypes=None, metadata=None):
    """tensors: name -> numpy array (written as little-endian f32 unless dtypes says otherwise)."""
    dtypes = dtypes or {}
    header, blobs, offset = {}, [], 0
    for name, array in tensors.items():
        dtype = dtypes.get(name, "F32")
        data = np.ascontiguousarray(array, dtype={"F32": "<f4", "F16": "<f2", "I64": "<i8"}[dtype]).tobytes()
        header[name] = {"dtype": dtype, "shape": list(np.shape(array)), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    header["__metadata__"] = {"format": "pt", **(metadata or {})}
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for blob in blobs:
            f.write(blob)


# ----- analysis windows and mel filters -------------------------------------------------------

def hann_windows():
    """Six centred Hann windows of lengths 4096 down to 128."""
    out = np.zeros((WINDOWS, 4096), dtype=np.float32)
    for a in range(WINDOWS):
        length = 4096 >> a
        start = (4096 - length) // 2
        out[a, start:start + length] = np.hanning(length + 2)[1:-1]
    return out


def rect_windows():
    out = np.zeros((WINDOWS, 4096), dtype=np.float32)
    out[:, 1536:2560] = 1.0
    return out


def mel_filters(sr=44100, n_fft=4096, fmin=30.0, fmax=8000.0):
    """Triangular filters on the HTK mel scale: 2049 bins x 229 bands."""
    def hz_to_mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    def mel_to_hz(m):
        return 700.0 * (10.0 ** (m / 2595.0) - 1.0)

    freqs = np.arange(n_fft // 2 + 1) * sr / n_fft
    edges = mel_to_hz(np.linspace(hz_to_mel(fmin), hz_to_mel(fmax), BANDS + 2))
    fb = np.zeros((n_fft // 2 + 1, BANDS), dtype=np.float32)
    for b in range(BANDS):
        lo, mid, hi = edges[b], edges[b + 1], edges[b + 2]
        up = (freqs - lo) / (mid - lo)
        down = (hi - freqs) / (hi - mid)
        fb[:, b] = np.maximum(0.0, np.minimum(up, down)) * (2.0 / (hi - lo))
    return fb, edges


def key_bands():
    """The mel band nearest each piano key's fundamental, tracks 2..89."""
    _, edges = mel_filters()
    centres = edges[1:-1]
    bands = {}
    for track in range(2, TRACKS):
        pitch = 19 + track
        hz = 440.0 * 2.0 ** ((pitch - 69) / 12.0)
        bands[track] = int(np.argmin(np.abs(centres - hz)))
    return bands


# ----- core model -------------------------------------------------------------------------------

def edge_core_graph(track_bands, threshold, ctx_indicators, fail_band=None, fail_mode="run"):
    """S[e, b, c] = 2 * fall[e, c] * rise[b, c] - 1 for listed tracks, -1 for the others.

    With fail_band, a window where that band is active fails: "run" makes the runtime fail (a
    reshape that cannot fit), "short" gives an S one value short."""
    nodes, inits = [], []
    band_index = np.zeros(TRACKS, dtype=np.int64)
    mask = np.zeros(TRACKS, dtype=np.float32)
    for track, band in track_bands.items():
        band_index[track] = band
        mask[track] = 1.0
    inits += [
        const("band_index", band_index),
        const("two_mask", 2.0 * mask),
        const("threshold", np.float32(threshold)),
        const("zero_row", np.zeros((1, TRACKS), dtype=np.float32)),
        const("one", np.float32(1.0)),
        const("two", np.float32(2.0)),
        const("sq_axes", np.array([0], dtype=np.int64)),
        const("win0", np.array([0], dtype=np.int64)),
        const("win1", np.array([1], dtype=np.int64)),
        const("axis2", np.array([2], dtype=np.int64)),
        const("s_first", np.array([0], dtype=np.int64)),
        const("s_last", np.array([T - 1], dtype=np.int64)),
        const("s_second", np.array([1], dtype=np.int64)),
        const("s_end", np.array([T], dtype=np.int64)),
        const("axis0", np.array([0], dtype=np.int64)),
        const("col_shape", np.array([T, 1, TRACKS], dtype=np.int64)),
        const("row_shape", np.array([1, T, TRACKS], dtype=np.int64)),
    ]
    nodes += [
        helper.make_node("Squeeze", ["feats", "sq_axes"], ["f3"]),                  # [T, 229, 6]
        helper.make_node("Slice", ["f3", "win0", "win1", "axis2"], ["f_w0"]),       # [T, 229, 1]
        helper.make_node("Squeeze", ["f_w0", "axis2"], ["f2"]),                     # [T, 229]
        helper.make_node("Gather", ["f2", "band_index"], ["picked"], axis=1),       # [T, 90]
        helper.make_node("Greater", ["picked", "threshold"], ["active_b"]),
        helper.make_node("Cast", ["active_b"], ["active"], to=TensorProto.FLOAT),
        # previous and next frame's activity (zero outside the window)
        helper.make_node("Slice", ["active", "s_first", "s_last", "axis0"], ["head"]),
        helper.make_node("Concat", ["zero_row", "head"], ["prev"], axis=0),
        helper.make_node("Slice", ["active", "s_second", "s_end", "axis0"], ["tail"]),
        helper.make_node("Concat", ["tail", "zero_row"], ["next"], axis=0),
        helper.make_node("Sub", ["one", "prev"], ["not_prev"]),
        helper.make_node("Sub", ["one", "next"], ["not_next"]),
        helper.make_node("Mul", ["active", "not_prev"], ["rise"]),
        helper.make_node("Mul", ["active", "not_next"], ["fall"]),
        # Only two passes over the T x T x 90 scores: listed tracks get 2 * fall * rise - 1, the
        # others 0 * ... - 1.
        helper.make_node("Mul", ["fall", "two_mask"], ["fall_scaled"]),
        helper.make_node("Reshape", ["fall_scaled", "col_shape"], ["fall_e"]),
        helper.make_node("Reshape", ["rise", "row_shape"], ["rise_b"]),
        helper.make_node("Mul", ["fall_e", "rise_b"], ["edges"]),                 # [T, T, 90]
        helper.make_node("Sub", ["edges", "one"], ["S_full" if fail_band is not None else "S"]),
    ]
    s_dims = [T, T, TRACKS]
    if fail_band is not None:
        s_dims = ["e", "b", "c"] if fail_mode == "run" else ["n"]
        inits += [
            const("fail_index", np.array([fail_band], dtype=np.int64)),
            const("s_shape", np.array([T, T, TRACKS], dtype=np.int64)),
            const("s_count", np.array([T * T * TRACKS], dtype=np.int64)),
            const("flat_shape", np.array([-1], dtype=np.int64)),
        ]
        nodes += [
            helper.make_node("Gather", ["f2", "fail_index"], ["fail_feat"], axis=1),
            helper.make_node("ReduceMax", ["fail_feat"], ["fail_peak"], keepdims=0),
            helper.make_node("Greater", ["fail_peak", "threshold"], ["fail_b"]),
            helper.make_node("Cast", ["fail_b"], ["fail_i"], to=TensorProto.INT64),
        ]
        if fail_mode == "run":
            nodes += [
                helper.make_node("Sub", ["s_shape", "fail_i"], ["bad_shape"]),
                helper.make_node("Reshape", ["S_full", "bad_shape"], ["S"]),
            ]
        else:
            nodes += [
                helper.make_node("Reshape", ["S_full", "flat_shape"], ["S_flat"]),
                helper.make_node("Sub", ["s_count", "fail_i"], ["short_end"]),
                helper.make_node("Slice", ["S_flat", "s_zero", "short_end"], ["S"]),
            ]
            inits.append(const("s_zero", np.array([0], dtype=np.int64)))
    ctx = np.zeros((TRACKS, 1, CTX), dtype=np.float32)
    ctx[:, 0, 0] = 1.0
    for t, track in enumerate(ctx_indicators):
        ctx[track, 0, 1 + t] = 1.0
    inits += [const("ctx_row", ctx), const("ctx_shape", np.array([TRACKS, T, CTX], dtype=np.int64))]
    nodes.append(helper.make_node("Expand", ["ctx_row", "ctx_shape"], ["ctx"]))
    graph = helper.make_graph(
        nodes, "transkun_core",
        [helper.make_tensor_value_info("feats", TensorProto.FLOAT, [1, T, BANDS, WINDOWS])],
        [helper.make_tensor_value_info("S", TensorProto.FLOAT, s_dims),
         helper.make_tensor_value_info("ctx", TensorProto.FLOAT, [TRACKS, T, CTX])],
        inits)
    return graph


# ----- auxiliary weights ------------------------------------------------------------------------

def planted_heads(heads, hidden=8):
    """Hidden unit t fires gelu(1) for the t-th planted track; the second layers map it to its answers."""
    g1 = 0.5 * (1.0 + math.erf(1.0 / np.sqrt(2.0)))  # gelu(1)
    vw1 = np.zeros((hidden, 768), dtype=np.float32)
    for t in range(min(len(heads), hidden)):
        vw1[t, 1 + t] = 1.0
    vw2 = np.zeros((128, hidden), dtype=np.float32)
    ow2 = np.zeros((4, hidden), dtype=np.float32)
    for t, head in enumerate(heads[:hidden]):
        vw2[head["velocity"], t] = 1.0
        for i, value in enumerate(head["of"]):
            ow2[i, t] = value / g1
    return {
        "velocity.w1": vw1, "velocity.b1": np.zeros(hidden, np.float32),
        "velocity.w2": vw2, "velocity.b2": np.zeros(128, np.float32),
        "of.w1": vw1.copy(), "of.b1": np.zeros(hidden, np.float32),
        "of.w2": ow2, "of.b2": np.zeros(4, np.float32),
    }


def random_heads(hidden=64, seed=7):
    rng = np.random.default_rng(seed)
    def layer(rows, cols):
        return (rng.standard_normal((rows, cols)) * (1.0 / np.sqrt(cols))).astype(np.float32), np.zeros(rows, np.float32)
    out = {}
    for name, rows in (("velocity", 128), ("of", 4)):
        w1, b1 = layer(hidden, 768)
        w2, b2 = layer(rows, hidden)
        out.update({f"{name}.w1": w1, f"{name}.b1": b1, f"{name}.w2": w2, f"{name}.b2": b2})
    out["velocity.b2"][64] = 4.0  # an untrained net still answers a middling velocity
    return out


def aux_tensors(windows, fbank, heads):
    tensors = {"windows": windows, "mel_fbank": fbank}
    tensors.update(heads)
    return tensors


def bin_fbank(bins):
    fb = np.zeros((2049, BANDS), dtype=np.float32)
    for band, k in enumerate(bins):
        if k is not None:
            fb[k, band] = 1.0
    return fb


# ----- streaming model --------------------------------------------------------------------------

STATES = [
    ("audio_buffer", TensorProto.FLOAT, [1, 5120]),
    ("mel_buffer", TensorProto.FLOAT, [1, 229, 7]),
    ("cnn_cache_1", TensorProto.FLOAT, [1, 64, 5, 229]),
    ("cnn_cache_2", TensorProto.FLOAT, [1, 64, 3, 114]),
    ("lstm_h", TensorProto.FLOAT, [2, 1, 512]),
    ("lstm_c", TensorProto.FLOAT, [2, 1, 512]),
    ("previous_output", TensorProto.INT64, [1, 1, 88]),
    ("silence_count", TensorProto.INT64, [1]),
]


def streaming_graph(variant, keys_from_samples):
    nodes, inits = [], []
    inits += [
        const("k0", np.array([0], np.int64)), const("k88", np.array([88], np.int64)),
        const("k87", np.array([87], np.int64)), const("k89", np.array([89], np.int64)),
        const("ax1", np.array([1], np.int64)), const("k512", np.array([512], np.int64)),
        const("k5120", np.array([5120], np.int64)),
        const("keys_shape", np.array([1, 1, 88], np.int64)),
        const("half", np.float32(0.5)), const("quiet", np.float32(1.0)),
        const("one64", np.array([1], np.int64)), const("hundred", np.array([100], np.int64)),
    ]
    # audio_buffer keeps the last 5120 samples
    nodes += [
        helper.make_node("Slice", ["audio_buffer", "k512", "k5120", "ax1"], ["kept"]),
        helper.make_node("Concat", ["kept", "audio_chunk"], ["audio_buffer_out"], axis=1),
        helper.make_node("Add", ["silence_count", "one64"], ["counted"]),
        helper.make_node("Where", ["reset", "hundred", "counted"], ["silence_count_out"]),
    ]
    for name in ("mel_buffer", "cnn_cache_1", "cnn_cache_2", "lstm_h"):
        nodes.append(helper.make_node("Identity", [name], [name + "_out"]))
    if variant != "missing-lstm_c":
        nodes.append(helper.make_node("Identity", ["lstm_c"], ["lstm_c_out"]))
    if keys_from_samples:
        key_end = "k87" if variant == "short-keys" else "k88"
        key_shape = "short_shape" if variant == "short-keys" else "keys_shape"
        inits.append(const("short_shape", np.array([1, 1, 87], np.int64)))
        nodes += [
            helper.make_node("Slice", ["audio_chunk", "k0", key_end, "ax1"], ["key_samples"]),
            helper.make_node("Cast", ["key_samples"], ["key_ints"], to=TensorProto.INT64),
            helper.make_node("Reshape", ["key_ints", key_shape], ["previous_output_out"]),
            helper.make_node("Slice", ["audio_chunk", "k88", "k89", "ax1"], ["flag"]),
            helper.make_node("Reshape", ["flag", "one64"], ["flag1"]),
            helper.make_node("Greater", ["flag1", "half"], ["signal_active"]),
        ]
        keys_dim = 87 if variant == "short-keys" else 88
    else:
        nodes += [
            # Each key's power at its fundamental through a Hann-weighted DFT of the chunk; the
            # strongest key and those close to it are struck (class 3), the rest silent.
            helper.make_node("MatMul", ["audio_chunk", "key_cos"], ["re"]),
            helper.make_node("MatMul", ["audio_chunk", "key_sin"], ["im"]),
            helper.make_node("Mul", ["re", "re"], ["re2"]),
            helper.make_node("Mul", ["im", "im"], ["im2"]),
            helper.make_node("Add", ["re2", "im2"], ["power"]),                      # [1, 88]
            helper.make_node("ReduceMax", ["power"], ["peak"], keepdims=1),          # [1, 1]
            helper.make_node("Mul", ["peak", "near_peak"], ["key_floor"]),
            helper.make_node("Greater", ["power", "key_floor"], ["loud_key"]),
            helper.make_node("Cast", ["loud_key"], ["loud_i"], to=TensorProto.INT64),
            helper.make_node("Mul", ["loud_i", "struck"], ["classes"]),
            helper.make_node("Reshape", ["classes", "keys_shape"], ["previous_output_out"]),
            helper.make_node("Reshape", ["peak", "one64"], ["peak1"]),
            helper.make_node("Greater", ["peak1", "quiet"], ["signal_active"]),
        ]
        n = np.arange(512)[:, None]
        hz = 440.0 * 2.0 ** ((np.arange(88)[None, :] + 21 - 69) / 12.0)
        hann = np.hanning(512)[:, None]
        inits += [
            const("key_cos", (np.cos(2 * np.pi * hz * n / 16000.0) * hann).astype(np.float32)),
            const("key_sin", (np.sin(2 * np.pi * hz * n / 16000.0) * hann).astype(np.float32)),
            const("near_peak", np.float32(0.8)),
            const("struck", np.array([3], np.int64)),
        ]
        keys_dim = 88
    inputs = [helper.make_tensor_value_info("audio_chunk", TensorProto.FLOAT, [1, 512]),
              helper.make_tensor_value_info("reset", TensorProto.BOOL, [1])]
    inputs += [helper.make_tensor_value_info(n, t, s) for n, t, s in STATES]
    outputs = []
    for name, elem, shape in STATES:
        if variant == "missing-lstm_c" and name == "lstm_c":
            continue
        if name == "previous_output":
            shape = [1, 1, keys_dim]
        outputs.append(helper.make_tensor_value_info(name + "_out", elem, shape))
    outputs.append(helper.make_tensor_value_info("signal_active", TensorProto.BOOL, [1]))
    return helper.make_graph(nodes, "online_amt_streaming", inputs, outputs, inits)


# ----- hand model -------------------------------------------------------------------------------

def hands_graph_of(nodes, inits):
    """The hand model's signature: "pitch" [1, X] and "feat" [1, X, 11] in, "logits" [1, X, 10] out."""
    return helper.make_graph(
        nodes, "hands",
        [helper.make_tensor_value_info("pitch", TensorProto.INT64, [1, "X"]),
         helper.make_tensor_value_info("feat", TensorProto.FLOAT, [1, "X", 11])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "X", 10])],
        inits)


def hands_graph():
    """Low keys lean left, high keys right; fingers by a fixed spread and the chord features."""
    rng = np.random.default_rng(11)
    inits = [
        const("middle", np.float32(39.0)), const("scale", np.float32(1.0 / 12.0)),
        const("spread", np.array([1.0, 0.9, 0.8, 0.7, 0.6, -1.0, -0.9, -0.8, -0.7, -0.6], np.float32)),
        const("feat_w", (rng.standard_normal((11, 10)) * 0.1).astype(np.float32)),
    ]
    nodes = [
        helper.make_node("Cast", ["pitch"], ["pitch_f"], to=TensorProto.FLOAT),
        helper.make_node("Sub", ["middle", "pitch_f"], ["below"]),
        helper.make_node("Mul", ["below", "scale"], ["lean"]),
        helper.make_node("Unsqueeze", ["lean", "last_axis"], ["lean3"]),
        helper.make_node("Mul", ["lean3", "spread"], ["by_pitch"]),
        helper.make_node("MatMul", ["feat", "feat_w"], ["by_feat"]),
        helper.make_node("Add", ["by_pitch", "by_feat"], ["logits"]),
    ]
    inits.append(const("last_axis", np.array([2], np.int64)))
    return hands_graph_of(nodes, inits)


def trained_hands_graph(w, dilations):
    """The trained hand model (hand_train.py): a key embedding and features 1-10 of each note through
    residual dilated convolutions along the notes to ten logits. Keys outside the piano are read as
    its lowest or highest key."""
    n = helper.make_node
    inits = [
        const("embed", w["embed.weight"]),
        const("inp_w", w["inp.weight"]), const("inp_b", w["inp.bias"]),
        const("out_w", w["out.weight"]), const("out_b", w["out.bias"]),
        const("key_lo", np.int64(0)), const("key_hi", np.int64(87)),
        const("key_mid", np.float32(39.0)), const("key_scale", np.float32(1.0 / 24.0)),
        const("feat_from", np.array([1], np.int64)), const("feat_to", np.array([11], np.int64)),
        const("feat_axis", np.array([2], np.int64)),
    ]
    nodes = [
        n("Clip", ["pitch", "key_lo", "key_hi"], ["key"]),
        n("Gather", ["embed", "key"], ["key_vec"]),                                  # [1, X, E]
        n("Slice", ["feat", "feat_from", "feat_to", "feat_axis"], ["feat_used"]),    # [1, X, 10]
        n("Cast", ["key"], ["key_f"], to=TensorProto.FLOAT),
        n("Sub", ["key_f", "key_mid"], ["key_c"]),
        n("Mul", ["key_c", "key_scale"], ["key_n"]),
        n("Unsqueeze", ["key_n", "feat_axis"], ["key_col"]),                         # [1, X, 1]
        n("Concat", ["key_vec", "feat_used", "key_col"], ["x_in"], axis=2),
        n("Transpose", ["x_in"], ["x_t"], perm=[0, 2, 1]),                           # [1, C_in, X]
        n("Conv", ["x_t", "inp_w", "inp_b"], ["x0_pre"]),
        n("Relu", ["x0_pre"], ["x0"]),
    ]
    x = "x0"
    for i, d in enumerate(dilations):
        inits += [const(f"wide{i}_w", w[f"blocks.{i}.wide.weight"]), const(f"wide{i}_b", w[f"blocks.{i}.wide.bias"])]
        # Convolution, residual sum, then the activation: the runtime fuses the three into one kernel.
        nodes += [
            n("Conv", [x, f"wide{i}_w", f"wide{i}_b"], [f"wide{i}"], dilations=[d], pads=[d, d], kernel_shape=[3]),
            n("Add", [x, f"wide{i}"], [f"sum{i}"]),
            n("Relu", [f"sum{i}"], [f"x{i + 1}"]),
        ]
        x = f"x{i + 1}"
    nodes += [
        n("Conv", [x, "out_w", "out_b"], ["logits_t"]),
        n("Transpose", ["logits_t"], ["logits"], perm=[0, 2, 1]),
    ]
    return hands_graph_of(nodes, inits)


def hands_model(hand_weights):
    """The trained hand model from its weights, or the stand-in when there are none."""
    if not hand_weights:
        return hands_graph()
    weights, meta = read_safetensors(hand_weights)
    return trained_hands_graph(weights, [int(d) for d in meta["dilations"].split(",")])


# ----- trained core model -----------------------------------------------------------------------

def read_safetensors(path):
    with open(path, "rb") as f:
        size = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(size))
        data = f.read()
    kinds = {"F32": "<f4", "F16": "<f2", "I64": "<i8"}
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        lo, hi = info["data_offsets"]
        out[name] = np.frombuffer(data[lo:hi], dtype=kinds[info["dtype"]]).reshape(info["shape"]).astype(np.float32)
    return out, header.get("__metadata__", {})


def gru_gates(w, hidden):
    """The recurrent weights' gate blocks from (reset, update, new) to the runtime's (update, reset, new)."""
    r, z, n = w[:hidden], w[hidden:2 * hidden], w[2 * hidden:]
    return np.concatenate([z, r, n])


def interval_rows():
    """Scan body writing S one end frame e at a time: row e is ends[e] + starts[b] + diag[e, b] over all
    b, the same sums in the same order as one broadcast Add would give. The runtime writes each row
    straight into S, where a broadcast Add would first build a second T x T x 90 tensor (172 MB)."""
    n = helper.make_node
    return helper.make_graph(
        [n("Add", ["ends_row", "starts_t"], ["row"]),                               # [T, 90]
         n("Unsqueeze", ["diag_row", "i1"], ["diag_col"]),                          # [T, 1]
         n("Add", ["row", "diag_col"], ["S_row"])],
        "interval_rows",
        [helper.make_tensor_value_info("ends_row", TensorProto.FLOAT, [TRACKS]),
         helper.make_tensor_value_info("diag_row", TensorProto.FLOAT, [T])],
        [helper.make_tensor_value_info("S_row", TensorProto.FLOAT, [T, TRACKS])])


def trained_core_graph(w, context):
    """The trained model (train.py) as the engine runs it: feats [1, T, 229, 6] -> S [T, T, 90],
    ctx [90, T, 256]. The interval score S(e, b) = onset(b) + offset(e) + the activity summed over
    b..e comes from prefix sums; the diagonal gets -1e4, so one-frame events are never chosen."""
    hidden = w["gru.weight_hh_l0"].shape[1]
    inits = [const(name, value) for name, value in [
        ("c0_w", w["conv.0.weight"]), ("c0_b", w["conv.0.bias"]),
        ("c2_w", w["conv.2.weight"]), ("c2_b", w["conv.2.bias"]),
        ("c5_w", w["conv.5.weight"]), ("c5_b", w["conv.5.bias"]),
        ("proj_w", w["proj.weight"].T.copy()), ("proj_b", w["proj.bias"]),
        ("gru_w", np.stack([gru_gates(w["gru.weight_ih_l0"], hidden), gru_gates(w["gru.weight_ih_l0_reverse"], hidden)])),
        ("gru_r", np.stack([gru_gates(w["gru.weight_hh_l0"], hidden), gru_gates(w["gru.weight_hh_l0_reverse"], hidden)])),
        ("gru_b", np.stack([np.concatenate([gru_gates(w["gru.bias_ih_l0" + d], hidden),
                                            gru_gates(w["gru.bias_hh_l0" + d], hidden)]) for d in ("", "_reverse")])),
        ("track_w", w["track.weight"].T.copy()), ("track_b", w["track.bias"]),
        ("score_w", w["score.weight"].T.copy()), ("score_b", w["score.bias"]),
        ("track_bias", w["track_bias"][:, None, :]),
        ("flat_shape", np.array([T, -1], np.int64)),
        ("track_shape", np.array([T, TRACKS, context], np.int64)),
        ("seq_shape", np.array([T, 1, -1], np.int64)),
        ("i0", np.array([0], np.int64)), ("i1", np.array([1], np.int64)), ("i2", np.array([2], np.int64)),
        ("i3", np.array([3], np.int64)), ("last", np.array([2], np.int64)),
        ("ctx_pads", np.array([0, 0, 0, 0, 0, CTX - context], np.int64)),
        ("f0", np.float32(0.0)), ("fT", np.float32(T)), ("f1", np.float32(1.0)), ("neg", np.float32(-1.0e4)),
    ]]
    n = helper.make_node
    nodes = [
        n("Transpose", ["feats"], ["x0"], perm=[0, 3, 1, 2]),                       # [1, 6, T, 229]
        n("Conv", ["x0", "c0_w", "c0_b"], ["x1"], pads=[1, 1, 1, 1]), n("Relu", ["x1"], ["x2"]),
        n("Conv", ["x2", "c2_w", "c2_b"], ["x3"], pads=[1, 1, 1, 1]), n("Relu", ["x3"], ["x4"]),
        n("MaxPool", ["x4"], ["x5"], kernel_shape=[1, 2], strides=[1, 2]),
        n("Conv", ["x5", "c5_w", "c5_b"], ["x6"], pads=[1, 1, 1, 1]), n("Relu", ["x6"], ["x7"]),
        n("MaxPool", ["x7"], ["x8"], kernel_shape=[1, 2], strides=[1, 2]),          # [1, 32, T, 57]
        n("Transpose", ["x8"], ["x9"], perm=[0, 2, 1, 3]),
        n("Reshape", ["x9", "flat_shape"], ["x10"]),                                # [T, 1824]
        n("MatMul", ["x10", "proj_w"], ["x11"]), n("Add", ["x11", "proj_b"], ["x12"]), n("Relu", ["x12"], ["x13"]),
        n("Reshape", ["x13", "seq_shape"], ["x14"]),                                # [T, 1, 256]
        n("GRU", ["x14", "gru_w", "gru_r", "gru_b"], ["y"], direction="bidirectional", hidden_size=hidden,
          linear_before_reset=1),                                                  # [T, 2, 1, H]
        n("Reshape", ["y", "flat_shape"], ["y2"]),                                  # [T, 2H]
        n("MatMul", ["y2", "track_w"], ["t1"]), n("Add", ["t1", "track_b"], ["t2"]),
        n("Reshape", ["t2", "track_shape"], ["t3"]),
        n("Transpose", ["t3"], ["ctx_small"], perm=[1, 0, 2]),                      # [90, T, D]
        n("MatMul", ["ctx_small", "score_w"], ["s1"]), n("Add", ["s1", "score_b"], ["s2"]),
        n("Add", ["s2", "track_bias"], ["scores"]),                                 # [90, T, 3]
        n("Slice", ["scores", "i0", "i1", "last"], ["on3"]), n("Squeeze", ["on3", "last"], ["onset"]),
        n("Slice", ["scores", "i1", "i2", "last"], ["off3"]), n("Squeeze", ["off3", "last"], ["offset"]),
        n("Slice", ["scores", "i2", "i3", "last"], ["act3"]), n("Squeeze", ["act3", "last"], ["act"]),
        n("CumSum", ["act", "i1"], ["prefix"]),
        n("CumSum", ["act", "i1"], ["before"], exclusive=1),
        n("Add", ["offset", "prefix"], ["ends"]), n("Sub", ["onset", "before"], ["starts"]),
        n("Transpose", ["ends"], ["ends_t"], perm=[1, 0]),                          # [T, 90]
        n("Transpose", ["starts"], ["starts_t"], perm=[1, 0]),                      # [T, 90]
        n("Range", ["f0", "fT", "f1"], ["frames"]),
        n("Unsqueeze", ["frames", "i1"], ["frames_col"]), n("Unsqueeze", ["frames", "i0"], ["frames_row"]),
        n("Equal", ["frames_col", "frames_row"], ["same"]), n("Cast", ["same"], ["same_f"], to=TensorProto.FLOAT),
        n("Mul", ["same_f", "neg"], ["diag"]),                                      # [T, T]
        n("Scan", ["ends_t", "diag"], ["S"], num_scan_inputs=2, body=interval_rows()),
        n("Pad", ["ctx_small", "ctx_pads"], ["ctx"]),
    ]
    return helper.make_graph(
        nodes, "transkun_core",
        [helper.make_tensor_value_info("feats", TensorProto.FLOAT, [1, T, BANDS, WINDOWS])],
        [helper.make_tensor_value_info("S", TensorProto.FLOAT, [T, T, TRACKS]),
         helper.make_tensor_value_info("ctx", TensorProto.FLOAT, [TRACKS, T, CTX])],
        inits)


def trained_heads(w, context):
    """The heads read the context of the interval's first and last frame and their product; only the
    first `context` values of each 256 carry anything."""
    out = {}
    for name in ("velocity", "of"):
        w1 = w[f"{name}.0.weight"]
        full = np.zeros((w1.shape[0], 3 * CTX), np.float32)
        for part in range(3):
            full[:, part * CTX:part * CTX + context] = w1[:, part * context:(part + 1) * context]
        out.update({f"{name}.w1": full, f"{name}.b1": w[f"{name}.0.bias"],
                    f"{name}.w2": w[f"{name}.2.weight"], f"{name}.b2": w[f"{name}.2.bias"]})
    return out


# ----- commands ---------------------------------------------------------------------------------

def cmd_standins(args):
    import os
    os.makedirs(args.dir, exist_ok=True)
    save(edge_core_graph(key_bands(), 1.0, []), os.path.join(args.dir, "transkun_core.onnx"))
    fbank, _ = mel_filters()
    write_safetensors(os.path.join(args.dir, "transkun_aux.safetensors"),
                      aux_tensors(hann_windows(), fbank, random_heads()))
    save(streaming_graph("standin", keys_from_samples=False), os.path.join(args.dir, "online_amt_streaming.onnx"))
    save(hands_model(args.hand_weights), os.path.join(args.dir, "hands.onnx"))


def cmd_trained(args):
    """The core model and aux file from trained weights; the streaming and hand models too when
    their weights are given, else their stand-ins."""
    import os
    os.makedirs(args.dir, exist_ok=True)
    weights, _ = read_safetensors(args.weights)
    context = weights["score.weight"].shape[1]
    save(trained_core_graph(weights, context), os.path.join(args.dir, "transkun_core.onnx"))
    write_safetensors(os.path.join(args.dir, "transkun_aux.safetensors"),
                      aux_tensors(hann_windows(), mel_filters()[0], trained_heads(weights, context)))
    if args.stream_weights:
        import stream_graph
        stream = stream_graph.streaming_graph(read_safetensors(args.stream_weights)[0])
    else:
        stream = streaming_graph("standin", keys_from_samples=False)
    save(stream, os.path.join(args.dir, "online_amt_streaming.onnx"))
    save(hands_model(args.hand_weights), os.path.join(args.dir, "hands.onnx"))


def cmd_edge_core(args):
    tracks = {int(k): int(v) for k, v in json.loads(args.tracks).items()}
    save(edge_core_graph(tracks, 1.0, list(tracks.keys()), args.fail_band, args.fail_mode), args.file)


def cmd_planted_aux(args):
    windows = rect_windows() if args.windows == "rect1024" else hann_windows()
    fbank = bin_fbank(json.loads(args.bins)) if args.bins else mel_filters()[0]
    write_safetensors(args.file, aux_tensors(windows, fbank, planted_heads(json.loads(args.heads))))


def cmd_streaming(args):
    save(streaming_graph(args.variant, keys_from_samples=True), args.file)


def cmd_noisy(args):
    """An identity model that keeps a constant no node reads: the runtime warns when it loads it."""
    graph = helper.make_graph(
        [helper.make_node("Identity", ["x"], ["y"])], "noisy",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1])],
        [const("unused_constant", np.zeros(1, np.float32))])
    save(graph, args.file, prune=False)


def cmd_aux_broken(args):
    base = aux_tensors(hann_windows(), mel_filters()[0], random_heads(hidden=4))
    case = args.case
    dtypes = {}
    if case.startswith("missing:"):
        for name in case.split(":", 1)[1].split(","):
            del base[name]
    elif case == "f16-weight":
        dtypes["velocity.w2"] = "F16"
    elif case == "one-dim-weight":
        base["of.w1"] = base["of.w1"].reshape(-1)
    elif case == "short-windows":
        base["windows"] = base["windows"][:5]
    elif case == "short-fbank":
        base["mel_fbank"] = base["mel_fbank"][:2048]
    elif case == "narrow-velocity":
        base["velocity.w2"] = base["velocity.w2"][:100]
    elif case == "wide-of":
        base["of.w1"] = np.zeros((4, 700), np.float32)
    elif case == "ok":
        pass
    else:
        sys.exit(f"unknown case {case}")
    write_safetensors(args.file, base, dtypes)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("standins"); p.add_argument("dir"); p.add_argument("--hand-weights")
    p.set_defaults(run=cmd_standins)
    p = sub.add_parser("trained"); p.add_argument("dir"); p.add_argument("--weights", required=True)
    p.add_argument("--stream-weights"); p.add_argument("--hand-weights")
    p.set_defaults(run=cmd_trained)
    p = sub.add_parser("edge-core"); p.add_argument("file"); p.add_argument("--tracks", required=True)
    p.add_argument("--fail-band", type=int); p.add_argument("--fail-mode", choices=["run", "short"], default="run")
    p.set_defaults(run=cmd_edge_core)
    p = sub.add_parser("planted-aux"); p.add_argument("file"); p.add_argument("--heads", required=True)
    p.add_argument("--windows", choices=["rect1024", "hann"], default="rect1024"); p.add_argument("--bins")
    p.set_defaults(run=cmd_planted_aux)
    p = sub.add_parser("streaming"); p.add_argument("file")
    p.add_argument("--variant", choices=["ok", "missing-lstm_c", "short-keys"], default="ok")
    p.set_defaults(run=cmd_streaming)
    p = sub.add_parser("noisy"); p.add_argument("file"); p.set_defaults(run=cmd_noisy)
    p = sub.add_parser("aux-broken"); p.add_argument("file"); p.add_argument("--case", required=True)
    p.set_defaults(run=cmd_aux_broken)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()

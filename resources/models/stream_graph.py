"""The trained streaming model (stream_train.py) as the ONNX graph the microphone step runs.

One run per 512-sample chunk. The recurrent values carry what the next chunk needs:
  audio_buffer  the last 5120 samples (the frames read the last 2048 and the last 512)
  mel_buffer    per band, columns 0-3: the long and short log mel of the two previous chunks
                (long t-1, long t-2, short t-1, short t-2); column 4: the tracked level
  lstm_h        the GRU's state in [0, 0, :H]
  previous_output  each key's class: 3 while its onset score holds, 2 sounding, 0 silent
  silence_count    chunks in a row without signal
cnn_cache_1, cnn_cache_2 and lstm_c pass through unchanged.
"""
import numpy as np
from onnx import TensorProto, helper, numpy_helper

import stream_data as sd
from make_models import STATES

REL_FLOOR = -6.0
ACTIVE_PEAK = 3e-5


def _gru_gates(w, hidden):
    """torch's gate blocks (reset, update, new) in the runtime's order (update, reset, new)."""
    return np.concatenate([w[hidden:2 * hidden], w[:hidden], w[2 * hidden:]])


def _power_mel_nodes(name, size, split, first):
    """Log10 mel power of the window of `size` samples ending the buffer, as x_{name} [1, 229].

    The transform is split in two small ones (size = split x rest, Cooley-Tukey): a DFT of length
    `split` over the rows, twiddles, a DFT of length `rest` over the columns; bin k1 + split * k2
    lands at [k1, k2], and the mel weights are laid out the same way. A real signal's bins above
    size / 2 mirror those below, so only the columns up to there are computed."""
    rest = size // split
    k1, n1 = np.arange(split), np.arange(split)
    n2, k2 = np.arange(rest), np.arange(rest // 2 + 1)  # the columns holding bins up to size / 2
    first_dft = np.exp(-2j * np.pi * np.outer(k1, n1) / split)
    twiddle = np.exp(-2j * np.pi * np.outer(k1, n2) / size)
    second_dft = np.exp(-2j * np.pi * np.outer(n2, k2) / rest)
    fb = sd.filterbank(size)
    bins = (k1[:, None] + split * k2[None, :]).reshape(-1)
    fb_laid = np.zeros((bins.size, sd.BANDS), np.float32)
    kept = bins <= size // 2
    fb_laid[kept] = fb[bins[kept]] / size
    p = f"{name}_ft_"
    c = numpy_helper.from_array
    inits = [c(np.asarray(v, np.float32), p + k) for k, v in [
        ("win", sd.window(size).reshape(split, rest)),
        ("f1r", first_dft.real), ("f1i", first_dft.imag), ("tr", twiddle.real), ("ti", twiddle.imag),
        ("f2r", second_dft.real), ("f2i", second_dft.imag), ("fb", fb_laid)]]
    inits.append(c(np.array([split, rest], np.int64), p + "grid"))
    n = helper.make_node
    nodes = [
        n("Slice", ["audio_buffer_out", first, "i5120", "i1"], [p + "raw"]),
        n("Reshape", [p + "raw", p + "grid"], [p + "x"]),
        n("Mul", [p + "x", p + "win"], [p + "xw"]),                                   # [split, rest]
        n("MatMul", [p + "f1r", p + "xw"], [p + "ar"]),
        n("MatMul", [p + "f1i", p + "xw"], [p + "ai"]),
        n("Mul", [p + "ar", p + "tr"], [p + "rr"]), n("Mul", [p + "ai", p + "ti"], [p + "ii"]),
        n("Mul", [p + "ar", p + "ti"], [p + "ri"]), n("Mul", [p + "ai", p + "tr"], [p + "ir"]),
        n("Sub", [p + "rr", p + "ii"], [p + "br"]), n("Add", [p + "ri", p + "ir"], [p + "bi"]),
        n("MatMul", [p + "br", p + "f2r"], [p + "c1"]), n("MatMul", [p + "bi", p + "f2i"], [p + "c2"]),
        n("MatMul", [p + "bi", p + "f2r"], [p + "c3"]), n("MatMul", [p + "br", p + "f2i"], [p + "c4"]),
        n("Sub", [p + "c1", p + "c2"], [p + "xr"]), n("Add", [p + "c3", p + "c4"], [p + "xi"]),
        n("Mul", [p + "xr", p + "xr"], [p + "xr2"]), n("Mul", [p + "xi", p + "xi"], [p + "xi2"]),
        n("Add", [p + "xr2", p + "xi2"], [p + "pow"]),
        n("Reshape", [p + "pow", "flat_shape"], [p + "pow_flat"]),
        n("MatMul", [p + "pow_flat", p + "fb"], [p + "mel"]),
        n("Add", [p + "mel", "tiny"], [p + "mel1"]),
        n("Log", [p + "mel1"], [p + "ln"]),
        n("Mul", [p + "ln", "inv_ln10"], ["x_" + name]),
    ]
    return nodes, inits


def _dense_head(w):
    """Onset and sounding logits of every key from the GRU's output and the frame's embedding."""
    c = numpy_helper.from_array
    n = helper.make_node
    inits = [c(w["head.weight"].T.copy(), "head_w"), c(w["head.bias"], "head_b")]
    nodes = [
        n("Concat", ["g", "z"], ["gz"], axis=1),
        n("MatMul", ["gz", "head_w"], ["o0"]), n("Add", ["o0", "head_b"], ["o"]),
        n("Slice", ["o", "i0", "i88", "i1"], ["onset_logit"]),
        n("Slice", ["o", "i88", "i176", "i1"], ["sounding_logit"]),
        n("Reshape", ["onset_logit", "keys_shape"], ["onset3"]),
        n("Reshape", ["sounding_logit", "keys_shape"], ["sounding3"]),
    ]
    return nodes, inits


def _keyed_head(w):
    """One classifier shared by the keys: the convolution's features at the bands of each key's
    harmonics, the GRU's context and a bias per key give its onset and sounding logits."""
    c = numpy_helper.from_array
    n = helper.make_node
    channels = w["conv2.weight"].shape[0]
    width = w["key_bias"].shape[1]
    context = w["ctx.weight"].shape[0]
    inits = [c(np.asarray(v), k) for k, v in [
        ("bands", sd.harmonic_bands((w["key1.weight"].shape[1] - context) // channels)),
        ("ctx_w", w["ctx.weight"].T.copy()), ("ctx_b", w["ctx.bias"]),
        ("key1_w", w["key1.weight"].T.copy()), ("key1_b", w["key1.bias"]), ("key_bias", w["key_bias"]),
        ("key2_w", w["key2.weight"].T.copy()), ("key2_b", w["key2.bias"]),
        ("ctx_shape", np.array([1, 1, context], np.int64)), ("ctx_keys", np.array([1, 88, context], np.int64)),
        ("key_feats", np.array([1, 88, -1], np.int64)), ("i_last", np.array([2], np.int64))]]
    nodes = [
        n("MatMul", ["g", "ctx_w"], ["ctx0"]), n("Add", ["ctx0", "ctx_b"], ["ctx1"]),
        n("Reshape", ["ctx1", "ctx_shape"], ["ctx2"]),
        n("Expand", ["ctx2", "ctx_keys"], ["ctx_k"]),                                   # [1, 88, ctx]
        n("Gather", ["y4", "bands"], ["at_bands"], axis=2),                             # [1, C, 88, H]
        n("Transpose", ["at_bands"], ["at_keys"], perm=[0, 2, 1, 3]),
        n("Reshape", ["at_keys", "key_feats"], ["key_in0"]),                           # [1, 88, C * H]
        n("Concat", ["key_in0", "ctx_k"], ["key_in"], axis=2),
        n("MatMul", ["key_in", "key1_w"], ["k0"]), n("Add", ["k0", "key1_b"], ["k1"]),
        n("Add", ["k1", "key_bias"], ["k2"]), n("Relu", ["k2"], ["k3"]),
        n("MatMul", ["k3", "key2_w"], ["k4"]), n("Add", ["k4", "key2_b"], ["o"]),          # [1, 88, 2]
        n("Slice", ["o", "i0", "i1", "i_last"], ["onset_logit"]),
        n("Slice", ["o", "i1", "i2", "i_last"], ["sounding_logit"]),
        n("Reshape", ["onset_logit", "keys_shape"], ["onset3"]),
        n("Reshape", ["sounding_logit", "keys_shape"], ["sounding3"]),
    ]
    return nodes, inits


def _logit(p):
    return float(np.log(p / (1 - p)))


def streaming_graph(w):
    """w: the weights stream_train.py exports (float32 arrays), thresholds included."""
    hidden = w["gru.weight_hh_l0"].shape[1]
    embed = w["proj.weight"].shape[0]
    pool = sd.BANDS // (w["proj.weight"].shape[1] // w["conv2.weight"].shape[0])
    onset_th, hold_th, sounding_th = (float(v) for v in w["thresholds"])
    init_mel = np.zeros((1, sd.BANDS, 7), np.float32)
    init_mel[:, :, :5] = sd.FLOOR
    c = numpy_helper.from_array
    inits = [c(np.asarray(v), k) for k, v in [
        ("tiny", np.float32(1e-10)), ("inv_ln10", np.float32(1.0 / np.log(10.0))),
        ("init_mel", init_mel), ("floor", np.float32(sd.FLOOR)), ("decay", np.float32(sd.LEVEL_DECAY)),
        ("rel_floor", np.float32(REL_FLOOR)), ("third", np.float32(1.0 / 3.0)), ("one", np.float32(1.0)),
        ("five", np.float32(5.0)),
        ("c1_w", w["conv1.weight"]), ("c1_b", w["conv1.bias"]), ("c2_w", w["conv2.weight"]), ("c2_b", w["conv2.bias"]),
        ("proj_w", w["proj.weight"].T.copy()), ("proj_b", w["proj.bias"]),
        ("gru_w", _gru_gates(w["gru.weight_ih_l0"], hidden)[None]),
        ("gru_r", _gru_gates(w["gru.weight_hh_l0"], hidden)[None]),
        ("gru_b", np.concatenate([_gru_gates(w["gru.bias_ih_l0"], hidden),
                                  _gru_gates(w["gru.bias_hh_l0"], hidden)])[None]),
        ("onset_th", np.float32(_logit(onset_th))), ("hold_th", np.float32(_logit(hold_th))),
        ("sounding_th", np.float32(_logit(sounding_th))), ("active_peak", np.float32(ACTIVE_PEAK)),
        ("i0", np.array([0], np.int64)), ("i1", np.array([1], np.int64)), ("i2", np.array([2], np.int64)),
        ("i3", np.array([3], np.int64)), ("i4", np.array([4], np.int64)), ("i5", np.array([5], np.int64)),
        ("i88", np.array([88], np.int64)), ("i176", np.array([176], np.int64)),
        ("i512", np.array([512], np.int64)), ("i4608", np.array([4608], np.int64)),
        ("i3072", np.array([3072], np.int64)), ("i5120", np.array([5120], np.int64)),
        ("h_end", np.array([hidden], np.int64)),
        ("col_shape", np.array([1, sd.BANDS, 1], np.int64)), ("row_shape", np.array([1, 1, sd.BANDS], np.int64)),
        ("flat_shape", np.array([1, -1], np.int64)), ("seq_shape", np.array([1, 1, embed], np.int64)),
        ("keys_shape", np.array([1, 1, 88], np.int64)), ("one_shape", np.array([1], np.int64)),
        ("h_pads", np.array([0, 0, 0, 1, 0, 512 - hidden], np.int64)),
        ("zero_h", np.zeros((1, 1, hidden), np.float32)), ("spare_c", np.zeros((1, sd.BANDS, 2), np.float32)), ("zero_keys", np.zeros((1, 1, 88), np.int64)),
        ("zero64", np.array([0], np.int64)), ("one64", np.array([1], np.int64)),
        ("two64", np.array(2, np.int64)), ("three64", np.array(3, np.int64)), ("none64", np.array(0, np.int64)),
    ]]
    n = helper.make_node
    nodes = [
        # the last 5120 samples
        n("Slice", ["audio_buffer", "i512", "i5120", "i1"], ["kept"]),
        n("Concat", ["kept", "audio_chunk"], ["audio_buffer_out"], axis=1),
    ]
    # log mel power of the last 2048 and of the last 512 samples: [1, 229] each
    for name, size, first, split in (("long", sd.LONG, "i3072", 32), ("short", sd.SHORT, "i4608", 16)):
        transform, transform_inits = _power_mel_nodes(name, size, split, first)
        nodes += transform
        inits += transform_inits
    nodes += [
        n("Where", ["reset", "init_mel", "mel_buffer"], ["prev_mel"]),
        # the tracked level: the loudest long band, or the previous level a little lower
        n("Slice", ["prev_mel", "i0", "i1", "i1"], ["prev_band0"]),
        n("Slice", ["prev_band0", "i4", "i5", "i2"], ["prev_level3"]),
        n("Reshape", ["prev_level3", "one_shape"], ["prev_level"]),
        n("Sub", ["prev_level", "decay"], ["fallen"]),
        n("ReduceMax", ["x_long"], ["peak"], keepdims=0),
        n("Reshape", ["peak", "one_shape"], ["peak1"]),
        n("Max", ["peak1", "fallen", "floor"], ["level"]),                            # [1]
    ]
    # earlier frames from the buffer: columns 0..3 as [1, 1, 229]
    for col, name in enumerate(("long_1", "long_2", "short_1", "short_2")):
        nodes += [
            n("Slice", ["prev_mel", f"i{col}", f"i{col + 1}", "i2"], [f"{name}_col"]),
            n("Reshape", [f"{name}_col", "row_shape"], [f"x_{name}"]),
        ]
    nodes += [
        n("Reshape", ["x_long", "row_shape"], ["x_long_0"]),
        n("Reshape", ["x_short", "row_shape"], ["x_short_0"]),
        n("Concat", ["x_long_0", "x_long_1", "x_long_2", "x_short_0", "x_short_1", "x_short_2"], ["frames"],
          axis=1),                                                                     # [1, 6, 229]
        n("Sub", ["frames", "level"], ["rel0"]),
        n("Max", ["rel0", "rel_floor"], ["rel1"]),
        n("Mul", ["rel1", "third"], ["rel2"]),
        n("Add", ["rel2", "one"], ["rel"]),
        n("Add", ["x_long_0", "five"], ["abs0"]),
        n("Mul", ["abs0", "third"], ["abs1"]),
        n("Concat", ["rel", "abs1"], ["x"], axis=1),                                   # [1, 7, 229]
        n("Conv", ["x", "c1_w", "c1_b"], ["y1"], pads=[2, 2]), n("Relu", ["y1"], ["y2"]),
        n("Conv", ["y2", "c2_w", "c2_b"], ["y3"], pads=[1, 1]), n("Relu", ["y3"], ["y4"]),
        n("MaxPool", ["y4"], ["y5"], kernel_shape=[pool], strides=[pool]),
        n("Reshape", ["y5", "flat_shape"], ["y6"]),
        n("MatMul", ["y6", "proj_w"], ["z0"]), n("Add", ["z0", "proj_b"], ["z1"]), n("Relu", ["z1"], ["z"]),
        n("Reshape", ["z", "seq_shape"], ["z_seq"]),
        n("Slice", ["lstm_h", "i0", "i1", "i0"], ["h_layer"]),
        n("Slice", ["h_layer", "i0", "h_end", "i2"], ["h_kept"]),
        n("Where", ["reset", "zero_h", "h_kept"], ["h_prev"]),
        n("GRU", ["z_seq", "gru_w", "gru_r", "gru_b", "", "h_prev"], ["", "h_next"], hidden_size=hidden,
          linear_before_reset=1),                                                      # [1, 1, H]
        n("Pad", ["h_next", "h_pads"], ["lstm_h_out"]),
        n("Reshape", ["h_next", "flat_shape"], ["g"]),
    ]
    head_nodes, head_inits = _keyed_head(w) if "key1.weight" in w else _dense_head(w)
    nodes += head_nodes
    inits += head_inits
    nodes += [
        # key classes: an onset fires above the onset threshold unless the key's onset already
        # holds, and holds while the score stays above the lower threshold. Not on the first chunk
        # after a start or a silence: its frames are read against nothing, and the sound that
        # merely begins there (room noise, hum) scores like a struck chord.
        n("Where", ["reset", "zero_keys", "previous_output"], ["prev_cls"]),
        n("Where", ["reset", "one64", "silence_count"], ["silence_in"]),
        n("Equal", ["silence_in", "zero64"], ["heard_before"]),
        n("GreaterOrEqual", ["prev_cls", "three64"], ["was_onset"]),
        n("Not", ["was_onset"], ["was_not_onset"]),
        n("Greater", ["onset3", "onset_th"], ["above"]),
        n("And", ["above", "was_not_onset"], ["fire_any"]),
        n("And", ["fire_any", "heard_before"], ["fire"]),
        n("Greater", ["onset3", "hold_th"], ["above_hold"]),
        n("And", ["above_hold", "was_onset"], ["hold"]),
        n("Or", ["fire", "hold"], ["struck"]),
        n("Greater", ["sounding3", "sounding_th"], ["sounds"]),
        n("Where", ["sounds", "two64", "none64"], ["ringing"]),
        n("Where", ["struck", "three64", "ringing"], ["cls"]),
        # no signal: every key silent
        n("Abs", ["audio_chunk"], ["mag"]),
        n("ReduceMax", ["mag"], ["chunk_peak"], keepdims=0),
        n("Reshape", ["chunk_peak", "one_shape"], ["chunk_peak1"]),
        n("Greater", ["chunk_peak1", "active_peak"], ["signal_active"]),
        n("Cast", ["signal_active"], ["active64"], to=TensorProto.INT64),
        n("Mul", ["cls", "active64"], ["previous_output_out"]),
        n("Where", ["reset", "zero64", "silence_count"], ["silence_prev"]),
        n("Add", ["silence_prev", "one64"], ["silence_more"]),
        n("Where", ["signal_active", "zero64", "silence_more"], ["silence_count_out"]),
        # the mel buffer for the next chunk
        n("Reshape", ["x_long", "col_shape"], ["long_c"]),
        n("Reshape", ["x_short", "col_shape"], ["short_c"]),
        n("Slice", ["prev_mel", "i0", "i1", "i2"], ["long_c1"]),
        n("Slice", ["prev_mel", "i2", "i3", "i2"], ["short_c1"]),
        n("Expand", ["level", "col_shape"], ["level_c"]),
        n("Concat", ["long_c", "long_c1", "short_c", "short_c1", "level_c", "spare_c"], ["mel_buffer_out"], axis=2),
        n("Identity", ["cnn_cache_1"], ["cnn_cache_1_out"]),
        n("Identity", ["cnn_cache_2"], ["cnn_cache_2_out"]),
        n("Identity", ["lstm_c"], ["lstm_c_out"]),
    ]
    inputs = [helper.make_tensor_value_info("audio_chunk", TensorProto.FLOAT, [1, 512]),
              helper.make_tensor_value_info("reset", TensorProto.BOOL, [1])]
    inputs += [helper.make_tensor_value_info(name, elem, shape) for name, elem, shape in STATES]
    outputs = [helper.make_tensor_value_info(name + "_out", elem, shape) for name, elem, shape in STATES]
    outputs.append(helper.make_tensor_value_info("signal_active", TensorProto.BOOL, [1]))
    return helper.make_graph(nodes, "online_amt_streaming", inputs, outputs, inits)

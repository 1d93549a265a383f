#!/usr/bin/python3
"""Writes small hand models for the tests, each with the inputs "pitch" [1, X] (int64) and
"feat" [1, X, 11] (float) and logits that follow a simple rule, so a test can predict them.

  echo-head FILE         logits = feat[..., 0:10]
  echo-tail FILE         logits = [feat[..., 10], pitch, 0 x 8]
  split FILE --below P   left logits (P - 0.5 - (pitch + 21)) * 4, right logits 0: sure of
                         the hand, no preference among the fingers
  no-logits FILE         the output is named "scores"
  short FILE             logits hold 9 values per note
  wrong-type FILE        "pitch" is declared float, so an int64 tensor is refused
"""
import argparse

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def save(nodes, inits, path, output="logits", width=10, pitch_type=TensorProto.INT64):
    graph = helper.make_graph(
        nodes, "hands",
        [helper.make_tensor_value_info("pitch", pitch_type, [1, "X"]),
         helper.make_tensor_value_info("feat", TensorProto.FLOAT, [1, "X", 11])],
        [helper.make_tensor_value_info(output, TensorProto.FLOAT, [1, "X", width])],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="vorneth-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def feature_slice(start, end, out):
    return ([helper.make_node("Slice", ["feat", f"{out}_s", f"{out}_e", f"{out}_a"], [out])],
            [const(f"{out}_s", np.array([start], np.int64)), const(f"{out}_e", np.array([end], np.int64)),
             const(f"{out}_a", np.array([2], np.int64))])


def pitch_column(out):
    """pitch as float with a trailing axis of 1: [1, X, 1]."""
    return ([helper.make_node("Cast", ["pitch"], ["pitch_f"], to=TensorProto.FLOAT),
             helper.make_node("Unsqueeze", ["pitch_f", "axis2"], [out])],
            [const("axis2", np.array([2], np.int64))])


def echo_head(path, output="logits", width=10):
    nodes, inits = feature_slice(0, width, output)
    save(nodes, inits, path, output=output, width=width)


def echo_tail(path):
    n1, i1 = feature_slice(10, 11, "last")
    n2, i2 = pitch_column("pitch_col")
    # Eight zero columns shaped like the pitch column, by multiplying it with zeros.
    nodes = n1 + n2 + [
        helper.make_node("Mul", ["pitch_col", "zeros8"], ["zero_cols"]),
        helper.make_node("Concat", ["last", "pitch_col", "zero_cols"], ["logits"], axis=2),
    ]
    save(nodes, i1 + i2 + [const("zeros8", np.zeros(8, np.float32))], path)


def split(path, below):
    n, i = pitch_column("pitch_col")
    # 4 x (below - 0.5 - key) for every left finger, 0 for every right one.
    left_mask = np.array([4, 4, 4, 4, 4, 0, 0, 0, 0, 0], np.float32)
    nodes = n + [
        helper.make_node("Sub", ["threshold", "pitch_col"], ["lean"]),
        helper.make_node("Mul", ["lean", "left_mask"], ["logits"]),
    ]
    inits = i + [const("threshold", np.float32(below - 0.5 - 21)), const("left_mask", left_mask)]
    save(nodes, inits, path)


def wrong_type(path):
    nodes, inits = feature_slice(0, 10, "logits")
    save(nodes, inits, path, pitch_type=TensorProto.FLOAT)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kind", choices=["echo-head", "echo-tail", "split", "no-logits", "short", "wrong-type"])
    parser.add_argument("file")
    parser.add_argument("--below", type=int, default=60)
    args = parser.parse_args()
    if args.kind == "echo-head":
        echo_head(args.file)
    elif args.kind == "echo-tail":
        echo_tail(args.file)
    elif args.kind == "split":
        split(args.file, args.below)
    elif args.kind == "no-logits":
        echo_head(args.file, output="scores")
    elif args.kind == "short":
        echo_head(args.file, width=9)
    else:
        wrong_type(args.file)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes a tiny SenseVoice-shaped model (model.onnx + tokens.txt) for tests and benchmarks.

The graph ignores the audio: whatever it hears it "recognises" a fixed sentence, one text
with inverse text normalisation and another without it, chosen by the text_norm input. That
is enough to exercise the real runtime's loading, feature pipeline and greedy CTC decoding.

usage: make_test_model.py OUT_DIR [--omit-key KEY] [--empty-tokens]
"""
import argparse
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

WITH_ITN = 14
WITHOUT_ITN = 15
FEATURE_DIM = 80 * 7  # 80 mel bins, low frame rate window of 7
MAX_FRAMES = 4000     # about 4 minutes of audio at 60 ms per frame

TOKENS = ["<blk>", "<|en|>", "<|NEUTRAL|>", "<|Speech|>", "<|withitn|>", "<|woitn|>",
          "▁hello", "▁world", "▁one", "▁two", "▁three", "▁123"]
for pad in range(len(TOKENS), 16):
    TOKENS.append(f"<|pad{pad}|>")
ID = {t: i for i, t in enumerate(TOKENS)}
TEXT_ITN = ["▁hello", "▁world", "▁123"]
TEXT_PLAIN = ["▁hello", "▁world", "▁one", "▁two", "▁three"]


def table(itn_tag, words):
    """Logits [1, MAX_FRAMES + 4, V]: four tags, then each word once, then blanks."""
    logits = np.full((1, MAX_FRAMES + 4, len(TOKENS)), -10.0, dtype=np.float32)
    sequence = ["<|en|>", "<|NEUTRAL|>", "<|Speech|>", itn_tag] + words
    for frame in range(MAX_FRAMES + 4):
        token = sequence[frame] if frame < len(sequence) else "<blk>"
        logits[0, frame, ID[token]] = 10.0
    return logits


def build(out_dir, omit_key, empty_tokens):
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", "T", FEATURE_DIM])
    x_length = helper.make_tensor_value_info("x_length", TensorProto.INT32, ["N"])
    language = helper.make_tensor_value_info("language", TensorProto.INT32, ["N"])
    text_norm = helper.make_tensor_value_info("text_norm", TensorProto.INT32, ["N"])
    logits = helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "F", len(TOKENS)])

    inits = [
        numpy_helper.from_array(table("<|withitn|>", TEXT_ITN), "table_itn"),
        numpy_helper.from_array(table("<|woitn|>", TEXT_PLAIN), "table_plain"),
        numpy_helper.from_array(np.array([WITH_ITN], dtype=np.int32), "with_itn_id"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "one"),
        numpy_helper.from_array(np.array([4], dtype=np.int64), "four"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "zero"),
    ]
    nodes = [
        # frames = T + 4, read from the shape of x
        helper.make_node("Shape", ["x"], ["x_shape"]),
        helper.make_node("Gather", ["x_shape", "one"], ["t"], axis=0),
        helper.make_node("Add", ["t", "four"], ["frames"]),
        helper.make_node("Slice", ["table_itn", "zero", "frames", "one"], ["itn_cut"]),
        helper.make_node("Slice", ["table_plain", "zero", "frames", "one"], ["plain_cut"]),
        # text_norm of the first utterance picks the table
        helper.make_node("Slice", ["text_norm", "zero", "one", "zero"], ["norm0"]),
        helper.make_node("Equal", ["norm0", "with_itn_id"], ["is_itn"]),
        helper.make_node("Where", ["is_itn", "itn_cut", "plain_cut"], ["logits"]),
    ]
    graph = helper.make_graph(nodes, "sense_voice_test", [x, x_length, language, text_norm],
                              [logits], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8

    meta = {
        "vocab_size": str(len(TOKENS)),
        "lfr_window_size": "7",
        "lfr_window_shift": "6",
        "normalize_samples": "0",
        "neg_mean": ",".join(["0"] * FEATURE_DIM),
        "inv_stddev": ",".join(["1"] * FEATURE_DIM),
        "with_itn": str(WITH_ITN),
        "without_itn": str(WITHOUT_ITN),
        "lang_auto": "0",
        "lang_zh": "3",
        "lang_en": "4",
        "lang_ja": "11",
        "lang_ko": "12",
        "lang_yue": "7",
        "blank_id": "0",
    }
    if omit_key:
        meta.pop(omit_key)
    for key, value in meta.items():
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = value

    os.makedirs(out_dir, exist_ok=True)
    onnx.save(model, os.path.join(out_dir, "model.onnx"))
    with open(os.path.join(out_dir, "tokens.txt"), "w", encoding="utf-8") as f:
        if not empty_tokens:
            for i, token in enumerate(TOKENS):
                f.write(f"{token} {i}\n")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("out_dir")
    parser.add_argument("--omit-key", default="")
    parser.add_argument("--empty-tokens", action="store_true")
    args = parser.parse_args()
    build(args.out_dir, args.omit_key, args.empty_tokens)

#!/usr/bin/env python3
"""Writes the small seed corpora of the fuzz targets into fuzz/seeds/TARGET/.

Each target reads its first byte(s) as a mode; the seeds cover every mode
with a short, typical input, so that the fuzzer starts from inputs that reach
deep into each path instead of discovering the file layouts by chance.

    python3 fuzz/make_seeds.py [TARGET...]   (default: every target)

A target's folder is emptied first, inputs merged into it by fuzzing runs
included: name the targets whose seeds changed.
"""

import gzip
import hashlib
import json
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent
SEEDS = HERE / "seeds"

TEXTS = [
    "def get_value(self):\n    return self.value  # caf\u00e9\n",
    "x--y a->b  \t\n\n  getJSONValue XMLParser_v2 __init__ 3.14e-5 0x1F",
    "\u65e5\u672c\u8a9e\u306e\u6587 \u0645\u0631\u062d\u0628\u0627 \U0001f44b\U0001f3fd \U0001f468\u200d\U0001f469\u200d\U0001f467 \u0915\u094d\u0937",
    "'s 've 're  ll\u00a0\u3000x\r\n<|endoftext|>",
]

SECRET_TEXTS = [
    "key = AKIAIOSFODNN7EXAMPLE",
    "OPENAI=sk-proj-" + "a1B2c3D4e5" * 5,
    "sk-ant-api03-" + "x" * 90,
    "token ghp_" + "A" * 36 + " and gho_" + "b" * 35,
    "AIzaSyD" + "-" * 32,
    "xoxb-1234567890-abcdef",
    "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----",
    "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJlX3g",
    "sk-sk-sk-ghp_ghu_AKIAxox-----BEGIN eyJ.",
]


def gz(data: bytes, **kw) -> bytes:
    return gzip.compress(data, mtime=0, **kw)


def seeds():
    lines = "".join(json.dumps({"text": t}) + "\n" for t in TEXTS).encode()
    tokenizer = json.dumps({
        "added_tokens": [{"id": 5, "content": "<|endoftext|>", "special": True}],
        "model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2, "\u0120": 3, "\u0120ab": 4}, "merges": []},
    })
    mapping = json.dumps({"word_to_codepoint": {"self": 0xE000, "value": 0xF0000}})
    yield "json", [
        b"\x00" + lines.splitlines()[0],
        b"\x00" + b'{"text": [1, 2.5e3, true, null, {"a": "\\u00e9\\ud83d\\ude00"}]}',
        b"\x01" + b'[{"x": [[], {}, "\\"", -0.0]}]',
        b"\x02" + tokenizer.encode(),
        b"\x03" + mapping.encode(),
        b"\x04" + tokenizer.encode() + b"\n@@\n" + mapping.encode(),
        b"\x05" + mapping.encode(),
    ]
    # gzip target: mode = b0 % 3, edit = (b0 / 3) % 5; b1 picks limits, b2 the level, b3 where.
    yield "gzip", [
        bytes([0, 4, 6, 0]) + gz(lines),
        bytes([0, 0, 6, 0]) + gz(lines)[:-3],
        bytes([1, 1, 9, 7]) + "\r\n".join(TEXTS).encode(),
        bytes([2, 2, 1, 0]) + "\n".join(TEXTS).encode(),
        bytes([2 + 3 * 1, 3, 6, 9]) + TEXTS[0].encode(),
        bytes([2 + 3 * 4, 3, 6, 9]) + TEXTS[1].encode(),
    ]
    yield "scanners", [bytes([k]) + t.encode() for k, t in enumerate(TEXTS)]
    # roundtrip: bit 0 set: units picked by bytes; clear: little-endian 16-bit ids.
    yield "roundtrip", [
        b"\x01" + bytes(range(64)),
        b"\x03" + bytes(range(255, 128, -3)),
        b"\x00" + b"".join(struct.pack("<H", i) for i in (0, 1, 2, 300, 258, 65535, 97)),
    ]
    # load: b0 = letters - 1 (bits 0-1), ids reversed (bit 2); then operations
    # (op % 5: word, repeat, concatenation, beginning, ending; bit 7: an added
    # token) with their bytes; the rest makes the matcher's texts.
    yield "load", [
        bytes([3, 0, 5, 0, 1, 2, 3, 0, 1, 0x80, 3, 1, 0, 1, 1, 0, 40, 2, 1, 2, 3, 2, 9, 0, 4, 2, 5, 0, 0x85, 2, 3, 1, 4])
        + bytes(range(0, 256, 7)),
        bytes([0, 0, 1, 0, 1, 0, 60, 1, 1, 200, 1, 2, 255, 3, 3, 0, 128, 4, 3, 7, 1, 0x83, 3, 3, 0, 0x84, 2, 0, 2])
        + bytes([0, 1, 64, 2, 200]) * 20,
        bytes([6, 0x80, 3, 0, 1, 2, 3, 0x80, 7, 3, 3, 3, 3, 3, 3, 3, 3, 0x81, 0, 250, 0x82, 0, 1, 0x83, 2, 5, 0])
        + bytes(range(256)),
    ]
    yield "secrets_native", [b"\x00" + t.encode() for t in SECRET_TEXTS] + [b"\x01" + t.encode() for t in SECRET_TEXTS[:3]]
    yield "secrets", [t.encode() for t in SECRET_TEXTS]
    yield "count_results", [count_result(*case) for case in COUNT_RESULTS]
    # normalizers: even first byte: alphabet picks; odd: repaired bytes.
    yield "normalizers", [
        b"\x00" + bytes(range(0, 90)),
        b"\x02" + bytes([11, 12, 13, 14, 35, 36, 37, 38, 39, 40, 0, 11, 13, 12]),
        # a run of marks longer than the insertion-sorted ones
        b"\x04" + bytes([0]) + bytes(range(11, 23)) * 6 + bytes([35, 36, 37]),
        b"\x01" + "cafe\u0301 \u1100\u1161\u11a8 \ufb01 \u212b a\u0316\u0301\u0300".encode(),
    ]


# Shard counts as bytes, written here from the layout (not by the library):
# (max_token_len, boost_weight, skip_secrets, text_key, documents, skipped, missing, counts, boosts).
COUNT_RESULTS = [
    (64, 0.0, 0, "text", 3, 0, 0, {"a": 2, "b": 1, "def": 1}, {}),
    (64, 0.25, 1, "content", 10, 2, 5, {"getValue": 2, "foo_bar": 1, "\u65e5\u672c": 300, "x" * 200: 1 << 40},
     {"get": 0.5, "Value": 0.5, "foo": 0.25, "bar": 0.25, "long_" * 10: 0.1}),
    (0, 0.37, 0, "", 0, 0, 1, {}, {"x": 1e308, "y": 0.0}),
]


def varint(v: int) -> bytes:
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def count_result(max_len, weight, skip, key, documents, skipped, missing, counts, boosts) -> bytes:
    out = bytearray(b"VONACNT2")
    out += struct.pack("<QdB", max_len, weight, skip) + varint(len(key.encode())) + key.encode()
    out += struct.pack("<QQQ", documents, skipped, missing)
    out += struct.pack("<Q", len(counts))
    for k, v in counts.items():
        out += varint(len(k.encode())) + k.encode() + varint(v)
    out += struct.pack("<Q", len(boosts))
    for k, b in boosts.items():
        out += varint(len(k.encode())) + k.encode() + struct.pack("<d", b)
    return bytes(out)


def main():
    import sys

    wanted = set(sys.argv[1:])
    for target, items in seeds():
        if wanted and target not in wanted:
            continue
        folder = SEEDS / target
        folder.mkdir(parents=True, exist_ok=True)
        for old in folder.iterdir():
            old.unlink()
        for data in items:
            (folder / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)
    print("seeds written to", SEEDS)


if __name__ == "__main__":
    main()

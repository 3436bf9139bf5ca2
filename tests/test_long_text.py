"""A long text (from 1 MB) is encoded in parts on the worker pool, cut where
the GPT-2 scanner restarts: its ids are those of the single-threaded encode
on every kind of text, with cuts at restart points and with none, next to
added tokens (plain, lstrip/rstrip/single_word, found in the normalized
text), with private-use words, CRLF and long runs of white space.

The single-threaded ids come from this process with the calling thread
pinned to one processor (a pinned caller never spreads its text) and from a
child process that has one processor and so a pool of one worker."""

import contextlib
import hashlib
import json
import os
import random
import subprocess
import sys
from pathlib import Path

import pytest
import tiktoken
import tokenizers

from bpe_judge import PRETOKENIZE_RE
from byte_alphabet import BYTE_TO_CHAR
from vona_tokenizer import default_files
from vona_tokenizer._accel import BPEEncoder

GPT2 = Path(__file__).parent / "data" / "gpt2"
EOT = "<|endoftext|>"
MB = 1 << 20
SPREAD = len(os.sched_getaffinity(0)) > 1

CL100K = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*"
          r"|\s*[\r\n]+|\s+(?!\S)|\s+")

# ---- Texts ----------------------------------------------------------------

WORDS = ["def", "return", "self", "value", "x", "don't", "we'll", "it's", "café", "naïve", "日本語", "Москва",
         "🙂", "42", "3.14", "->", "==", "(", ")", ":", "#", "'", "'s", "ll", "\t", "  ", "é", "ǅ", "\u00a0x"]
# What a line may end with just before its newline: restart points (a
# letter, digit, symbol, non-ASCII letter) and not (white space of every
# kind, a lone apostrophe before a continuation on the next line).
LINE_ENDS = ["", "", "", ".", ":", "'", " ", "  ", "\t", "\r", "\u00a0", "\u3000", "\u2028", "\u0085", "。", "🙂",
             "\n", "\n\n", " \n"]
LINE_STARTS = ["", "", "    ", " ", "\t", "ll ", "s", "'s", "\n", "  \n  "]


def mixed_lines(size, seed=1, eot=False):
    rng = random.Random(seed)
    out, n = [], 0
    while n < size:
        line = rng.choice(LINE_STARTS) + " ".join(rng.choice(WORDS) for _ in range(rng.randrange(0, 12)))
        line += rng.choice(LINE_ENDS)
        if eot and rng.random() < 0.2:
            line = rng.choice([EOT + line, line + EOT, EOT + "\n" + line, line + "\n" + EOT, EOT + " " + line])
        out.append(line)
        n += len(line) + 1
    return "\n".join(out)


def white_space_runs(size, seed=2):
    # Runs of blanks and newlines (some far longer than a part) between words.
    rng = random.Random(seed)
    out, n = [], 0
    while n < size:
        run = "".join(rng.choice([" ", "\n", "\t", "\r\n", "\u00a0"]) * rng.choice([1, 2, 7, 1000, 70000])
                      for _ in range(rng.randrange(1, 4)))
        word = rng.choice(WORDS) + rng.choice(["", "\n"])
        out.append(word + run)
        n += len(word) + len(run)
    return "".join(out)


# White space of every width and script (U+0085 and U+2028 among them).
BLANKS = [" ", "  ", "\t", "\r", "\u00a0", "\u3000", "\u2028", "\u0085", "\u2009"]


def blank_then_newlines(size, seed=7):
    # Every newline has white space of some kind before it: no place to
    # cut. A cut inside "w \n\n\n\nv" would change the pieces (" \n\n\n",
    # "\n" in the whole text; " \n" and "\n", "\n" in the parts) and so
    # the ids; long runs make most places where a part could end such.
    rng = random.Random(seed)
    out, n = [], 0
    while n < size:
        unit = rng.choice(WORDS) + rng.choice(BLANKS) + "\n" * rng.randrange(1, 40)
        out.append(unit)
        n += len(unit)
    return "".join(out)


TEXTS = {
    "lines": lambda: mixed_lines(3 * MB),
    "lines with added tokens": lambda: mixed_lines(2 * MB, seed=3, eot=True),
    "crlf": lambda: mixed_lines(int(1.5 * MB), seed=4).replace("\n", "\r\n"),
    "blank before every newline": lambda: mixed_lines(int(1.5 * MB), seed=5).replace("\n", " \n"),
    "no newline": lambda: mixed_lines(int(1.5 * MB), seed=6).replace("\n", " "),
    "white-space runs": lambda: white_space_runs(3 * MB),
    "white space before every newline": lambda: blank_then_newlines(2 * MB),
    "huge word": lambda: "a" * (3 * MB),
    "huge words on lines": lambda: "\n".join(["b" * MB, "cd" * MB, "é" * MB, EOT, "x" * MB]),
    "newlines only": lambda: "\n" * (2 * MB) + "x\ny",
    "just above the threshold": lambda: ("word\n" * (MB // 5 + 1))[: MB + 1],
}


@contextlib.contextmanager
def pinned():
    """The calling thread on one processor meanwhile (its encode then stays
    on this thread)."""
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(saved)})
    try:
        yield
    finally:
        os.sched_setaffinity(0, saved)


# ---- Encoders -------------------------------------------------------------


def write_json(dest, **changes):
    d = json.loads((GPT2 / "tokenizer.json").read_text(encoding="utf-8"))
    d.update(changes)
    path = dest / "tokenizer.json"
    path.write_text(json.dumps(d), encoding="utf-8")
    return str(path)


def added(content, id_, **flags):
    return {"id": id_, "content": content, "single_word": False, "lstrip": False, "rstrip": False,
            "normalized": False, "special": True, **flags}


# Added tokens that take the white space around them, that need word
# boundaries, and that are looked for in the normalized text.
FLAGGED = [
    added(EOT, 50256, lstrip=True, rstrip=True),
    added("'s", 50257, single_word=True),
    added("\n\n", 50258, normalized=True, special=False),
    added(" ll", 50259, rstrip=True),
]


def blank_merges():
    """The GPT-2 model with first merges that join each of BLANKS, and each
    of them with a newline, into tokens of their own: a cut that takes a
    newline away from the white space before it then changes the ids (with
    GPT-2's merges alone it would only change the pieces)."""
    model = json.loads((GPT2 / "tokenizer.json").read_text(encoding="utf-8"))["model"]
    vocab, merges = dict(model["vocab"]), [list(m) for m in model["merges"]]
    known = {tuple(m) for m in merges}
    first = []

    def join(a, b):
        if (a, b) not in known:
            known.add((a, b))
            first.append([a, b])
        vocab.setdefault(a + b, len(vocab) + 1)  # 50256 is <|endoftext|>

    for blank in BLANKS:
        chars = [BYTE_TO_CHAR[b] for b in blank.encode()]
        token = chars[0]
        for c in chars[1:]:
            join(token, c)
            token += c
        join(token, BYTE_TO_CHAR[10])
    return {**model, "vocab": vocab, "merges": first + merges}


def make_encoders(dest):
    dest = Path(dest)
    encs = {
        "gpt2": BPEEncoder(str(GPT2 / "tokenizer.json"), str(GPT2 / "vona_mapping.json")),
        "private-use words": BPEEncoder(*default_files()),
    }
    (dest / "flags").mkdir()
    encs["flagged added tokens"] = BPEEncoder(write_json(dest / "flags", added_tokens=FLAGGED),
                                              str(GPT2 / "vona_mapping.json"))
    (dest / "identity").mkdir()
    encs["identity normalizer"] = BPEEncoder(
        write_json(dest / "identity", normalizer={"type": "Sequence", "normalizers": []},
                   added_tokens=FLAGGED), str(GPT2 / "vona_mapping.json"))
    (dest / "merges").mkdir()
    encs["white space merged with newlines"] = BPEEncoder(write_json(dest / "merges", model=blank_merges()),
                                                          str(GPT2 / "vona_mapping.json"))
    (dest / "cl100k").mkdir()
    split = {"type": "Split", "pattern": {"Regex": CL100K}, "behavior": "Isolated", "invert": False}
    no_split = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False}
    encs["cl100k scanner"] = BPEEncoder(
        write_json(dest / "cl100k", pre_tokenizer={"type": "Sequence", "pretokenizers": [split, no_split]}),
        str(GPT2 / "vona_mapping.json"))
    return encs


@pytest.fixture(scope="module")
def texts():
    return {name: make() for name, make in TEXTS.items()}


@pytest.fixture(scope="module")
def encoders(tmp_path_factory):
    return make_encoders(tmp_path_factory.mktemp("long"))


def digest(ids):
    return hashlib.sha256(json.dumps(ids).encode()).hexdigest()


# ---- Tests ----------------------------------------------------------------


@pytest.mark.parametrize("enc_name", ["gpt2", "private-use words", "flagged added tokens", "identity normalizer",
                                      "white space merged with newlines", "cl100k scanner"])
@pytest.mark.parametrize("text_name", list(TEXTS))
def test_parts_give_the_single_threaded_ids(encoders, texts, enc_name, text_name):
    enc, text = encoders[enc_name], texts[text_name]
    ids = enc.encode(text)
    with pinned():
        one = enc.encode(text)
    assert len(ids) == len(one)
    first = next((i for i, (a, b) in enumerate(zip(ids, one)) if a != b), None)
    assert first is None, f"ids differ from index {first}: {ids[first:first + 8]} vs {one[first:first + 8]}"
    if enc_name == "gpt2":
        assert enc.decode(ids) == text


CHILD = """
import json, os, sys
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
import test_long_text as t
encs = t.make_encoders(sys.argv[1])
print(json.dumps({e + "/" + n: t.digest(encs[e].encode(make())) for n, make in t.TEXTS.items() for e in encs}))
"""


def test_parts_give_the_ids_of_a_single_worker(tmp_path, encoders, texts):
    # A child whose process has one processor: its pool has one worker and
    # never spreads a text.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(Path(__file__).parent), os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path)], capture_output=True, text=True, timeout=900,
                         env=env, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    child = json.loads(out.stdout)
    ours = {e + "/" + n: digest(encoders[e].encode(texts[n])) for n in texts for e in encoders}
    assert ours.keys() == child.keys()
    assert [k for k in ours if ours[k] != child[k]] == []


@pytest.fixture(scope="module")
def peers():
    vocab = json.loads((GPT2 / "tokenizer.json").read_text(encoding="utf-8"))["model"]["vocab"]
    char_to_byte = {c: b for b, c in BYTE_TO_CHAR.items()}
    ranks = {bytes(char_to_byte[c] for c in tok): i for tok, i in vocab.items()}
    tk = tiktoken.Encoding("gpt2_long", pat_str=PRETOKENIZE_RE.pattern, mergeable_ranks=ranks,
                           special_tokens={EOT: 50256})
    hf = tokenizers.Tokenizer.from_file(str(GPT2 / "tokenizer.json"))
    return tk, hf


@pytest.mark.parametrize("text_name", ["lines", "lines with added tokens", "white-space runs", "crlf",
                                       "white space before every newline"])
def test_gpt2_parts_match_tiktoken_and_tokenizers(encoders, texts, peers, text_name):
    tk, hf = peers
    text = texts[text_name]
    ids = encoders["gpt2"].encode(text)
    assert ids == tk.encode(text, allowed_special="all")
    assert ids == hf.encode(text, add_special_tokens=False).ids


@pytest.mark.skipif(not SPREAD, reason="one processor: nothing is spread")
def test_prose_from_the_test_data(encoders):
    # Real multilingual prose, repeated past the threshold, lines cut after
    # every script's last character.
    prose = (Path(__file__).parent / "data" / "prose_multiscript.txt").read_text(encoding="utf-8")
    text = (prose + "\n") * (2 * MB // len(prose.encode()) + 1)
    for enc in (encoders["gpt2"], encoders["private-use words"]):
        ids = enc.encode(text)
        with pinned():
            assert ids == enc.encode(text)

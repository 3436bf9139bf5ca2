"""A long text (from 1 MB) is encoded in parts on the worker pool, cut where
the pre-tokenization restarts (GPT-2's scanner, or the known scanners of other
vocabularies): its ids are those of the single-threaded encode on every kind
of text, with cuts at restart points and with none, next to added tokens
(plain, lstrip/rstrip/single_word, found in the normalized text), after
normalizers, with private-use words, CRLF and long runs of white space.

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


# ---- The scanners of other vocabularies -----------------------------------
#
# A plan whose first step is one of the known scanners cuts where that
# scanner restarts: where a letter run or a number group ends, and after a
# line break that other text follows. The normalizer runs over whole
# stretches before any cut. The vocabulary used here is made of the pieces
# themselves (each piece `tokenizers` cuts from the texts is a token, and
# merges are ignored), so that a piece boundary moved, lost or added changes
# the ids.

from test_pretokenizers import (CL100K_POSSESSIVE, DEEPSEEK_V3, NO_SPLIT, O200K, QWEN2, QWEN35, TEKKEN,  # noqa: E402
                                byte_level, seq, split)

ALPHABET = [BYTE_TO_CHAR[b] for b in range(256)]
NFC = {"type": "NFC"}
MIXED_NORMALIZER = {"type": "Sequence", "normalizers": [
    {"type": "NFKC"}, {"type": "Lowercase"}, {"type": "Replace", "pattern": {"String": "->"}, "content": "→"},
    {"type": "Strip", "strip_left": True, "strip_right": True}, {"type": "Prepend", "prepend": "▁"}]}
# Added tokens without letters or digits (so that they add no restart of
# their own): one found in the raw text, one taking the blanks around it,
# and one looked for in the normalized text ("…" becomes "..." there).
SCANNER_ADDED = [{"content": "<|>", "special": True}, {"content": "§§", "lstrip": True, "rstrip": True},
                 {"content": "...", "normalized": True, "special": False}]

PRE_TOKENIZERS = {
    "llama3": seq(split(CL100K), NO_SPLIT),
    "cl100k possessive": seq(split(CL100K_POSSESSIVE), NO_SPLIT),
    "qwen2": seq(split(QWEN2), NO_SPLIT),
    "qwen3.5": seq(split(QWEN35), NO_SPLIT),
    "o200k": seq(split(O200K), NO_SPLIT),
    "minimax": seq(split(O200K, "Removed", True), NO_SPLIT),
    "tekken": seq(split(TEKKEN), NO_SPLIT),
    "gpt2 scanner then digits": seq(byte_level(), {"type": "Digits", "individual_digits": True}),
    # Pieces that tile the text stay apart under these behaviors too.
    "o200k merged with next": seq(split(O200K, "MergedWithNext"), NO_SPLIT),
    "llama3 inverted, merged with previous": seq(split(CL100K, "MergedWithPrevious", True), NO_SPLIT),
}
# The long texts' configurations, name: (pre-tokenizer, normalizer, added tokens).
LONG_CONFIGS = {
    **{name: (PRE_TOKENIZERS[name], None, []) for name in ["llama3", "cl100k possessive", "o200k", "tekken",
                                                           "gpt2 scanner then digits"]},
    **{name + " nfc": (PRE_TOKENIZERS[name], NFC, []) for name in ["qwen2", "qwen3.5", "minimax"]},
    "o200k normalizers, added tokens": (PRE_TOKENIZERS["o200k"], MIXED_NORMALIZER, SCANNER_ADDED),
    "llama3 added tokens": (PRE_TOKENIZERS["llama3"], None, SCANNER_ADDED),
    "gpt2 nfkc, added tokens": (byte_level(), {"type": "NFKC"}, SCANNER_ADDED),
}
# Plans with no known restart: one thread.
NO_RESTARTS = {
    "pattern on pcre2": seq(split(DEEPSEEK_V3), NO_SPLIT),
    "pcre2 after the scanner": seq(split(O200K), split(r"\d"), NO_SPLIT),
    "contiguous": seq(split(O200K, "Contiguous"), NO_SPLIT),
    "blank added before the text": byte_level(add_prefix_space=True),
    "string split": seq(split("ab", kind="String"), NO_SPLIT),
}

# Pieces of text that meet at restarts and near-misses: case and script
# changes, contractions, marks, numbers, every kind of white space and line
# break, '/' (which o200k glues to line breaks).
UNITS = ["ab", "Ab", "AB", "ǅx", "ʰ", "日本", "e\u0301", "\u0301", "\u0903", "'s", "'LL", "'ſ", "'re", "'", "1",
         "12", "1234", "٣٤", "½", "Ⅻ", " ", "  ", "\t", "\n", "\n\n", "\r\n", "\r", " \n", "\u00a0", "\u3000",
         "\u2028", "\u0085", ".", ",", "/", "//", "-", "->", "🙂", "👍🏽", "\u200d", "。", "«", "…"]


def snippets(count, seed):
    rng = random.Random(seed)
    return ["".join(rng.choice(UNITS) for _ in range(rng.randrange(1, 12))) for _ in range(count)]


# Text with no restart for any of the plans: no letter, number or mark, and
# white space before and after every line break.
FILLER = [" ", "  ", "\t", " \n ", "  \n\n ", "\r\n\t", "\u3000\n ", "\u00a0\n\u2028", ".", ",", "(", ")", "{",
          "}", "->", "==", "#", "/", "*", "'", '"', "—", "…", "🙂", ";", "<|>", " §§ "]
# What the cuts meet: the long texts have one of these after every stretch
# of filler, so that nearly every cut falls at the first restart of one.
# Each starts with a near-miss for some scanner.
SHAPES = ["\r\nab", "\n\u0301a", "\n'sa", "\n日本", "\n123", ".\n.x", "\n/x", "ab cd", "x's", "e\u0301x", "ab\n\n",
          "1234 ", "ab12", "\n \nx", "\u00a0\nx", "日本。", "ǅungla", "O'NEIL'S.", "a\u0301\u0903b\n", "٣٤٥٦x"]


def shape_text(shapes, size, seed):
    """About size bytes (over the threshold) of filler and shapes."""
    rng = random.Random(seed)
    out, n = [], 0
    while n < size:
        piece = "".join(rng.choice(FILLER) for _ in range(rng.randrange(20, 600))) + rng.choice(shapes)
        out.append(piece)
        n += len(piece.encode())
    return "".join(out)


def piece_vocab_doc(pre, normalizer, added, texts):
    """A tokenizer.json whose tokens are the bytes and the pieces that
    `tokenizers` cuts from texts (merges ignored: a piece that is a token
    is that token, any other is spelled in bytes)."""
    added = [{"id": 0, "single_word": False, "lstrip": False, "rstrip": False, "normalized": False,
              "special": False, **a} for a in added]
    doc = {"version": "1.0", "truncation": None, "padding": None, "added_tokens": [], "normalizer": normalizer,
           "pre_tokenizer": pre, "post_processor": None, "decoder": None,
           "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                     "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False, "ignore_merges": True,
                     "vocab": {c: i for i, c in enumerate(ALPHABET)}, "merges": []}}
    hf = tokenizers.Tokenizer.from_str(json.dumps(doc))
    vocab = doc["model"]["vocab"]
    for text in texts:
        if normalizer:
            text = hf.normalizer.normalize_str(text)
        for piece, _ in hf.pre_tokenizer.pre_tokenize_str(text) if pre else [(text, None)]:
            if all(c in ALPHABET_SET for c in piece):
                vocab.setdefault(piece, len(vocab))
    for a in added:
        a["id"] = len(vocab) + len(doc["added_tokens"])
        doc["added_tokens"].append(a)
    return doc


ALPHABET_SET = set(ALPHABET)


def piece_encoder(dest, name, pre, normalizer=None, added=(), texts=()):
    path = Path(dest) / (name.replace(" ", "_").replace(",", "") + ".json")
    path.write_text(json.dumps(piece_vocab_doc(pre, normalizer, added, texts)), encoding="utf-8")
    mapping = Path(dest) / "no_words.json"
    mapping.write_text('{"word_to_codepoint": {}}')
    return BPEEncoder(str(path), str(mapping))


@pytest.mark.parametrize("name", list(PRE_TOKENIZERS))
def test_every_restart_place_splits_the_pieces_of_the_text(tmp_path, name):
    # At every place where a scanner restarts in texts full of near-misses,
    # the ids of the two sides joined are the ids of the whole.
    texts = snippets(1500, seed=11)
    enc = piece_encoder(tmp_path, name, PRE_TOKENIZERS[name], texts=texts)
    places = 0
    for text in texts:
        ids, b = enc.encode(text), text.encode()
        for p in enc._restart_places(text):
            places += 1
            left, right = b[:p].decode(), b[p:].decode()
            assert enc.encode(left) + enc.encode(right) == ids, (left, right)
    assert places > 50


# Where each family restarts, marked "|" (every place, and no other).
MARKED = {
    "llama3": "ab| 1234|.\n|x|'s|\n \n|日本|。\n|'re|\u0301 ٣٤|\n\n|/",
    "qwen2": "ab| 1|2|3|.\n|xe|\u0301\n|\u0903\n|'LL|\r\n|½",
    "qwen3.5": "ab| 1|2|3|.\n|xe\u0301|\n|\u0903|\n|'LL|\r\n|½",
    "o200k": "ab| 1234|.\n/x's| \n|'re|.\n|日本\u0301.\n \n|ǅx|1|\n|Ⅻ",
    "tekken": "ab| 1|2|3|4|.\n/x's| \n|'re|.\n|日本\u0301.\n \n|ǅx|1|\n|Ⅻ",
    "gpt2 scanner then digits": "ab|\n\nx \n\ny|\n12|\n",
}


@pytest.mark.parametrize("name", list(MARKED))
def test_restart_places_of_each_family(tmp_path, name):
    marked = MARKED[name]
    text = marked.replace("|", "")
    want, at = [], 0
    for part in marked.split("|")[:-1]:
        at += len(part.encode())
        want.append(at)
    enc = piece_encoder(tmp_path, name, PRE_TOKENIZERS[name])
    assert enc._restart_places(text) == want


@pytest.mark.parametrize("name", list(NO_RESTARTS))
def test_plans_without_known_restarts_stay_on_one_thread(tmp_path, name):
    enc = piece_encoder(tmp_path, "x", NO_RESTARTS[name])
    assert enc._restart_places("ab cd\nef\n12 x.\n" * 10) == []


@pytest.fixture(scope="module")
def shape_texts():
    return [shape_text(SHAPES[k::4], MB + MB // 16, seed=k) for k in range(4)]


@pytest.mark.parametrize("name", LONG_CONFIGS)
def test_scanner_parts_give_the_single_threaded_ids(tmp_path, shape_texts, name):
    pre, normalizer, added = LONG_CONFIGS[name]
    enc = piece_encoder(tmp_path, name, pre, normalizer, added, [t[:30000] for t in shape_texts] + snippets(300, 12))
    for k, text in enumerate(shape_texts):
        assert len(enc._restart_places(text)) > 100
        ids = enc.encode(text)
        with pinned():
            one = enc.encode(text)
        first = next((i for i, (a, b) in enumerate(zip(ids, one)) if a != b), None)
        assert first is None and len(ids) == len(one), (k, first)

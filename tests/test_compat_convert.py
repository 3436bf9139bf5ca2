"""bench/compat.py turns tiktoken rank files and SentencePiece models into
tokenizer.json files that the engine is then measured against: a fault in
that conversion would be blamed on the engine. Checked here on small ranks
trained in the test, against tiktoken itself."""

import collections
import struct
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
import compat  # noqa: E402

tiktoken = pytest.importorskip("tiktoken")
tokenizers = pytest.importorskip("tokenizers")

SAMPLE = (
    "def encode(self, text):\n    return [self.ranks[p] for p in pieces]\n"
    "The year 2024 had 366 days; 1234567 is a digit run. I'M SURE WE'LL see.\n"
    "Ünïcödé wörds, 日本語, emoji 👋🏽 and\r\ncrlf\ttabs   spaces\n"
) * 3


def _cl100k_pattern() -> str:
    # tiktoken's own definition, its loader stubbed so that nothing is read.
    import tiktoken_ext.openai_public as op

    saved = op.load_tiktoken_bpe
    op.load_tiktoken_bpe = lambda *a, **k: {}
    try:
        return op.cl100k_base()["pat_str"]
    finally:
        op.load_tiktoken_bpe = saved


def _train(pattern: str, text: str, merges: int) -> dict[bytes, int]:
    """Plain BPE training on the pieces of `text`: the 256 bytes, then the
    most frequent adjacent pair, `merges` times."""
    import regex

    ranks = {bytes([b]): b for b in range(256)}
    words = collections.Counter(tuple(bytes([c]) for c in m.encode()) for m in regex.findall(pattern, text))
    for _ in range(merges):
        pairs: collections.Counter = collections.Counter()
        for w, n in words.items():
            for a, b in zip(w, w[1:]):
                pairs[a, b] += n
        if not pairs:
            break
        (a, b), _ = max(pairs.items(), key=lambda kv: (kv[1], kv[0]))
        ranks[a + b] = len(ranks)
        new = collections.Counter()
        for w, n in words.items():
            out, i = [], 0
            while i < len(w):
                if i + 1 < len(w) and w[i] == a and w[i + 1] == b:
                    out.append(a + b)
                    i += 2
                else:
                    out.append(w[i])
                    i += 1
            new[tuple(out)] += n
        words = new
    return ranks


@pytest.fixture(scope="module")
def converted(tmp_path_factory):
    pattern = _cl100k_pattern()
    ranks = _train(pattern, SAMPLE, 150)
    specials = {"<|endoftext|>": len(ranks) + 1}  # a gap before it, as in cl100k
    doc = compat.ranks_to_tokenizer(ranks, pattern, specials)
    path = tmp_path_factory.mktemp("conv") / "tokenizer.json"
    path.write_text(compat.json.dumps(doc, ensure_ascii=False))
    ref = compat.TiktokenRef(pattern, ranks, specials, 0, "test")
    return tokenizers.Tokenizer.from_file(str(path)), ref, ranks


@pytest.mark.parametrize("text", [
    SAMPLE,
    "0x0010 3456 12345678 9",  # digit runs: the possessive count must stay a count
    "trailing   \n\n  x  ",
    "I'M HE'S they're",
    "a<|endoftext|>b",  # matched as the special token by both
    "",
])
def test_converted_file_encodes_as_tiktoken(converted, text):
    tk, ref, _ = converted
    assert tk.encode(text, add_special_tokens=False).ids == ref.encode(text)


def test_every_token_alone_encodes_to_itself(converted):
    tk, ref, ranks = converted
    for token, rank in ranks.items():
        try:
            t = token.decode("utf-8")
        except UnicodeDecodeError:
            continue
        assert tk.encode(t, add_special_tokens=False).ids == ref.encode(t), t


def test_special_token_keeps_its_id(converted):
    tk, ref, ranks = converted
    assert tk.token_to_id("<|endoftext|>") == len(ranks) + 1


@pytest.mark.parametrize("pattern, expected", [
    (r"\p{N}{1,3}+|\s+", r"\p{N}{1,3}|\s+"),  # ends a branch: the possessive changes nothing
    (r"a\p{N}{1,3}+b", r"a(?>\p{N}{1,3})b"),  # followed by more: an atomic group
    (r"[ab]{2}+", r"[ab]{2}"),
    (r"x?+\p{L}++y*+", r"x?+\p{L}++y*+"),  # plain possessives are read alike: kept
    (r"\p{N}{1,3}|\s", r"\p{N}{1,3}|\s"),
])
def test_onig_pattern(pattern, expected):
    assert compat.onig_pattern(pattern) == expected


def _pb_piece(piece: str, score: float, typ: int) -> bytes:
    raw = piece.encode()
    body = b"\x0a" + bytes([len(raw)]) + raw + b"\x15" + struct.pack("<f", score) + b"\x18" + bytes([typ])
    return b"\x0a" + bytes([len(body)]) + body


def test_sentencepiece_pieces_and_layout():
    model = (_pb_piece("<unk>", 0.0, 2) + _pb_piece("<s>", 0.0, 3) + _pb_piece("\u2581", -1.0, 1)
             + _pb_piece("a", -2.0, 1) + _pb_piece("b", -3.0, 1) + _pb_piece("ab", -4.0, 1)
             + _pb_piece("\u2581ab", -5.0, 1) + b"\x12\x02\x08\x01")  # another field: skipped
    pieces = compat.sentencepiece_pieces(model)
    assert [(p.piece, p.type) for p in pieces] == [("<unk>", 2), ("<s>", 3), ("\u2581", 1), ("a", 1), ("b", 1),
                                                   ("ab", 1), ("\u2581ab", 1)]
    doc = compat.convert_sentencepiece(model)
    assert doc["model"]["merges"] == ["a b", "\u2581 ab"]
    tk = tokenizers.Tokenizer.from_str(compat.json.dumps(doc))
    assert tk.encode("ab ab", add_special_tokens=False).tokens == ["\u2581ab", "\u2581ab"]


@pytest.mark.parametrize("model", [b"\x0a\x05ab", b"\x0a", b"\x0f"])
def test_sentencepiece_bad_model_is_a_value_error(model):
    with pytest.raises(ValueError):
        compat.sentencepiece_pieces(model)

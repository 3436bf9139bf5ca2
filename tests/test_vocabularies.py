"""Byte-level BPE files beyond GPT-2's fixed rules: merges in both layouts,
merge order, ignore_merges, unknown characters, added-token flags and the
decoder, each compared with Hugging Face `tokenizers` on the same file; and
what cannot be honoured, refused at load with a one-line OSError."""

import json

import pytest

from byte_alphabet import BYTE_TO_CHAR
from vona_tokenizer._accel import BPEEncoder

tokenizers = pytest.importorskip("tokenizers")

ALPHABET = [BYTE_TO_CHAR[b] for b in range(256)]
G = BYTE_TO_CHAR[0x20]  # the blank's character
GPT2_PRE = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True}
BYTE_LEVEL_DECODER = {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True}


def bpe_doc(merges, extra=(), added=(), model=None, pre_tokenizer=GPT2_PRE, decoder=BYTE_LEVEL_DECODER,
            normalizer=None, drop=()):
    """A byte-level BPE: the 256 alphabet characters at ids 0..255 (less
    `drop`), then `extra` tokens, then one token per merge result not yet in
    the vocabulary, in the order given. merges: "left right" strings or
    [left, right] pairs. added: dicts of added-token fields (id and content
    at least; the id is found)."""
    vocab = {c: i for i, c in enumerate(ALPHABET) if c not in drop}
    for tok in extra:
        vocab.setdefault(tok, max(vocab.values()) + 1)
    for m in merges:
        left, right = m.split(" ") if isinstance(m, str) else m
        vocab.setdefault(left + right, max(vocab.values()) + 1)
    # Ids as a saved file has them: a vocabulary token's own, else the next free ones.
    tokens = []
    for a in added:
        free = max([*vocab.values(), *(t["id"] for t in tokens)]) + 1
        tokens.append(dict({"id": vocab.get(a["content"], free), "special": False, "single_word": False,
                            "lstrip": False, "rstrip": False, "normalized": False}, **a))
    return {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": tokens,
        "normalizer": normalizer, "pre_tokenizer": pre_tokenizer, "post_processor": None, "decoder": decoder,
        "model": dict({"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                       "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False,
                       "ignore_merges": False, "vocab": vocab, "merges": list(merges)}, **(model or {})),
    }


@pytest.fixture
def load(tmp_path):
    """doc -> (our encoder, tokenizers' Tokenizer) on the same file text."""
    mapping = tmp_path / "mapping.json"
    mapping.write_text('{"word_to_codepoint": {}}')

    def load(doc):
        text = json.dumps(doc, ensure_ascii=False)
        path = tmp_path / "tokenizer.json"
        path.write_text(text, encoding="utf-8")
        return BPEEncoder(str(path), str(mapping)), tokenizers.Tokenizer.from_str(text)

    return load


def assert_same(load, doc, texts):
    ours, ref = load(doc)
    for text in texts:
        want = ref.encode(text, add_special_tokens=False).ids
        assert ours.encode(text) == want, text
        assert ours.encode_batch([text, text]) == [want, want]
        assert ours.decode(want) == ref.decode(want, skip_special_tokens=False), text
    return ours, ref


# ---- merges ----------------------------------------------------------------------------------

# Merges whose results come in id order (the id tables decide) and merges
# out of that order (the list decides: only listed pairs, earlier first).
MERGE_CASES = [
    ("ids in list order", ["a b", "b c", "ab c", f"{G} ab"], ["abc", " abc abcabc", "cab bca"]),
    ("list ranks a later id first", ["b c", "a b"], ["abc", "abcbc ab", "abc" * 40]),  # long: the heap
    ("two pairs build one token", ["a b", "c d", "b c", "ab cd", "a bcd", "bc d"], ["abcd", "abcdabcd bcd"]),
    ("ties go leftmost", ["a a", "aa a"], ["aaaa", "aaaaa", "a aaa", "a" * 101]),
    ("a repeated pair takes its last rank", ["b c", "a b", "b c"], ["abc", "bcab", "abcb" * 30]),
    ("two-byte characters", [f"{G} {G}", "Ã ©", f"{G} Ã©"], ["  é   é", "éé"]),
]


@pytest.mark.parametrize("layout", ["strings", "pairs"])
@pytest.mark.parametrize("name, merges, texts", MERGE_CASES, ids=[c[0] for c in MERGE_CASES])
def test_merges_match_tokenizers(load, layout, name, merges, texts):
    written = merges if layout == "strings" else [m.split(" ") for m in merges]
    assert_same(load, bpe_doc(written), texts)


def test_an_unlisted_token_is_not_merged_into(load):
    # "abc" is in the vocabulary but no merge builds it: the list decides
    # even though its results come in id order.
    ours, _ = assert_same(load, bpe_doc(["a b", "b c"], extra=["abc"]), ["abc", "xabcx"])
    assert ours.encode("abc") == [ours.encode("ab")[0], ord("c")]


@pytest.mark.parametrize("ignore", [False, True])
def test_ignore_merges_takes_a_whole_token(load, ignore):
    # "abc" would merge as a + bc; with ignore_merges the piece is the token.
    doc = bpe_doc(["b c", "a b"], extra=[f"{G}abc", "abc"], model={"ignore_merges": ignore})
    ours, _ = assert_same(load, doc, ["abc", " abc", "abcd abc"])
    assert (len(ours.encode(" abc")) == 1) == ignore


@pytest.mark.parametrize("unk, fuse", [(None, False), ("<unk>", False), ("<unk>", True)])
def test_characters_without_a_token(load, unk, fuse):
    # "é" is two alphabet characters (Ã, ©), neither in the vocabulary: left
    # out without an unk_token, else one unk each (one for the run when fused).
    extra = ["<unk>"] if unk else []
    doc = bpe_doc(["a b"], extra=extra, drop=("Ã", "©"), model={"unk_token": unk, "fuse_unk": fuse})
    assert_same(load, doc, ["aébé", "éé ab", "é"])


# ---- added tokens ----------------------------------------------------------------------------

ADDED_CASES = [
    ("lstrip", [{"content": "<m>", "lstrip": True}], ["a  <m>b", "<m>  <m>", "\t\n<m>"]),
    ("rstrip", [{"content": "<m>", "rstrip": True}], ["a<m>  b", "<m> \u3000 <m> x", "<m>"]),
    ("lstrip and rstrip", [{"content": "<m>", "lstrip": True, "rstrip": True}], ["a <m> b", " <m> "]),
    ("single_word", [{"content": "ab", "single_word": True}], ["ab", "x ab y", "xab", "abx", "é ab_", "ab."]),
    ("normalized and not",
     [{"content": "ab", "normalized": True}, {"content": "b", "normalized": False}],
     ["ab", "cab b", "abab"]),
    ("whitespace token after rstrip",
     [{"content": "<m>", "rstrip": True}, {"content": "\n"}], ["<m> \n x", "<m>\n\n"]),
    ("leftmost longest", [{"content": "<a>"}, {"content": "<a><b>", "lstrip": True}],
     ["x <a><b><a>", "<a"]),
]


@pytest.mark.parametrize("name, added, texts", ADDED_CASES, ids=[c[0] for c in ADDED_CASES])
def test_added_token_flags_match_tokenizers(load, name, added, texts):
    assert_same(load, bpe_doc(["a b", f"{G} ab"], added=added), texts)


def test_added_token_flags_with_the_minimal_layout_still_apply(load):
    # No pre_tokenizer, no decoder: the fixed GPT-2 rules, but the flags of
    # an added token are honoured all the same.
    doc = bpe_doc([], added=[{"content": "<m>", "lstrip": True, "rstrip": True}],
                  pre_tokenizer=None, decoder=None)
    ours, _ = load(doc)
    assert ours.encode("a <m> b") == [ord("a"), 256, ord("b")]


# ---- decoding --------------------------------------------------------------------------------

DECODE_CASES = [
    ("added token in the alphabet", [{"content": f"{G}hi"}], [f"{G}hi", "a"]),
    ("added token with a character outside it", [{"content": "<\u2603>"}], ["<\u2603>"]),
    ("added token that is half a character", [{"content": "Ã"}], ["Ã", "Ã"]),
    ("special token", [{"content": "<|end|>", "special": True}], ["a", "<|end|>"]),
    ("vocabulary token outside the alphabet", [], ["x\u2603", "a"]),
    ("id of nothing", [], ["a", 999]),
]


@pytest.mark.parametrize("name, added, tokens", DECODE_CASES, ids=[c[0] for c in DECODE_CASES])
def test_decode_matches_tokenizers(load, name, added, tokens):
    doc = bpe_doc(["a b"], added=added, extra=["x\u2603"])
    ids_of = {**doc["model"]["vocab"], **{t["content"]: t["id"] for t in doc["added_tokens"]}}
    ids = [t if isinstance(t, int) else ids_of[t] for t in tokens]
    ours, ref = load(doc)
    assert ours.decode(ids) == ref.decode(ids, skip_special_tokens=False)


def test_without_a_decoder_tokens_keep_their_bytes(load):
    ours, _ = load(bpe_doc([], added=[{"content": f"{G}hi"}], decoder=None))
    assert ours.decode([256, ord("a")]) == f"{G}hia"


# ---- refusals --------------------------------------------------------------------------------

REFUSALS = [
    ({"normalizer": {"type": "Precompiled", "precompiled_charsmap": ""}}, 'normalizer "Precompiled" is not supported'),
    ({"pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581"}}, 'pre_tokenizer "Metaspace" is not supported'),
    ({"pre_tokenizer": {"type": "Whitespace"}}, "pre_tokenizer"),  # no ByteLevel step: not byte-level
    ({"normalizer": {"type": "NFC"}, "pre_tokenizer": None}, "normalizer"),  # nor without a pre-tokenizer
    ({"decoder": {"type": "Metaspace"}}, 'decoder "Metaspace" is not supported'),
    ({"decoder": {"type": "Sequence", "decoders": [BYTE_LEVEL_DECODER, BYTE_LEVEL_DECODER]}},
     'decoder "Sequence" is not supported'),
    ({"model": {"byte_fallback": True}}, "byte_fallback is not supported"),
    ({"model": {"dropout": 0.1}}, "dropout is not supported"),
    ({"model": {"continuing_subword_prefix": "##"}}, "continuing_subword_prefix is not supported"),
    ({"model": {"end_of_word_suffix": "</w>"}}, "end_of_word_suffix is not supported"),
    ({"model": {"type": "WordPiece"}}, 'model type "WordPiece" is not supported'),
    ({"model": {"unk_token": "<unk>"}, "drop": ("a",)}, 'unk_token "<unk>" is not in the vocabulary'),
]


@pytest.mark.parametrize("change, message", REFUSALS, ids=[r[1] for r in REFUSALS])
def test_refused_at_load(tmp_path, change, message):
    change = dict(change)
    doc = bpe_doc(["a b"], drop=change.pop("drop", ()))
    for key, value in change.items():
        if key == "model":
            doc["model"].update(value)
        else:
            doc[key] = value
    tok, mp = tmp_path / "t.json", tmp_path / "m.json"
    tok.write_text(json.dumps(doc))
    mp.write_text('{"word_to_codepoint": {}}')
    with pytest.raises(OSError) as e:
        BPEEncoder(str(tok), str(mp))
    assert str(e.value).startswith("tokenizer.json: " + message)
    assert "\n" not in str(e.value)


def test_other_model_kinds_are_named_even_when_their_layout_differs(tmp_path):
    # A WordPiece model has no merges: the kind is named, not the missing field.
    tok, mp = tmp_path / "t.json", tmp_path / "m.json"
    tok.write_text(json.dumps({"added_tokens": [], "model": {"type": "WordPiece", "vocab": {"a": 0},
                                                              "unk_token": "[UNK]"}}))
    mp.write_text('{"word_to_codepoint": {}}')
    with pytest.raises(OSError, match=r'^tokenizer\.json: model type "WordPiece" is not supported$'):
        BPEEncoder(str(tok), str(mp))


@pytest.mark.parametrize("merge", ['"ab"', '"a b c"', '" a b"'])
def test_merge_strings_need_one_blank(tmp_path, merge):
    tok, mp = tmp_path / "t.json", tmp_path / "m.json"
    tok.write_text('{"added_tokens": [], "model": {"type": "BPE", "vocab": {"a": 0}, "merges": [' + merge + "]}}")
    mp.write_text('{"word_to_codepoint": {}}')
    with pytest.raises(OSError, match=r"invalid type: string .*, expected a tuple of size 2 at line 1 column"):
        BPEEncoder(str(tok), str(mp))


def test_random_merge_lists_match_tokenizers(load):
    # Merges over a few letters in shuffled order, so that ranks and ids
    # disagree everywhere; pieces short and long (the flat scan and the heap).
    import random

    rng = random.Random(7)
    for _ in range(12):
        tokens, merges = ["a", "b", "c", G], []
        while len(merges) < 25:
            left, right = rng.choice(tokens), rng.choice(tokens)
            if left + right not in tokens and len(left + right) <= 6:
                merges.append([left, right])
                tokens.append(left + right)
        doc = bpe_doc(merges)
        order = list(range(len(merges)))
        rng.shuffle(order)
        doc["model"]["merges"] = [merges[i] for i in order]
        texts = ["".join(rng.choice("abc ") for _ in range(rng.choice([5, 30, 150]))) for _ in range(8)]
        assert_same(load, doc, texts)


@pytest.mark.parametrize("layout", ["strings", "pairs"])
def test_build_mapping_on_a_base_whose_merges_list_decides(tmp_path, layout):
    from vona_tokenizer.mapping import build_mapping, merge_ranks

    # U+E000, the first character handed out, is the bytes EE 80 80: the list
    # merges 80 80 first, the ids EE 80.
    lead, cont = BYTE_TO_CHAR[0xEE], BYTE_TO_CHAR[0x80]
    merges = ["b c", "a b", f"{G} a", "q u", "o k", f"{lead} {cont}", f"{cont} {cont}"]
    doc = bpe_doc(merges if layout == "strings" else [m.split(" ") for m in merges])
    doc["model"]["merges"].reverse()  # ids no longer in list order
    assert merge_ranks(doc) is not None
    base = tmp_path / "base.json"
    base.write_text(json.dumps(doc, ensure_ascii=False), encoding="utf-8")
    report = build_mapping({"quokka": 50, "abcabc": 40}, 2, base, tmp_path / "out")
    written = json.loads(report.tokenizer_path.read_text(encoding="utf-8"))
    for key in ("normalizer", "pre_tokenizer", "decoder", "post_processor"):
        assert written[key] == doc[key]
    kinds = {type(m) for m in written["model"]["merges"]}
    assert kinds == ({str} if layout == "strings" else {list})
    assert written["model"]["merges"][:len(merges)] == doc["model"]["merges"]
    assert len(written["model"]["merges"]) > len(merges)

    # The written file means the same to tokenizers: each new character one
    # token, bare and after a blank; the base's own text unchanged.
    ref = tokenizers.Tokenizer.from_file(str(report.tokenizer_path))
    ours = BPEEncoder(str(report.tokenizer_path), str(report.mapping_path))
    for c in report.chosen:
        ch = chr(c.codepoint)
        assert len(ref.encode(ch, add_special_tokens=False).ids) == 1
        assert len(ref.encode(" " + ch, add_special_tokens=False).ids) == 1
        assert ours.encode(c.word) == ref.encode(ch, add_special_tokens=False).ids
    words = ["abc", "quokka", "x", "abcabc", "abcabc", "quokkas"]
    chars = {c.word: chr(c.codepoint) for c in report.chosen}
    assert sorted(chars) == ["abcabc", "quokka"]
    text, mapped = " ".join(words), " ".join(chars.get(w, w) for w in words)
    assert ours.encode(text) == ref.encode(mapped, add_special_tokens=False).ids
    assert ours.decode(ours.encode(text)) == text

"""Encoding and decoding with the GPT-2 vocabulary, against `tokenizers` and
`tiktoken` built from the same files, and against the plain loop of bpe_judge
wherever the peers disagree with us (their whole-piece shortcut, their merges
list, their older Unicode data): the loop decides, never a peer."""

import json
import random
import sysconfig
from pathlib import Path

import pytest
import tiktoken
import tokenizers
from hypothesis import given, settings
from hypothesis import strategies as st

from bpe_judge import PRETOKENIZE_RE, Judge, byte_level
from byte_alphabet import BYTE_TO_CHAR, write_tokenizer
from vona_tokenizer._accel import BPEEncoder

GPT2 = Path(__file__).parent / "data" / "gpt2"
EOT = "<|endoftext|>"


@pytest.fixture(scope="module")
def vocab():
    return json.loads((GPT2 / "tokenizer.json").read_text(encoding="utf-8"))["model"]["vocab"]


@pytest.fixture(scope="module")
def ours():
    return BPEEncoder(str(GPT2 / "tokenizer.json"), str(GPT2 / "vona_mapping.json"))


@pytest.fixture(scope="module")
def judge(vocab):
    return Judge(vocab, [(EOT, 50256, True)])


@pytest.fixture(scope="module")
def hf():
    return tokenizers.Tokenizer.from_file(str(GPT2 / "tokenizer.json"))


@pytest.fixture(scope="module")
def tk(vocab):
    char_to_byte = {c: b for b, c in BYTE_TO_CHAR.items()}
    ranks = {bytes(char_to_byte[c] for c in tok): i for tok, i in vocab.items()}
    return tiktoken.Encoding("gpt2_test", pat_str=PRETOKENIZE_RE.pattern, mergeable_ranks=ranks,
                             special_tokens={EOT: 50256})


def real_texts():
    root = Path(sysconfig.get_paths()["stdlib"])
    names = ["textwrap.py", "string.py", "calendar.py", "json/decoder.py", "email/utils.py", "difflib.py"]
    texts = [(root / n).read_text(encoding="utf-8") for n in names]
    texts.append((Path(__file__).parent / "data" / "prose_multiscript.txt").read_text(encoding="utf-8"))
    return texts


def paragraphs(text):
    # Small units, so that a disagreement is judged on a short text.
    return [p for p in text.split("\n\n") if p]


def check_against_peers(ours, judge, tk, hf, texts):
    """Every text: ours == tiktoken == tokenizers, or else ours == the loop."""
    mine = ours.encode_batch(texts)
    theirs_tk = tk.encode_batch(texts, allowed_special="all")
    theirs_hf = [e.ids for e in hf.encode_batch(texts, add_special_tokens=False)]
    judged = 0
    for text, a, b, c in zip(texts, mine, theirs_tk, theirs_hf):
        if not (a == b == c):
            judged += 1
            assert a == judge.encode(text), text
    return judged


def test_real_text(ours, judge, tk, hf):
    texts = [p for t in real_texts() for p in paragraphs(t)]
    texts += [f"a{EOT}b", f"{EOT}{EOT} x", f"  {EOT}\n"]
    judged = check_against_peers(ours, judge, tk, hf, texts)
    assert judged < len(texts) // 10  # the peers agree on nearly all of it


@settings(max_examples=150, deadline=None)
@given(st.lists(st.text(max_size=60), min_size=1, max_size=10))
def test_any_text(ours, judge, texts):
    assert ours.encode_batch(texts) == [judge.encode(t) for t in texts]


@settings(max_examples=100, deadline=None)
@given(st.text(max_size=300))
def test_round_trip(ours, text):
    assert ours.decode(ours.encode(text)) == text


@settings(max_examples=100, deadline=None)
@given(st.lists(st.integers(0, 50300), max_size=30))
def test_decode_any_ids(ours, tk, hf, ids):
    # Ids at or beyond vocab_size name nothing: skipped (tiktoken and
    # tokenizers are only given the ids they know).
    known = [i for i in ids if i < 50257]
    text = ours.decode(ids)
    assert text == tk.decode(known, errors="replace")
    assert text == ours.decode(known)
    if all(i != 50256 for i in known):
        assert text == hf.decode(known)


def test_decode_real_ids(ours, tk):
    texts = real_texts()
    for text, ids in zip(texts, tk.encode_batch(texts)):
        assert ours.decode(ids) == tk.decode(ids) == text


@pytest.mark.parametrize("n", [0, 1, 7, 200])
def test_batches_equal_single_calls(ours, n):
    lines = [line for t in real_texts() for line in t.splitlines(keepends=True)][:n]
    encoded = ours.encode_batch(lines)
    assert encoded == [ours.encode(t) for t in lines]
    assert ours.decode_batch(encoded) == [ours.decode(i) for i in encoded] == lines


def long_mixed_text(seed):
    """Over 64 kB: the real texts with the multi-script prose many times and
    a few thousand made-up non-ASCII words glued to punctuation, so that the
    pieces merged from non-ASCII bytes repeat, and many more distinct ones
    come than a long text's merge cache holds."""
    rng = random.Random(seed)
    letters = "éüßøñçжщыλΩدخमकि日本語한국ไทย" + "\u0301"
    made_up = " ".join(
        rng.choice(["", "(", " ", "."]) + "".join(rng.choice(letters) for _ in range(rng.randint(1, 6))) + rng.choice(["", ".", ":", ","])
        for _ in range(4000)
    )
    texts = real_texts()
    return "\n".join(texts[-1:] * 20 + texts[:2] + [made_up])


def test_long_mixed_text(ours, judge, tk):
    text = long_mixed_text(1)
    ids = ours.encode(text)
    assert ids == judge.encode(text) == tk.encode(text, allowed_special="all")
    assert ours.decode(ids) == text


def test_long_runs(ours, hf):
    for text in [" " * 1_000_000, "a" * 1_000_000, "x" + "\n" * 100_000 + "y"]:
        ids = ours.encode(text)
        assert ours.decode(ids) == text
        assert ids == hf.encode(text, add_special_tokens=False).ids


# ---- A tokenizer with a PUA mapping -----------------------------------------

WORDS = ["self", "return", "def", "import", "value", "Error", "None", "string", "get", "init"]


@pytest.fixture(scope="module")
def mapped(tmp_path_factory, vocab):
    """GPT-2 plus a few words mapped to private-use characters that have
    tokens of their own (with the two-character step that reaches them)."""
    word_to_pua = {w: chr(0xE000 + k) for k, w in enumerate(WORDS)}
    extended = dict(vocab)
    next_id = 50257
    for c in word_to_pua.values():
        bl = byte_level(c.encode())
        for s in (bl[:2], bl):
            if s not in extended:
                extended[s] = next_id
                next_id += 1
    tmp = tmp_path_factory.mktemp("pua")
    doc = {"added_tokens": [{"id": 50256, "content": EOT, "special": True}],
           "model": {"type": "BPE", "vocab": extended, "merges": []}}
    (tmp / "t.json").write_text(json.dumps(doc), encoding="utf-8")
    (tmp / "m.json").write_text(json.dumps({"word_to_codepoint": {w: ord(c) for w, c in word_to_pua.items()}}))
    enc = BPEEncoder(str(tmp / "t.json"), str(tmp / "m.json"))
    return enc, Judge(extended, [(EOT, 50256, True)], word_to_pua)


def test_mapped_real_text(mapped):
    enc, judge = mapped
    texts = [p for t in real_texts()[:3] for p in paragraphs(t)][:150]
    encoded = enc.encode_batch(texts)
    assert encoded == [judge.encode(t) for t in texts]
    assert enc.decode_batch(encoded) == texts
    assert any(i >= 50257 for ids in encoded for i in ids)  # the mapped words were used


def test_mapped_long_text(mapped):
    enc, judge = mapped
    # Without the prose's own BMP private-use characters, which would come
    # back as the mapped words.
    text = "".join(c for c in long_mixed_text(2) if not "\ue000" <= c <= "\uf8ff")
    ids = enc.encode(text)
    assert ids == judge.encode(text)
    assert enc.decode(ids) == text
    assert any(i >= 50257 for i in ids)


NO_PUA = st.characters(blacklist_categories=["Cs", "Co"])


@settings(max_examples=100, deadline=None)
@given(st.lists(st.one_of(st.sampled_from(WORDS + ["_", "__", " ", "getValue", "self.x"]), st.text(NO_PUA, max_size=8)),
                max_size=20).map("".join))
def test_mapped_round_trip(mapped, text):
    enc, _ = mapped
    assert enc.decode(enc.encode(text)) == text


# ---- Long pieces: the merge past 64 symbols -----------------------------------


def small_vocabulary(rng, letters, shared_ids):
    """The byte alphabet plus random tokens over a few letters, at random ids
    (a token's id is its rank); with shared_ids two tokens share each id."""
    tokens = sorted({"".join(rng.choice(letters) for _ in range(rng.randint(2, 9))) for _ in range(rng.randint(1, 60))})
    rng.shuffle(tokens)
    ids = list(range(256, 256 + len(tokens)))
    rng.shuffle(ids)
    if shared_ids:
        ids = [256 + i // 2 for i in ids]
    return dict(zip(tokens, ids))


@pytest.mark.parametrize("seed", range(12))
def test_long_pieces_merge_as_the_loop_does(tmp_path, seed):
    # One pre-token of 65 to 3000 letters: every merge of the long path,
    # lowest rank first and leftmost of equals, checked against the loop.
    rng = random.Random(seed)
    letters = "abc"[: 1 + seed % 3]
    extra = small_vocabulary(rng, letters, shared_ids=seed % 4 == 3)
    tok, mp = write_tokenizer(tmp_path, vocab_extra=extra)
    enc = BPEEncoder(tok, mp)
    judge = Judge({**{BYTE_TO_CHAR[b]: b for b in range(256)}, **extra})
    texts = ["".join(rng.choice(letters) for _ in range(n)) for n in (65, 66, 100, 257, 1000, 3000)]
    texts += [letters[0] * 2000, (letters * 700)[:2001]]
    assert enc.encode_batch(texts) == [judge.encode(t) for t in texts]

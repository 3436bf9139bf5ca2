"""BPE merging, the encoding pipeline, decoding and the four BPEEncoder methods,
on small hand-made vocabularies, judged by the plain merge loop in bpe_judge."""

import concurrent.futures
import sys
import threading
import time

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import vona_tokenizer._accel as accel
from bpe_judge import MissingByte, judge_and_files
from byte_alphabet import BYTE_TO_CHAR
from vona_tokenizer._accel import BPEEncoder

ALPHABET = {BYTE_TO_CHAR[b]: b for b in range(256)}


def make(tmp_path, vocab, added=(), word_to_pua=None, name="t"):
    judge, tok, mp = judge_and_files(tmp_path, vocab, added, word_to_pua, name)
    return judge, BPEEncoder(tok, mp)


def outcome(fn, *args):
    """The ids, or the text of the missing-byte failure."""
    try:
        return fn(*args)
    except MissingByte as e:
        return ("failure", str(e))
    except BaseException as e:  # InternalError derives from BaseException only
        if type(e).__name__ != "InternalError":
            raise
        return ("failure", str(e))


# ---- Merging ----------------------------------------------------------------


@pytest.mark.parametrize(
    "vocab, text, expected",
    [
        ({"a": 1, "aa": 10}, "aaaa", [10, 10]),  # equal ranks: the leftmost pair first
        ({"a": 1, "aa": 10, "aaaa": 20}, "aaaa", [20]),
        ({"a": 1, "aa": 10}, "aaa", [10, 1]),
        # No whole-piece shortcut: abcd is a token but no merge path reaches it.
        ({"a": 0, "b": 1, "c": 2, "d": 3, "bc": 4, "abcd": 5}, "abcd", [0, 4, 3]),
        ({"a": 0, "b": 1, "c": 2, "ab": 3, "bc": 4}, "abc", [3, 2]),  # the lower id merges first
        ({"a": 0, "b": 1, "c": 2, "ab": 4, "bc": 3}, "abc", [0, 3]),
        # Any two neighbours whose concatenation is a token merge, also
        # when the left one is a raw byte without a token of its own.
        ({"b": 1, "ab": 5}, "ab", [5]),
        ({"a": 0, "b": 1, "c": 2, "ab": 7, "abc": 3}, "abc", [3]),
        ({"a": 0, "b": 1, "c": 2, "bc": 7, "abc": 3}, "abc", [3]),
        # A two-byte character starts as two bytes: é (C3 A9) is "Ã©" after
        # byte-level mapping, its own 4 bytes C3 83 C2 A9.
        (ALPHABET | {"Ã©": 300, "Ã©Ã©": 301}, "éé", [301]),
        (ALPHABET | {"Ġa": 300}, " a a", [300, 300]),
        # Characters with ids above a merge: the merge of single bytes does
        # not wait for whole characters.
        ({c: i + 10 for c, i in ALPHABET.items()} | {"xy": 0, "Ġx": 1}, " xy", [32 + 10, 0]),
        # Here whole characters first would give Ġx, y.
        ({c: i + 10 for c, i in ALPHABET.items()} | {"xy": 5, "Ġx": 1}, " xy", [32 + 10, 5]),
        # No token of two symbols at all: the pair table is empty.
        ({"a": 0, "b": 1}, "ab", [0, 1]),
    ],
)
def test_merge_cases(tmp_path, vocab, text, expected):
    judge, enc = make(tmp_path, vocab)
    assert judge.encode(text) == expected
    assert enc.encode(text) == expected


def test_merge_priority_is_the_id_not_the_merges_list(tmp_path):
    import json

    vocab = {"a": 0, "b": 1, "c": 2, "ab": 3, "bc": 4}
    encs = []
    for k, merges in enumerate([[["b", "c"], ["a", "b"]], [], [["x", "y"]]]):
        tok, mp = tmp_path / f"{k}.json", tmp_path / f"{k}m.json"
        tok.write_text(json.dumps({"added_tokens": [], "model": {"type": "BPE", "vocab": vocab, "merges": merges}}))
        mp.write_text('{"word_to_codepoint": {}}')
        encs.append(BPEEncoder(str(tok), str(mp)))
    assert [e.encode("abc") for e in encs] == [[3, 2]] * 3


@pytest.mark.parametrize(
    "vocab, texts, message",
    [
        (ALPHABET.keys() - {"!"}, ["!", "a!", "!a"], "single byte 0x21 missing from vocab"),
        (ALPHABET.keys() - {"a"}, ["a"], "single byte 0x61 missing from vocab"),
        (ALPHABET.keys() - {"!"}, ["!!"], "byte in alphabet"),  # two bytes: merged or not, then emitted
        (ALPHABET.keys() - {"Ġ"}, [" ", "x  "], "byte in alphabet"),  # a two-byte character
        (ALPHABET.keys() - {"©"}, ["é"], "byte in alphabet"),
    ],
)
def test_missing_alphabet_character_is_an_internal_error(tmp_path, vocab, texts, message):
    judge, enc = make(tmp_path, {c: i for i, c in enumerate(sorted(vocab))})
    InternalError = None
    for text in texts:
        assert outcome(judge.encode, text) == ("failure", message)
        with pytest.raises(BaseException) as info:
            enc.encode(text)
        InternalError = type(info.value)
        assert InternalError.__name__ == "InternalError" and str(info.value) == message
        assert not issubclass(InternalError, Exception)
        with pytest.raises(InternalError, match=message):  # the whole batch ends
            enc.encode_batch(["fine", text, "fine"])
    assert not hasattr(accel, "InternalError")
    assert enc.encode("bc") == judge.encode("bc")  # the instance stays usable


# Random vocabularies over a few characters, with ids that sometimes put
# multi-character tokens below the alphabet characters, and sometimes lack an
# alphabet character; long pieces exercise the heap form of the loop.
SMALL_CHARS = ["a", "b", "Ġ", "Ã", "©", "Ċ"]  # a, b, blank, and é as two characters, line feed
TEXT_CHARS = "ab é\n"


@st.composite
def random_vocab(draw):
    layout = draw(st.sampled_from(["chars_first", "merges_first", "mixed", "missing"]))
    size = st.integers(2, 5).flatmap(lambda n: st.just(2) if n == 5 else st.just(n))  # mostly pairs
    token = size.flatmap(lambda n: st.lists(st.sampled_from(SMALL_CHARS), min_size=n, max_size=n).map("".join))
    multi = draw(st.lists(token, min_size=1, max_size=40, unique=True))
    base = dict(ALPHABET)
    if layout == "missing":
        del base[draw(st.sampled_from(SMALL_CHARS))]
    tokens = list(base) + [m for m in multi if m not in base]
    if layout == "chars_first":
        ids = list(range(len(base))) + draw(st.permutations(range(len(base), len(tokens))))
    elif layout == "merges_first":
        n_multi = len(tokens) - len(base)
        ids = [i + n_multi for i in range(len(base))] + draw(st.permutations(range(n_multi)))
    else:
        ids = draw(st.permutations(range(len(tokens))))
    if draw(st.booleans()):  # a few shared ids
        ids = [i // 2 if i % 7 == 0 else i for i in ids]
    return dict(zip(tokens, ids))


@settings(max_examples=400, deadline=None)
@given(random_vocab(), st.lists(st.text(alphabet=TEXT_CHARS, min_size=8, max_size=40), min_size=1, max_size=8),
       st.text(alphabet=TEXT_CHARS, min_size=65, max_size=300))
def test_merge_matches_the_plain_loop(tmp_path_factory, vocab, texts, long_text):
    judge, enc = make(tmp_path_factory.mktemp("m"), vocab)
    for text in texts + [long_text, long_text.replace(" ", "").replace("\n", "")]:
        assert outcome(enc.encode, text) == outcome(judge.encode, text)


# Tokens that begin and end one another many times over (few letters, up to
# 24 of them, the empty token now and then): the pair table must hold every
# cut of a token into two symbols and nothing else, whatever the ids. Texts
# are the tokens themselves (whole-piece lookups), runs of them, and random
# runs long enough for the heap form of the loop.
NESTED_LETTERS = [["a"], ["a", "b"], ["a", "b", "Ã©", "Ã", "©"]]


@st.composite
def nested_vocab(draw):
    letters = draw(st.sampled_from(NESTED_LETTERS))
    word = st.lists(st.sampled_from(letters), min_size=2, max_size=24).map("".join)
    multi = draw(st.lists(word, min_size=1, max_size=60, unique=True))
    tokens = list(ALPHABET) + [m for m in multi if m not in ALPHABET]
    if draw(st.booleans()):
        tokens.append("")
    return dict(zip(tokens, draw(st.permutations(range(len(tokens))))))


def raw_text(token):
    """The text whose byte-level string is token, if it is valid UTF-8."""
    try:
        return bytes(ALPHABET[c] for c in token).decode("utf-8")
    except UnicodeDecodeError:
        return None


@settings(max_examples=300, deadline=None)
@given(nested_vocab(), st.lists(st.text(alphabet="abé", min_size=1, max_size=120), max_size=6), st.data())
def test_merge_of_nested_tokens_matches_the_plain_loop(tmp_path_factory, vocab, texts, data):
    judge, enc = make(tmp_path_factory.mktemp("n"), vocab)
    whole = [r for r in map(raw_text, vocab) if r]
    runs = ["".join(data.draw(st.lists(st.sampled_from(whole), max_size=8))) for _ in range(3)] if whole else []
    for text in whole + runs + texts:
        assert outcome(enc.encode, text) == outcome(judge.encode, text), text


def powers_of_two(char, top, chars_first):
    """Tokens char * 2**j (1 <= j <= top), and the ids the loop gives a run of n
    chars: the largest token as often as it fits, then the binary digits of the
    rest, high to low. chars_first: alphabet characters below the merges."""
    first = 255 if chars_first else 0
    char_id = (lambda b: b) if chars_first else (lambda b: 100 + b)
    vocab = {c: char_id(b) for c, b in ALPHABET.items()} | {char * 2**j: first + j for j in range(1, top + 1)}
    one = char_id(ALPHABET[char])

    def expected(n):
        rest = [first + j if j else one for j in reversed(range(top)) if n >> j & 1]
        return [first + top] * (n >> top) + rest

    return vocab, expected


POWER_CASES = [(c, t, f) for c, t in [("a", "a"), ("Ġ", " ")] for f in (True, False)]


@pytest.mark.parametrize("char, text_char, chars_first", POWER_CASES)
def test_powers_of_two_formula(tmp_path, char, text_char, chars_first):
    vocab, expected = powers_of_two(char, 3, chars_first)
    judge, enc = make(tmp_path, vocab)
    for n in [1, 2, 3, 5, 7, 8, 13, 64, 65, 100, 257]:
        assert judge.encode(text_char * n) == expected(n) == enc.encode(text_char * n)


@pytest.mark.parametrize("char, text_char, chars_first", POWER_CASES)
def test_million_byte_piece(tmp_path, char, text_char, chars_first):
    vocab, expected = powers_of_two(char, 10, chars_first)
    _, enc = make(tmp_path, vocab)
    n = 1_000_000
    ids = enc.encode(text_char * n)
    assert ids == expected(n)
    assert enc.decode(ids) == text_char * n


# ---- Pieces met before --------------------------------------------------------
# Merged pieces are kept in a cache shared by all threads, longer results in a
# ring that later ones overwrite. Here every word merges ("qz" is the one
# multi-byte token) and most give more ids than fit in a slot; there are
# enough of them to go round the ring more than once.


def qz_words(count, seed):
    import random

    rng = random.Random(seed)
    letters = "abcdefghijklmnopqrstuvwxyqz"
    words = set()
    while len(words) < count:
        w = "".join(rng.choice(letters) for _ in range(rng.randint(3, 31)))
        words.add(w.replace("qz", "qzq") if rng.random() < 0.1 else w)
    return sorted(words)


def qz_ids(words):
    """The ids of " ".join(words) under ALPHABET plus "qz": 300."""
    out = []
    for k, w in enumerate(words):
        if k:
            out.append(32)
        parts = w.split("qz")
        for i, part in enumerate(parts):
            if i:
                out.append(300)
            out.extend(ord(c) for c in part)
    return out


def test_cached_pieces_stay_exact(tmp_path):
    _, enc = make(tmp_path, ALPHABET | {"qz": 300})
    words = qz_words(80_000, 1)  # about 1.4 million ids
    text = " ".join(words)
    want = qz_ids(words)
    assert enc.encode(text) == want
    assert enc.encode(text) == want  # now mostly from the cache, the ring overwritten since
    # Short texts and batches take the same pieces from the same cache.
    sample = words[::997]
    assert enc.encode_batch(sample) == [qz_ids([w]) for w in sample]


def test_threads_fill_one_cache(tmp_path):
    _, enc = make(tmp_path, ALPHABET | {"qz": 300})
    groups = [qz_words(20_000, seed) for seed in range(4)]
    texts = [" ".join(g) for g in groups]
    barrier = threading.Barrier(len(texts))

    def run(text):
        barrier.wait()
        return [enc.encode(text) for _ in range(3)]

    with concurrent.futures.ThreadPoolExecutor(len(texts)) as pool:
        results = list(pool.map(run, texts))
    for group, got in zip(groups, results):
        assert got == [qz_ids(group)] * 3


@pytest.mark.parametrize("size", [1, 510, 511, 512, 513, 514, 2000])
def test_short_and_longer_texts_alike(tmp_path, size):
    # Short texts are encoded without letting go of the interpreter lock,
    # longer ones with; both ways give the judge's ids.
    judge, enc = make(tmp_path, ALPHABET | {"ĠĠ": 300, "Ã©": 301, "Ã©x": 302, "xy": 303})
    for unit in ("é", "x y", "xy  ", "éx"):
        text = (unit * size)[:size] if unit.isascii() else (unit * size)[: max(1, size // 2)]
        assert enc.encode(text) == judge.encode(text), (unit, len(text.encode()))
        assert enc.encode_batch([text, text]) == [judge.encode(text)] * 2


# ---- The pipeline -------------------------------------------------------------

S = [("<s>", 900, True), ("<|x|>", 901, False)]


@pytest.mark.parametrize(
    "text",
    [
        "",
        "<s>",
        "<s><s>",
        "<s><|x|>",
        "a  <s>",  # white space before an added token ends its chunk
        "a  b",
        "a \n<s>\n b",
        "x<s>y",
        "<|x|>é<s>",
        "<foo> foo",  # foo is mapped: substitution first, so <foo> is no added token any more
        "fooBar __foo__ <s>foo",
        "\ue000 alone",  # a private-use character of the input itself
    ],
)
def test_pipeline(tmp_path, text):
    pua = byte_level_of("\ue000")
    vocab = ALPHABET | {"ĠĠ": 300, "ĠĊ": 301, pua: 302, pua[:2]: 303}
    judge, enc = make(tmp_path, vocab, S + [("<foo>", 902)], {"foo": "\ue000"})
    assert enc.encode(text) == judge.encode(text)
    assert enc.decode(enc.encode(text)) == judge.decode(judge.encode(text))


def byte_level_of(s):
    return "".join(BYTE_TO_CHAR[b] for b in s.encode())


def test_pipeline_observations(tmp_path):
    pua = byte_level_of("\ue000")  # three characters: a merge path needs the first two
    vocab = ALPHABET | {"ĠĠ": 300, pua: 302, pua[:2]: 303}
    _, enc = make(tmp_path, vocab, S, {"foo": "\ue000"})
    assert enc.encode("a  <s>") == [97, 300, 900]
    assert enc.encode("a  b") == [97, 32, 32, 98]
    assert enc.encode("<s><|x|>") == [900, 901]
    assert enc.encode("foo") == [302] and enc.decode([302]) == "foo"
    assert enc.decode(enc.encode("\ue000")) == "foo"  # mapped back although it was not a word


# ---- Decoding -----------------------------------------------------------------


@pytest.mark.parametrize(
    "ids",
    [
        [],
        [104, 105],
        [104, 1000, 105],  # vocab_size: skipped
        [104, 2**32 - 1, 105],
        [0xE2],  # a lone lead byte
        [0xE2, 0x82],
        [0xE2, 0x82, 0xAC],
        [0xE2, 900, 0x82, 0xAC],  # an added token splits a character
        [901, 902, 32, 901],  # contents with blanks and line feeds stay as written
        [950, 951],  # a gap in the ids and a special token sharing a vocabulary id
        [300, 301],
    ],
)
def test_decode(tmp_path, ids):
    vocab = ALPHABET | {"ĠĠ": 300, "\u4e2d": 301, "<v>": 951}
    added = [("<s>", 900, True), ("a b", 901), ("\n\t", 902), ("<special>", 951, True), ("<z>", 999)]
    judge, enc = make(tmp_path, vocab, added)
    assert enc.vocab_size() == 1000
    assert enc.decode(ids) == judge.decode(ids)


def test_decode_examples(tmp_path):
    _, enc = make(tmp_path, ALPHABET | {"ĠĠ": 300}, [("a b\n", 900)])
    assert enc.decode([0xE2]) == "\ufffd"
    assert enc.decode([104, 901, 105, 10**6]) == "hi"
    assert enc.decode([300, 900, 300]) == "  a b\n  "
    assert enc.decode([0xE2, 900, 0x82, 0xAC]) == "\ufffda b\n\ufffd\ufffd"


def test_decode_long_lists(tmp_path):
    # Long lists are read while their bytes are written on another thread:
    # an element that is not an id, anywhere, must fail as it does alone,
    # one that is an int only by subclass must count as its value, and the
    # decoder must work normally afterwards.
    _, enc = make(tmp_path, ALPHABET | {"ab": 300})
    ids = [104, 300] * 50_000
    assert enc.decode(ids) == "hab" * 50_000
    for at in (0, 4095, 4096, 70_001, len(ids) - 1):
        for bad, error in [(-1, OverflowError), (2**32, OverflowError), (1.5, TypeError), ("x", TypeError)]:
            broken = list(ids)
            broken[at] = bad
            with pytest.raises(error) as long_fault:
                enc.decode(broken)
            with pytest.raises(error) as alone:
                enc.decode([bad])
            assert str(long_fault.value) == str(alone.value)
        changed = list(ids)
        changed[at] = True  # an int subclass: 1
        assert enc.decode(changed) == enc.decode(ids[:at] + [1] + ids[at + 1 :])
        assert enc.decode(ids) == "hab" * 50_000
    # Several threads at once share the pool's workers.
    with concurrent.futures.ThreadPoolExecutor(4) as ex:
        lengths = [70_000 + 1000 * k for k in range(8)]
        assert list(ex.map(lambda n: enc.decode(ids[:n]), lengths)) == [("hab" * 50_000)[: n * 3 // 2] for n in lengths]


def test_other_threads_run_while_a_long_list_is_decoded(tmp_path):
    # The ids are read with the interpreter lock; another thread must still get
    # its turns inside the call, not only between calls. A Python thread can
    # only read the clock while it holds the lock, so a reading that falls
    # between the caller's readings before and after a call was made while
    # the call was going on.
    _, enc = make(tmp_path, ALPHABET | {"ab": 300})
    ids = [104, 300] * 500_000
    stop = threading.Event()
    ticks = []

    def tick():
        while not stop.is_set():
            ticks.append(time.perf_counter())

    # A waiting thread asks for the lock after the switch interval; a short
    # one makes it ask within each call.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    other = threading.Thread(target=tick)
    other.start()
    try:
        calls = []
        for _ in range(10):
            start = time.perf_counter()
            text = enc.decode(ids)
            calls.append((start, time.perf_counter()))
            assert len(text) == 1_500_000
    finally:
        stop.set()
        other.join()
        sys.setswitchinterval(interval)
    # The middle half of each call: the lock may change hands between a
    # reading of the clock and the start (or end) of the call itself. When
    # the other thread gets its turns depends on when it asks; over several
    # calls it must have had some.
    inside = [sum(a + (b - a) / 4 < t < b - (b - a) / 4 for t in ticks) for a, b in calls]
    assert sum(inside) > 0, inside


def test_decode_nested_in_an_index_conversion(tmp_path):
    # decode keeps per-thread buffers; a decode run from inside the
    # conversion of another decode's ids must not share them.
    _, enc = make(tmp_path, ALPHABET | {"ab": 300})

    class Nested:
        def __index__(self):
            assert enc.decode([300] * 1000 + [104]) == "ab" * 1000 + "h"
            return 105

    ids = [104] * 5000 + [Nested()] + [300] * 3
    assert enc.decode(ids) == "h" * 5000 + "i" + "ababab"
    assert enc.decode([104, 105]) == "hi"


# ---- The methods ----------------------------------------------------------------


@pytest.fixture(scope="module")
def enc(tmp_path_factory):
    return make(tmp_path_factory.mktemp("e"), ALPHABET | {"ab": 300})[1]


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda e: e.decode([2**32]), OverflowError, "out of range integral type conversion attempted"),
        (lambda e: e.decode([-1]), OverflowError, "out of range integral type conversion attempted"),
        (lambda e: e.decode_batch([[1], [2**32]]), OverflowError, "out of range integral type conversion attempted"),
        (lambda e: e.decode(["a"]), TypeError, "argument 'ids': "),
        (lambda e: e.decode("ab"), TypeError, "argument 'ids': "),
        (lambda e: e.decode_batch("abc"), TypeError, "argument 'ids_list': "),
        (lambda e: e.decode_batch([[1], "ab"]), TypeError, "argument 'ids_list': "),
        (lambda e: e.encode(b"x"), TypeError, "argument 'text': 'bytes' object cannot be converted to 'PyString'"),
        (lambda e: e.encode_batch("abc"), TypeError, "argument 'texts': "),
        (lambda e: e.encode_batch(x for x in ["a"]), TypeError,
         "argument 'texts': 'generator' object cannot be converted to 'Sequence'"),
        (lambda e: e.encode_batch(["a", 1]), TypeError, "argument 'texts': 'int' object cannot be converted to 'PyString'"),
        (lambda e: e.encode(), TypeError, "BPEEncoder.encode() missing 1 required positional argument: 'text'"),
        (lambda e: e.encode("a", "b"), TypeError, "BPEEncoder.encode() takes 1 positional arguments but 2 were given"),
        (lambda e: e.decode(ids=[1], x=2), TypeError, "BPEEncoder.decode() got an unexpected keyword argument 'x'"),
        (lambda e: e.encode_batch(["a"], texts=["b"]), TypeError,
         "BPEEncoder.encode_batch() got multiple values for argument 'texts'"),
        (lambda e: e.encode("\ud800"), UnicodeEncodeError, "surrogate"),
    ],
)
def test_argument_errors(enc, call, exc, message):
    with pytest.raises(exc) as info:
        call(enc)
    assert type(info.value) is exc
    assert str(info.value).startswith(message) or (exc is UnicodeEncodeError and message in str(info.value))


@pytest.mark.parametrize("call", [lambda: BPEEncoder.encode(42, "x"), lambda: BPEEncoder.decode_batch("s", [])])
def test_methods_refuse_another_receiver(call):
    # CPython's method descriptor tests the receiver before the method runs.
    with pytest.raises(TypeError, match="'(int|str)'"):
        call()


def test_accepted_arguments(enc):
    assert enc.decode([2**32 - 1, True]) == "\x01"
    assert enc.encode(text="ab") == [300]
    assert enc.encode_batch(("ab", "a")) == [[300], [97]]
    assert enc.decode_batch(ids_list=((97,), [300])) == ["a", "ab"]
    assert enc.encode_batch([]) == [] and enc.decode_batch([]) == []
    assert enc.decode_batch([[]]) == [enc.decode([])] == [""]


def test_threads_share_one_instance(enc):
    texts = [("ab" * k + " x\n") * 50 for k in range(1, 9)]
    expected = [enc.encode(t) for t in texts]
    results, errors = {}, []

    def work(k):
        try:
            for _ in range(30):
                results[k] = (enc.encode(texts[k]), enc.encode_batch(texts), enc.decode(expected[k]))
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(texts))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for k, (single, batch, text) in results.items():
        assert single == expected[k] and batch == expected and text == texts[k]

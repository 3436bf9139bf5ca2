"""Every batch call equals the loop of its single call on the shapes of input
users meet: nothing, empty strings, one item, a few short items (done on the
calling thread, the lock kept up to a size), many tiny items, one huge item
among tiny ones; with the pool's workers and, in a child process restricted
to one processor, with a single worker."""

import gc
import os
import subprocess
import sys
from pathlib import Path

import pytest

from vona_tokenizer import _accel, default_files

DATA = Path(__file__).parent / "data" / "gpt2"
LINES = [
    "def get_value(self):",
    "        return self._value + other.value  # x",
    "héllo wörld, naïve 日本語 🙂",
    "",
    "\ue000 \U000f0000 mapped \ue001",
    "    ",
]
# Work that a call does with the lock kept: up to this many bytes of text,
# in a batch of at most 16 items; a batch of up to INLINE_BYTES is done on
# the calling thread, without the pool.
LOCKED_BYTES, SHORT_BATCH, INLINE_BYTES = 512, 16, 2048


def texts_of(total, count):
    """count ASCII texts of total bytes in all."""
    base, extra = divmod(total, count)
    return ["y" * (base + (i < extra)) for i in range(count)]


def shapes():
    tiny = [LINES[i % len(LINES)][: i % 9] for i in range(5000)]
    huge = ("".join(LINES) + "\n") * 20000
    return {
        "nothing": [],
        "one empty": [""],
        "empty strings": ["", "", ""],
        "one item": [LINES[1]],
        "two": LINES[:2],
        "eight": (LINES * 2)[:8],
        "all lines": LINES,
        "at the locked size": texts_of(LOCKED_BYTES, 8),
        "just above it": texts_of(LOCKED_BYTES + 1, 8),
        "short batch, longest": texts_of(100, SHORT_BATCH),
        "one more item": texts_of(100, SHORT_BATCH + 1),
        "all on this thread": texts_of(INLINE_BYTES, 40),
        "just enough for the pool": texts_of(INLINE_BYTES + 1, 40),
        "many tiny": tiny,
        "one huge among tiny": tiny[:300] + [huge] + tiny[300:600],
        "one huge alone": [huge],
    }


def mapping():
    words = {"value": "\ue000", "self": "\ue001", "mapped": "\U000f0000", "get": "\ue002"}
    return _accel.PreparedMapping(words, {c: w for w, c in words.items()})


def check_all():
    """Raises AssertionError naming the first shape and call that differ."""
    plain = _accel.BPEEncoder(str(DATA / "tokenizer.json"), str(DATA / "vona_mapping.json"))
    mapped = _accel.BPEEncoder(*default_files())  # with private-use words
    pm = mapping()
    for name, texts in shapes().items():
        for container in (list, tuple):
            items = container(texts)
            for enc in (plain, mapped):
                ids = enc.encode_batch(items)
                assert ids == [enc.encode(t) for t in texts], (name, "encode_batch")
                lists = container(container(i) for i in ids)
                assert enc.decode_batch(lists) == [enc.decode(i) for i in lists], (name, "decode_batch")
            pre = _accel.pretokenize_batch(items, pm)
            assert pre == [_accel.pretokenize_to_string(t, pm) for t in texts], (name, "pretokenize_batch")
            back = _accel.reverse_pua_batch(container(pre), pm)
            assert back == [_accel.reverse_pua_substitute(p, pm) for p in pre], (name, "reverse_pua_batch")


def test_batches_equal_their_loops():
    check_all()


def test_batches_equal_their_loops_with_one_worker(tmp_path):
    code = "import os; os.sched_setaffinity(0, {min(os.sched_getaffinity(0))}); import test_batch_shapes as t; t.check_all(); print('ok')"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(Path(__file__).parent), os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600, env=env, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


@pytest.mark.parametrize("name", ["one item", "eight", "just above it", "many tiny", "one huge among tiny"])
def test_results_are_seen_by_the_garbage_collector(name):
    # Results are built out of the collector's sight; what is returned is
    # tracked again, so that a cycle a caller makes through it is collected.
    enc = _accel.BPEEncoder(str(DATA / "tokenizer.json"), str(DATA / "vona_mapping.json"))
    texts = shapes()[name]
    for result in (enc.encode_batch(texts), enc.decode_batch(enc.encode_batch(texts)),
                   _accel.pretokenize_batch(texts, mapping())):
        assert gc.is_tracked(result)
        assert all(gc.is_tracked(x) for x in result if isinstance(x, list))


SMALL_STACK = """
import threading, sys
from vona_tokenizer import _accel
data = sys.argv[1]
enc = _accel.BPEEncoder(data + "/tokenizer.json", data + "/vona_mapping.json")
pm = _accel.PreparedMapping({"value": "\\ue000"}, {"\\ue000": "value"})
text = "def get_value(self): return self.value  # h\\xe9llo\\n" * 300
ok = []
def run():
    ids = enc.encode(text)
    ok.append(enc.decode(ids) == text and enc.decode(tuple(ids)) == text
              and enc.decode_batch([ids, ids[:5]]) == [text, enc.decode(ids[:5])]
              and enc.encode_batch([text, "x"]) == [ids, enc.encode("x")]
              and _accel.reverse_pua_batch(_accel.pretokenize_batch([text] * 3, pm), pm) == [text] * 3)
threading.stack_size(64 * 1024)
t = threading.Thread(target=run)
t.start()
t.join()
print(ok)
"""


def test_threads_with_small_stacks(tmp_path):
    # Python lets a program give its threads stacks of a few dozen kB.
    out = subprocess.run([sys.executable, "-c", SMALL_STACK, str(DATA)], capture_output=True, text=True, timeout=120,
                         cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[True]"


class IdList(list):
    """Not an exact list: always taken the general way."""


@pytest.mark.parametrize("total", [1, 1023, 1024, 1025, 5000])
def test_decode_on_both_sides_of_the_locked_size(total):
    # Up to 1024 ids are decoded with the lock kept, in one call or in a
    # short batch; a list subclass always takes the general way.
    enc = _accel.BPEEncoder(str(DATA / "tokenizer.json"), str(DATA / "vona_mapping.json"))
    ids = [(i * 7919) % 50257 for i in range(total)]
    assert enc.decode(ids) == enc.decode(IdList(ids)) == enc.decode(tuple(ids))
    lists = [ids[k::8] for k in range(8)]
    assert enc.decode_batch(lists) == [enc.decode(IdList(x)) for x in lists]
    assert enc.decode_batch([IdList(x) for x in lists]) == enc.decode_batch(lists)


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


@pytest.mark.parametrize(
    "lists",
    [
        [[True, 2]],  # bool is an int, not an exact one
        [[Index(31373)]],
        [(31373, 995), [Index(0)]],
        [[31373], range(3)],
    ],
)
def test_short_decode_batches_of_other_ints(lists):
    enc = _accel.BPEEncoder(str(DATA / "tokenizer.json"), str(DATA / "vona_mapping.json"))
    assert enc.decode_batch(lists) == [enc.decode(i) for i in lists]


@pytest.mark.parametrize(
    "lists, error",
    [
        ([[1, 2], [3, -1]], OverflowError),
        ([[1, 2], [3, 2**32]], OverflowError),
        ([[1], "ab"], TypeError),
        ([[1], [2.0]], TypeError),
    ],
)
def test_short_decode_batches_report_the_first_fault(lists, error):
    enc = _accel.BPEEncoder(str(DATA / "tokenizer.json"), str(DATA / "vona_mapping.json"))
    with pytest.raises(error):
        enc.decode_batch(lists)
    with pytest.raises(error):
        enc.decode_batch(lists[::-1] + lists)


def test_short_batches_of_other_items_are_refused_as_before():
    enc = _accel.BPEEncoder(str(DATA / "tokenizer.json"), str(DATA / "vona_mapping.json"))
    pm = mapping()
    for call in (enc.encode_batch, lambda t: _accel.pretokenize_batch(t, pm), lambda t: _accel.reverse_pua_batch(t, pm)):
        with pytest.raises(TypeError, match="^argument 'texts': 'bytes' object cannot be converted to 'PyString'$"):
            call(["a", b"b"])
        with pytest.raises(UnicodeEncodeError):
            call(["a", "\udcff"])

"""Arrays in and out: encode_batch_flat and encode_flat give the ids of
encode_batch and encode as two flat buffers; decode and decode_batch read
integer buffers (numpy arrays of every integer dtype, strided and empty ones,
memoryview, array.array) as they read the same ids in a list, faults
included."""

import array
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import vona_tokenizer
from test_batch_shapes import DATA, shapes
from vona_tokenizer import _accel, default_files, encode_batch_flat, encode_flat

np = pytest.importorskip("numpy")

INT_DTYPES = ["i1", "u1", "<i2", ">i2", "<u2", ">u2", "<i4", ">i4", "<u4", ">u4", "<i8", ">i8", "<u8", ">u8"]
TEXT = "def get_value(self):\n    return héllo 日本語 🙂 <|endoftext|> x\ue000"


@pytest.fixture(scope="module")
def encoders():
    plain = _accel.BPEEncoder(str(DATA / "tokenizer.json"), str(DATA / "vona_mapping.json"))
    mapped = _accel.BPEEncoder(*default_files())  # with private-use words
    return [plain, mapped]


def unflatten(ids, offsets):
    ids, offsets = np.asarray(ids), np.asarray(offsets)
    return [ids[offsets[i] : offsets[i + 1]].tolist() for i in range(len(offsets) - 1)]


def flat_shapes():
    out = dict(shapes())
    out["with added tokens"] = ["<|endoftext|>", "a<|endoftext|>b", TEXT]
    return out


def check_flat_equals_lists():
    """Raises AssertionError naming the first shape whose flat ids differ."""
    plain = _accel.BPEEncoder(str(DATA / "tokenizer.json"), str(DATA / "vona_mapping.json"))
    mapped = _accel.BPEEncoder(*default_files())
    for name, texts in flat_shapes().items():
        for enc in (plain, mapped):
            for container in (list, tuple):
                ids, offsets = encode_batch_flat(enc, container(texts))
                assert (ids.format, ids.itemsize, offsets.format, offsets.itemsize) == ("I", 4, "q", 8), name
                assert len(offsets) == len(texts) + 1 and offsets[0] == 0, name
                assert unflatten(ids, offsets) == enc.encode_batch(texts), name
            for t in texts[:50]:
                assert encode_flat(enc, t).tolist() == enc.encode(t), name


def test_flat_equals_encode_batch():
    check_flat_equals_lists()


def test_flat_equals_encode_batch_with_one_worker(tmp_path):
    code = ("import os; os.sched_setaffinity(0, {min(os.sched_getaffinity(0))}); "
            "import test_arrays as t; t.check_flat_equals_lists(); print('ok')")
    path = os.pathsep.join([str(Path(__file__).parent), os.environ.get("PYTHONPATH", "")])
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600,
                         env=dict(os.environ, PYTHONPATH=path), cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_flat_buffers_are_wrapped_without_a_copy(encoders):
    ids, offsets = encode_batch_flat(encoders[0], ["hello world", "", "again"])
    a = np.asarray(ids)
    assert a.dtype == np.uint32 and np.asarray(offsets).dtype == np.int64
    assert np.shares_memory(a, np.asarray(ids))
    a[0] = 7  # the array is a view of the buffer, not a copy
    assert ids[0] == 7
    assert offsets.tolist() == [0, 2, 2, 3]


@pytest.mark.parametrize(
    "call, args, message",
    [
        (encode_batch_flat, (None, ["a"]), "argument 'encoder': 'NoneType' object cannot be converted to 'BPEEncoder'"),
        (encode_batch_flat, ("enc", None), "argument 'texts': 'NoneType' object cannot be converted to 'Sequence'"),
        (encode_batch_flat, ("enc", ["a", 1]), "argument 'texts': 'int' object cannot be converted to 'PyString'"),
        (encode_batch_flat, ("enc", ["a", b"b"]), "argument 'texts': 'bytes' object cannot be converted to 'PyString'"),
        (encode_flat, ("enc", b"a"), "argument 'text': 'bytes' object cannot be converted to 'PyString'"),
        (encode_flat, ({}, "a"), "argument 'encoder': 'dict' object cannot be converted to 'BPEEncoder'"),
    ],
)
def test_flat_refusals(encoders, call, args, message):
    args = tuple(encoders[0] if a == "enc" else a for a in args)
    with pytest.raises(TypeError) as info:
        call(*args)
    assert str(info.value) == message


def test_flat_lone_surrogate_raises_unicode_encode_error(encoders):
    with pytest.raises(UnicodeEncodeError):
        encode_batch_flat(encoders[0], ["ok", "a\ud800"])


def test_public_names():
    assert {"encode_batch_flat", "encode_flat"} <= set(vona_tokenizer.__all__)
    assert "encode_batch_flat" not in _accel.__all__


# ---- arrays in -----------------------------------------------------------


@pytest.fixture(scope="module")
def ids(encoders):
    # Ids that cover multi-byte characters, an added token and, decoded
    # alone, pieces of a character (the repair of invalid UTF-8).
    return encoders[0].encode(TEXT * 3)[:-1]


def all_forms(values, dtype):
    """values as a numpy array of dtype in the shapes a caller may hold."""
    a = np.array(values, dtype=dtype)
    doubled = np.repeat(a, 2)
    raw = b"x" + a.tobytes()
    return {
        "contiguous": a,
        "strided": doubled[::2],
        "reversed": a[::-1].copy()[::-1],
        "negative stride": a[::-1],
        "empty": a[:0],
        "one": a[:1],
        "unaligned": np.frombuffer(raw, dtype=a.dtype, offset=1),
    }


@pytest.mark.parametrize("dtype", INT_DTYPES)
def test_decode_reads_every_integer_dtype(encoders, ids, dtype):
    values = [i for i in ids if i <= np.iinfo(dtype).max]  # what the type holds
    assert len(values) > 10
    for enc in encoders:
        for form, a in all_forms(values, dtype).items():
            want = enc.decode(a.tolist())
            assert enc.decode(a) == want, (dtype, form)
            assert enc.decode(memoryview(a)) == want, (dtype, form)


@pytest.mark.parametrize("code", ["b", "B", "h", "H", "i", "I", "l", "L", "q", "Q"])
def test_decode_reads_array_array(encoders, ids, code):
    values = [i for i in ids if i <= np.iinfo(np.dtype(code)).max]
    a = array.array(code, values)
    for enc in encoders:
        assert enc.decode(a) == enc.decode(values)
        assert enc.decode(memoryview(a)[1::3]) == enc.decode(values[1::3])


def test_decode_reads_bytes_and_bools(encoders):
    enc = encoders[0]
    assert enc.decode(b"abc") == enc.decode([97, 98, 99])
    assert enc.decode(bytearray(b"abc")) == enc.decode([97, 98, 99])
    assert enc.decode(np.array([True, False, True])) == enc.decode([True, False, True])


def test_decode_of_a_long_array(encoders):
    # Longer than a stretch of the reader, on both sides of the lock's bound.
    enc = encoders[0]
    ids = enc.encode(TEXT * 4000)
    assert len(ids) > 100_000
    for dtype in ("u4", "<u2", ">i8"):
        a = np.array(ids, dtype=dtype)
        assert enc.decode(a) == enc.decode(ids)
        assert enc.decode(a[::3]) == enc.decode(ids[::3])


@pytest.mark.parametrize("dtype", ["<u2", "<u4", ">u4", "<i4", "<i8", "<u8"])
def test_decode_of_arrays_with_ids_the_vocabulary_lacks(encoders, ids, dtype):
    # Ids at or beyond vocab_size name nothing and are skipped, here and
    # there in a long array; a fault far into it is the list's fault.
    enc = encoders[0]
    lacking = [enc.vocab_size(), 65535]
    values = [v for k, i in enumerate(ids * 40) for v in ([i] if k % 97 else [i, lacking[k % 2]])]
    a = np.array(values, dtype=dtype)
    assert enc.decode(a) == enc.decode(values)
    assert enc.decode_batch([a, a[:70]]) == enc.decode_batch([values, values[:70]])
    if dtype[1] == "i" or dtype[2] == "8":  # a type that holds a fault
        bad = np.array(values, dtype=dtype)
        bad[1000] = -1 if dtype[1] == "i" else 2**32
        assert list_error(enc.decode, bad) == list_error(enc.decode, bad.tolist())


def test_decode_of_a_memmap_slice(encoders, ids, tmp_path):
    path = tmp_path / "ids.u2"
    np.array(ids, dtype="<u2").tofile(path)
    m = np.memmap(path, dtype="<u2", mode="r")
    assert encoders[0].decode(m[3:40:2]) == encoders[0].decode(ids[3:40:2])
    del m


def list_error(fn, values):
    with pytest.raises(Exception) as info:
        fn(values)
    return type(info.value), str(info.value)


@pytest.mark.parametrize(
    "values, dtype",
    [
        ([5, -1, 7], "i1"),
        ([5, -1], "<i8"),
        ([5, -(2**40)], ">i8"),
        ([2**32], "u8"),
        ([5, 2**32 - 1, 2**32], "<i8"),
        ([2**63 + 5], "u8"),  # beyond a C long, as the list path says
        ([2**64 - 1], ">u8"),
        ([1.0, 2.0], "f8"),
        ([1.5], "f4"),
        ([1.5], "f2"),
        ([1 + 0j], "c16"),
        ([1, None], object),
        ([1, "a"], object),
        ([1, 2.5], object),
    ],
)
def test_array_faults_are_the_list_faults(encoders, values, dtype):
    enc = encoders[0]
    a = np.array(values, dtype=dtype)
    want = list_error(enc.decode, a.tolist())
    assert list_error(enc.decode, a) == want
    assert list_error(enc.decode, a[::-1][::-1]) == want
    batch = list_error(enc.decode_batch, [a.tolist()])
    assert list_error(enc.decode_batch, [a]) == batch
    assert batch[1].replace("'ids_list'", "'ids'") == want[1]


def test_buffers_are_let_go(encoders, ids):
    # An array.array refuses to grow while a buffer of it is held: each call
    # gives its buffers back, also when it raises.
    enc = encoders[1]
    good, bad = array.array("I", ids * 30), array.array("q", ids * 30 + [-1])
    enc.decode(good)
    for call, arg in ((enc.decode, bad), (enc.decode_batch, [good, bad]), (enc.decode_batch, [bad, good])):
        with pytest.raises(OverflowError):
            call(arg)
    for a in (good, bad):
        a.append(1)


@pytest.mark.parametrize("dtype", ["f8", object])
def test_empty_float_and_object_arrays_decode_to_nothing(encoders, dtype):
    assert encoders[0].decode(np.array([], dtype=dtype)) == ""


def test_other_shapes_are_read_as_sequences(encoders, ids):
    enc = encoders[0]
    # Rows of a matrix are the lists of decode_batch; a matrix is not a list of ids.
    m = np.array(ids[:12], dtype="u4").reshape(3, 4)
    assert enc.decode_batch(m) == enc.decode_batch(m.tolist())
    assert list_error(enc.decode, m) == list_error(enc.decode, [np.array(r) for r in m])
    # A scalar exports a buffer of no dimensions: refused as not a sequence.
    assert list_error(enc.decode, np.uint32(5)) == (
        TypeError, "argument 'ids': 'uint32' object cannot be converted to 'Sequence'")


def test_decode_batch_mixes_arrays_and_lists(encoders, ids):
    parts = [ids[:5], ids[5:9], [], ids[9:30]]
    for enc in encoders:
        want = enc.decode_batch(parts)
        mixed = [np.array(parts[0], "u2"), parts[1], np.array([], "i8"), array.array("I", parts[3])]
        assert enc.decode_batch(mixed) == want
        assert enc.decode_batch(tuple(mixed)) == want
        assert enc.decode_batch(iter_of(mixed)) == want


class iter_of:
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


def test_flat_round_trip(encoders):
    texts = flat_shapes()["all lines"] * 50
    for enc in encoders:
        ids, offsets = encode_batch_flat(enc, texts)
        a, o = np.asarray(ids), np.asarray(offsets)
        rows = [a[o[i] : o[i + 1]] for i in range(len(texts))]
        assert enc.decode_batch(rows) == enc.decode_batch(enc.encode_batch(texts))


def python310():
    """A CPython 3.10 that runs, if this machine has one: the interpreter whose
    limited API has no buffer functions, so buffers go through memoryviews."""
    candidates = [shutil.which("python3.10")]
    candidates += sorted(str(p) for p in Path(sys.base_prefix).parent.glob("3.10*/bin/python3.10"))
    for exe in filter(None, candidates):
        try:
            out = subprocess.run([exe, "-c", "import sys; print(sys.version_info[:2] == (3, 10))"],
                                 capture_output=True, text=True, timeout=60)
        except OSError:
            continue
        if out.stdout.strip() == "True":
            return exe
    return None


ON_310 = """
import array
from vona_tokenizer import _accel, encode_batch_flat
enc = _accel.BPEEncoder(*{files!r})
ids = enc.encode("héllo wörld 日本語 🙂 <|endoftext|> def f(x): return x " * 2000)
for code in "bBhHiIlLqQ":
    values = [i for i in ids if i < 2 ** (8 * array.array(code).itemsize - 1)]
    a = array.array(code, values)
    assert enc.decode(a) == enc.decode(values), code
    assert enc.decode(memoryview(a)[::-3]) == enc.decode(values[::-3]), code
assert enc.decode_batch([array.array("H", ids[:9]), ids[9:20]]) == enc.decode_batch([ids[:9], ids[9:20]])
def error(x):
    try:
        enc.decode(x)
    except Exception as e:
        return type(e), str(e)
for bad in ([1.5], [5, -3], [2 ** 63]):
    code = "d" if isinstance(bad[0], float) else "Q" if bad[0] > 2 ** 40 else "q"
    assert error(array.array(code, bad)) == error(bad), bad
flat, offsets = encode_batch_flat(enc, ["a b", "", "c"])
assert [flat[offsets[i]:offsets[i + 1]].tolist() for i in range(3)] == enc.encode_batch(["a b", "", "c"])
print("ok")
"""


def test_buffers_on_python_310(tmp_path):
    exe = python310()
    if exe is None:
        pytest.skip("no CPython 3.10 on this machine")
    files = (str(DATA / "tokenizer.json"), str(DATA / "vona_mapping.json"))
    package_root = str(Path(_accel.__file__).absolute().parents[1])
    out = subprocess.run([exe, "-c", ON_310.format(files=files)], capture_output=True, text=True, timeout=600,
                         env=dict(os.environ, PYTHONPATH=package_root), cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"

"""Batch calls on the process-wide worker pool: results in input order and equal
to single calls, concurrent callers, failures handed back, and fork()."""

import multiprocessing
import os
import platform
import random
import subprocess
import sys
import textwrap
import threading

import pytest

from vona_tokenizer import _accel, _corpus

WORDS = ["hello", "world", "get", "Value", "parse", "JSON", "token", "count", "x", "42", "naïve", "日本"]
PUA = {w: chr(0xE000 + i) for i, w in enumerate(WORDS[:8])}
MAPPING = _accel.PreparedMapping(PUA, {c: w for w, c in PUA.items()})


def make_texts(n, seed):
    rng = random.Random(seed)
    seps = [" ", "_", "\n", ", ", "(", ""]
    return ["".join(rng.choice(WORDS) + rng.choice(seps) for _ in range(rng.randint(0, 40))) for _ in range(n)]


def single_pretokenize(texts):
    return [_accel.pretokenize_to_string(t, MAPPING) for t in texts]


def single_reverse(texts):
    return [_accel.reverse_pua_substitute(t, MAPPING) for t in texts]


@pytest.mark.parametrize("n", [0, 1, 2, 3, 17, 1000, 20_000])
def test_batch_equals_single_calls(n):
    texts = make_texts(n, seed=n)
    pre = _accel.pretokenize_batch(texts, MAPPING)
    assert pre == single_pretokenize(texts)
    assert _accel.reverse_pua_batch(pre, MAPPING) == single_reverse(pre)
    if n:
        assert any(c in "".join(pre) for c in PUA.values())  # the mapping was really applied


def test_batch_of_items_too_large_for_the_caller():
    # Items beyond a quarter megabyte go to the workers only: the caller sleeps
    # until each one is published, and must be woken for it.
    texts = ["".join(make_texts(3000, seed=k)) for k in range(9)]
    assert all(len(t.encode()) > 300_000 for t in texts)
    pre = _accel.pretokenize_batch(texts, MAPPING)
    assert pre == single_pretokenize(texts)
    assert _accel.reverse_pua_batch(pre, MAPPING) == texts


# A child process whose seccomp filter refuses membarrier (as some sandboxes
# do): the pool must fall back to fenced publication and still wake its caller.
NO_MEMBARRIER_CHILD = textwrap.dedent('''
    import ctypes, random, struct
    libc = ctypes.CDLL(None, use_errno=True)
    NR_MEMBARRIER = 324
    insns = [(0x20, 0, 0, 0),                      # load the system call number
             (0x15, 0, 1, NR_MEMBARRIER),          # membarrier?
             (0x06, 0, 0, 0x00050000 | 1),         # then fail with EPERM
             (0x06, 0, 0, 0x7FFF0000)]             # else allow
    raw = b"".join(struct.pack("HBBI", *i) for i in insns)
    buf = ctypes.create_string_buffer(raw, len(raw))
    class Prog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]
    prog = Prog(len(insns), ctypes.addressof(buf))
    assert libc.prctl(38, 1, 0, 0, 0) == 0                       # no new privileges
    assert libc.prctl(22, 2, ctypes.byref(prog), 0, 0) == 0      # install the filter
    assert libc.syscall(NR_MEMBARRIER, 0, 0) == -1

    from vona_tokenizer import _accel
    words = ["hello", "world", "get", "Value", "x"]
    pua = {w: chr(0xE000 + i) for i, w in enumerate(words)}
    pm = _accel.PreparedMapping(pua, {c: w for w, c in pua.items()})
    rng = random.Random(1)
    for size in (3, 40_000, 400_000):  # the last ones only the workers may take
        texts = [" ".join(rng.choice(words + ["y_z", "+"]) for _ in range(size // 4)) for _ in range(7)]
        pre = _accel.pretokenize_batch(texts, pm)
        assert pre == [_accel.pretokenize_to_string(t, pm) for t in texts]
        assert _accel.reverse_pua_batch(pre, pm) == texts
    print("ok")
''')


@pytest.mark.skipif(platform.machine() != "x86_64" or sys.platform != "linux", reason="x86-64 Linux system call number")
def test_batches_where_membarrier_is_refused(tmp_path):
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:  # LeakSanitizer's exit-time tracer crashes under the filter
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    out = subprocess.run([sys.executable, "-c", NO_MEMBARRIER_CHILD], capture_output=True, text=True, cwd=tmp_path,
                         timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_empty_and_tuple_input():
    assert _accel.pretokenize_batch([], MAPPING) == []
    assert _accel.reverse_pua_batch((), MAPPING) == []
    assert _accel.pretokenize_batch(("hello world",), MAPPING) == [PUA["hello"] + " " + PUA["world"]]


def test_concurrent_callers_share_the_pool():
    jobs = [make_texts(random.Random(k).randint(0, 400), seed=100 + k) for k in range(12)]
    expected = [single_pretokenize(t) for t in jobs]
    results = {}
    errors = []

    def run(k):
        try:
            for _ in range(15):
                got = _accel.pretokenize_batch(jobs[k], MAPPING)
                back = _accel.reverse_pua_batch(got, MAPPING)
                if got != expected[k] or back != single_reverse(expected[k]):
                    results[k] = "wrong"
                    return
            results[k] = "ok"
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not errors
    assert not any(t.is_alive() for t in threads), "a batch call hung"
    assert results == {k: "ok" for k in range(len(jobs))}


# ---- fork ------------------------------------------------------------------

FORK_TEXTS = make_texts(500, seed=7)
FORK_EXPECTED = single_pretokenize(FORK_TEXTS)


def _child(conn):
    ok = _accel.pretokenize_batch(FORK_TEXTS, MAPPING) == FORK_EXPECTED
    ok = ok and _accel.reverse_pua_batch(FORK_EXPECTED, MAPPING) == single_reverse(FORK_EXPECTED)
    ok = ok and _accel.pretokenize_batch([], MAPPING) == []
    conn.send(ok)
    conn.close()


def run_forked_child(timeout=60):
    ctx = multiprocessing.get_context("fork")
    parent_end, child_end = ctx.Pipe(duplex=False)
    proc = ctx.Process(target=_child, args=(child_end,))
    proc.start()
    child_end.close()
    proc.join(timeout)
    if proc.is_alive():
        proc.kill()
        proc.join()
        pytest.fail("batch call in the forked child hung")
    assert proc.exitcode == 0
    assert parent_end.poll(1) and parent_end.recv() is True


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # fork with threads running
def test_batch_in_forked_child_after_parent_used_pool():
    assert _accel.pretokenize_batch(FORK_TEXTS, MAPPING) == FORK_EXPECTED  # pool is running here
    run_forked_child()
    assert _accel.pretokenize_batch(FORK_TEXTS, MAPPING) == FORK_EXPECTED  # and still in the parent


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.skipif(
    bool(os.environ.get("VONA_SANITIZER_RUN")),
    reason="the sanitizer's allocator can be inherited locked by a child forked while other threads allocate",
)
def test_fork_while_other_threads_run_batches():
    # Forks land at random moments of the pool's work, with its locks taken.
    stop = threading.Event()
    texts = make_texts(300, seed=9)

    def hammer():
        while not stop.is_set():
            _accel.pretokenize_batch(texts, MAPPING)
            _accel.pretokenize_batch(texts[:3], MAPPING)

    threads = [threading.Thread(target=hammer) for _ in range(2)]
    for t in threads:
        t.start()
    try:
        for _ in range(8):
            run_forked_child()
    finally:
        stop.set()
        for t in threads:
            t.join()


# ---- failures inside items ----------------------------------------------------

needs_encode_batch = pytest.mark.skipif(
    not hasattr(_accel.BPEEncoder, "encode_batch"), reason="BPEEncoder.encode_batch not built yet"
)


@needs_encode_batch
def test_item_failure_ends_the_batch_and_pool_stays_usable(tmp_path):
    # A vocabulary that lacks the byte 'b': items holding it fail inside the workers.
    tok = tmp_path / "tokenizer.json"
    tok.write_text(
        '{"added_tokens": [], "model": {"type": "BPE", "vocab": {"a": 0, "aa": 1}, "merges": [["a", "a"]]}}'
    )
    mapping = tmp_path / "vona_mapping.json"
    mapping.write_text('{"word_to_codepoint": {}}')
    enc = _accel.BPEEncoder(str(tok), str(mapping))
    good = ["a" * (i % 5) for i in range(2000)]
    assert enc.encode("aaaaa") == [1, 1, 0]
    for bad_at in ([0], [1999], [5, 700, 1500]):
        texts = list(good)
        for i in bad_at:
            texts[i] = "b"
        with pytest.raises(BaseException) as info:
            enc.encode_batch(texts)
        assert type(info.value).__name__ == "InternalError"
        assert str(info.value) == "single byte 0x62 missing from vocab"
    assert enc.encode_batch(good) == [enc.encode(t) for t in good]
    # The corpus jobs fail with the very same class: one native library.
    shard = tmp_path / "b.jsonl"
    shard.write_text('{"text": "ab"}\n')
    with pytest.raises(info.type, match="byte in alphabet"):
        _corpus.encode_shards(enc, [str(shard)], [str(tmp_path / "t")], [str(tmp_path / "d")], None, False, "text",
                              None, None, None)
    assert enc.encode_batch(good) == [enc.encode(t) for t in good]


# ---- one pool for both native modules -------------------------------------------

POOL_SHARING = textwrap.dedent("""
    import gzip, os, sys
    from vona_tokenizer import BPEEncoder, _corpus, default_files

    def threads():
        return len(os.listdir("/proc/self/task"))

    shard = os.path.join(sys.argv[2], "s.jsonl.gz")
    with gzip.open(shard, "wt") as f:
        f.writelines('{"text": "def f%d(x): return x"}\\n' % i for i in range(300))
    enc = BPEEncoder(*default_files())
    steps = {
        "accel": lambda: enc.encode_batch(["hello world"] * 500),
        "corpus": lambda: _corpus.count_shards([shard], 0.0, 64, False, "text", None),
    }
    alone = None
    for name in sys.argv[1].split(","):
        steps[name]()
        alone = alone or threads()
    print(alone, threads())
""")


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc/self/task")
@pytest.mark.parametrize("order", ["accel,corpus", "corpus,accel"])
def test_one_pool_serves_both_modules(tmp_path, order):
    # A fresh process: the threads after the first module's batch (the
    # pool started) are all there are after the other module's job too.
    out = subprocess.run([sys.executable, "-c", POOL_SHARING, order, str(tmp_path)], capture_output=True, text=True,
                         cwd=tmp_path, timeout=120)
    assert out.returncode == 0, out.stderr
    alone, both = map(int, out.stdout.split())
    assert alone > 1 and both == alone

"""Inputs a stranger hands us on purpose: tokenizer files whose load would
cost quadratic time or tens of bytes of memory per byte, FIFOs and endless
devices as paths, a shard line that inflates to gigabytes, and sequences
whose length lies.

Each case runs in a child process that caps its own address space, so that
a load or a read that grows without bound ends in MemoryError there instead
of taking the machine; the parent only waits as long as a hang guard allows
(far longer than any case needs, never a measure of speed). Ctrl-C is a
SIGINT sent to the child while it is inside the blocking step: the call
must end with KeyboardInterrupt, and the module must serve the next call.
"""

import gzip
import itertools
import json
import os
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time
import zlib

import pytest

import vona_tokenizer
from byte_alphabet import BYTE_TO_CHAR, write_tokenizer
from gzip_parts import write_gzip

# Address-space limits do not mix with ASan: a sanitizer run goes without
# them, and skips what only the limit shows.
SANITIZED = bool(os.environ.get("VONA_SANITIZER_RUN"))

GUARD = 60  # seconds: catches a hang, measures nothing
MiB = 1 << 20
MILLION = 1_000_000
GiB = 1 << 30

# Runs first in every child: the package under test, the cap on the address
# space (what the child has mapped so far plus the case's allowance), and
# helpers that print one event per line.
PRELUDE = r"""
import json, os, resource, signal, sys, time
from vona_tokenizer import _accel

def cap_address_space(allowance):
    with open("/proc/self/statm") as f:
        in_use = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (in_use + allowance, resource.getrlimit(resource.RLIMIT_AS)[1]))

def say(*words):
    print(*words, flush=True)

def outcome(call, *args):
    try:
        call(*args)
    except BaseException as e:
        return f"{type(e).__name__}: {e}"
    return "returned"

def still_works():
    tok, mapping = sys.argv[1], sys.argv[2]
    enc = _accel.BPEEncoder(tok, mapping)
    ok = enc.decode(enc.encode("still works <s>")) == "still works <s>"
    ok = ok and _accel.iter_token_strings("a b") == ["a", "b"]
    return "module ok" if ok else "module broken"
"""


def spawn(tmp_path, body, *args, allowance=GiB):
    """Starts a child that runs PRELUDE, caps its address space and runs body.
    sys.argv[1:3] of the child are a small working tokenizer and mapping."""
    small = write_tokenizer(tmp_path, [("<s>", 256, True)], name="small")
    cap = "" if SANITIZED else f"cap_address_space({allowance})"
    script = PRELUDE + f"\n{cap}\n" + textwrap.dedent(body)
    # The child imports the same package as this process.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(vona_tokenizer.__file__))))
    return subprocess.Popen(
        [sys.executable, "-c", script, *small, *map(str, args)],
        cwd=tmp_path,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def finish(child, timeout=GUARD):
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        pytest.fail(f"the child hangs: no end within {timeout} s; it printed {out.splitlines()}\n{err}")
    return out.splitlines(), err


def run_child(tmp_path, body, *args, allowance=GiB):
    """The lines the child printed; it must exit normally within the guard."""
    lines, err = finish(spawn(tmp_path, body, *args, allowance=allowance))
    return lines, err


def interrupt_child(tmp_path, body, *args, allowance=GiB, delay=0.3):
    """Runs a child that prints "ready" right before its blocking call, sends
    it SIGINT `delay` seconds later, and returns the lines after "ready" and
    the child's standard error. `delay` may be a function of the words that
    follow "ready" on its line. How long the child took to print its next
    line is printed (seen with -s), never asserted."""
    child = spawn(tmp_path, body, *args, allowance=allowance)
    lines = queue.Queue()  # (time, line), then None at the end
    reader = threading.Thread(
        target=lambda: [lines.put((time.monotonic(), line.strip())) for line in child.stdout] + [lines.put(None)]
    )
    reader.start()
    try:
        try:
            first = lines.get(timeout=GUARD)
        except queue.Empty:
            first = None
        if not first or first[1].split()[:1] != ["ready"]:
            child.kill()
            pytest.fail(f"no 'ready' from the child within {GUARD} s: {first}\n{child.stderr.read()}")
        words = first[1].split()[1:]
        time.sleep(delay(words) if callable(delay) else delay)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        try:
            child.wait(GUARD)
        except subprocess.TimeoutExpired:
            pass  # the lines so far tell
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    reader.join(GUARD)
    got = []
    while not lines.empty() and (item := lines.get_nowait()) is not None:
        got.append(item)
    if got:
        print(f"answered {got[0][0] - sent:.3f} s after SIGINT: {got[0][1]}")
    return [line for _, line in got], child.stderr.read()


# ---- A length is only a hint ----------------------------------------------------

LYING = r"""
import gzip
lie = sys.argv[3]

def length():
    if lie == "raises":
        raise OverflowError("no length here")
    return {"maxsize": sys.maxsize, "huge": 1 << 40, "big": 1 << 28, "zero": 0}[lie]

class LyingList(list):
    def __len__(self):
        return length()

class LyingTuple(tuple):
    def __len__(self):
        return length()

class LyingSequence:
    # Not a list at all: indexing and iteration, with a length that lies.
    def __init__(self, items):
        self.items = list(items)
    def __getitem__(self, i):
        return self.items[i]
    def __iter__(self):
        return iter(self.items)
    def __len__(self):
        return length()

enc = _accel.BPEEncoder(sys.argv[1], sys.argv[2])
words = {"self": "\ue000"}
pm = _accel.PreparedMapping(words, {"\ue000": "self"})
texts = ["self.x = 1", "", "<s> héllo", "self" * 100]
ids = [enc.encode(t) for t in texts]
shard = "lying.jsonl.gz"
with gzip.open(shard, "wt") as f:
    f.write('{"text": "getValue self"}\n')
calls = {
    "encode_batch": (enc.encode_batch, texts),
    "decode_batch": (enc.decode_batch, ids),
    "decode": (enc.decode, ids[2]),
    "pretokenize_batch": (lambda t: _accel.pretokenize_batch(t, pm), texts),
    "reverse_pua_batch": (lambda t: _accel.reverse_pua_batch(t, pm), texts),
    "count_frequencies": (lambda p: _accel.count_frequencies(p, 0.5, 64), [shard, shard]),
}
for name, (call, items) in calls.items():
    expected = call(list(items))
    for kind in (LyingList, LyingTuple, LyingSequence):
        try:
            got = call(kind(items))
            say(name, kind.__name__, "same" if got == expected else f"different {got!r}")
        except BaseException as e:
            say(name, kind.__name__, f"{type(e).__name__}: {e}")
"""


@pytest.mark.parametrize("lie", ["maxsize", "huge", "big", "zero", "raises"])
def test_a_lying_length_changes_nothing(tmp_path, lie):
    lines, err = run_child(tmp_path, LYING, lie, allowance=GiB)
    calls = ["encode_batch", "decode_batch", "decode", "pretokenize_batch", "reverse_pua_batch", "count_frequencies"]
    expected = [f"{c} {k} same" for c in calls for k in ("LyingList", "LyingTuple", "LyingSequence")]
    assert lines == expected, err


# ---- FIFOs and endless streams as paths ---------------------------------------

# The blocking call for each path: the tokenizer file, the mapping file (read
# after a good tokenizer file), a shard.
CALL_FOR_PATH = r"""
which, path = sys.argv[3], sys.argv[4]
tok, mapping = sys.argv[1], sys.argv[2]
call = {
    "tokenizer": lambda: _accel.BPEEncoder(path, mapping),
    "mapping": lambda: _accel.BPEEncoder(tok, path),
    "shard": lambda: _accel.count_frequencies([path], 0.5, 64),
}[which]
"""
OPEN = CALL_FOR_PATH + r"""
say("ready")
try:
    call()
    say("returned")
except KeyboardInterrupt:
    say("interrupted")
say(still_works())
"""

PATHS = ["tokenizer", "mapping", "shard"]


@pytest.mark.parametrize("which", PATHS)
def test_sigint_while_a_fifo_has_no_writer(tmp_path, which):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    lines, err = interrupt_child(tmp_path, OPEN, which, fifo)
    assert lines == ["interrupted", "module ok"], err


def feed(path, chunks):
    """Writes the chunks (an iterable of bytes) into a FIFO from a thread of
    this process, until they end or the reader goes away."""

    def run():
        try:
            with open(path, "wb") as f:
                for c in chunks:
                    f.write(c)
        except BrokenPipeError:
            pass

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def endless(chunk):
    while True:
        yield chunk


def endless_gzip(data):
    """One gzip member that never ends: data again and again, flushed each time."""
    co = zlib.compressobj(1, zlib.DEFLATED, 31)
    while True:
        yield co.compress(data) + co.flush(zlib.Z_FULL_FLUSH)


# Blanks are white space to JSON and blank lines to a shard: nothing ever
# decides the outcome, so only Ctrl-C ends the read.
@pytest.mark.parametrize("which", PATHS)
def test_sigint_while_an_endless_stream_is_read(tmp_path, which):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    feeder = feed(fifo, endless_gzip(b"\n" * 65536) if which == "shard" else endless(b" " * 65536))
    lines, err = interrupt_child(tmp_path, OPEN, which, fifo)
    assert lines == ["interrupted", "module ok"], err
    feeder.join(GUARD)
    assert not feeder.is_alive()


# A stream's content up to its first NUL byte, or up to its first broken
# UTF-8, already decides the outcome, so the rest is not read: /dev/zero
# fails at once, with the message a file of zeros gives, instead of being read
# until memory runs out. FIFOs stand for endless streams of other content:
# their first bytes, then more bytes for ever.
ENDLESS_CASES = [
    ("tokenizer", "/dev/zero", "tokenizer.json parse error: expected value at line 1 column 1"),
    ("mapping", "/dev/zero", "vona_mapping.json parse: expected value at line 1 column 1"),
    ("shard", "/dev/zero", "invalid gzip header"),
    ("tokenizer", "/dev/null", "tokenizer.json parse error: EOF while parsing a value at line 1 column 0"),
    ("tokenizer", (b"  \xe6\x97", b"\xff"), "stream did not contain valid UTF-8"),
    ("mapping", (b'{"word_to_codepoint": {"a": 57344}} \0', b" "),
     "vona_mapping.json parse: trailing characters at line 1 column 37"),
    ("tokenizer", (b"[\0", b"{"), "tokenizer.json parse error: expected value at line 1 column 2"),
]


@pytest.mark.parametrize("which, source, message", ENDLESS_CASES)
def test_endless_streams_fail_at_once(tmp_path, which, source, message):
    path = source
    if isinstance(source, tuple):
        first, rest = source
        path = tmp_path / "fifo"
        os.mkfifo(path)
        feed(path, itertools.chain([first], endless(rest * 65536)))
    body = CALL_FOR_PATH + "say(outcome(call))\nsay(still_works())\n"
    lines, err = run_child(tmp_path, body, which, path)
    assert lines == [f"OSError: {message}", "module ok"], err


# A FIFO that someone writes to is read whole, however slowly it comes, also
# when the writer is a thread of the process that loads (which needs the
# interpreter lock to write).
def test_fifos_that_are_written_to_are_read_whole(tmp_path):
    tok, mapping = write_tokenizer(tmp_path, [("<s>", 256, True)], vocab_extra={"ab": 300}, name="fed")
    body = r"""
    import gzip, threading, zlib
    tok_src, map_src, shard_src = sys.argv[3:6]
    fifos = []
    for name in ("tok", "map", "shard"):
        os.mkfifo(name)
        fifos.append(name)

    def write_slowly(path, data):
        with open(path, "wb") as f:
            for i in range(0, len(data), 997):
                f.write(data[i:i + 997])
                f.flush()
                time.sleep(0.001)

    data = [open(p, "rb").read() for p in (tok_src, map_src, shard_src)]
    threads = [threading.Thread(target=write_slowly, args=(p, d)) for p, d in zip(fifos, data)]
    for t in threads:
        t.start()
    enc = _accel.BPEEncoder("tok", "map")
    say(enc.encode("ab<s>"), enc.vocab_size())
    say(sorted(_accel.count_frequencies(["shard"], 0.0, 64).items()))
    for t in threads:
        t.join()
    """
    shard = tmp_path / "fed.jsonl.gz"
    shard.write_bytes(gzip.compress(b'{"text": "a b a"}\n' * 5000))
    lines, err = run_child(tmp_path, body, tok, mapping, shard)
    assert lines == ["[300, 256] 301", "[('a', 10000), ('b', 5000)]"], err


# ---- One shard line of gigabytes ------------------------------------------------


# The line cannot be counted before it is whole, so it is assembled in
# memory: a 10 GiB line does not fit under the cap and ends in MemoryError,
# after which the module works as before.
@pytest.mark.skipif(SANITIZED, reason="needs the address-space limit")
def test_a_line_larger_than_memory_is_memory_error(tmp_path):
    path = tmp_path / "huge_line.jsonl.gz"
    size = write_gzip(path, [(b'{"text": "', 1), (b"a" * MiB, 10 * 1024), (b'"}\n', 1)])
    assert size > 10 * GiB and path.stat().st_size < 16 * MiB
    body = r"""
    say(outcome(_accel.count_frequencies, [sys.argv[3]], 0.5, 64))
    say(still_works())
    """
    lines, err = run_child(tmp_path, body, path, allowance=GiB)
    assert lines == ["MemoryError: ", "module ok"], err


# Ctrl-C while one long line is inflated: the call stops long before the
# line is whole. Measured as the share of an uninterrupted call's CPU time
# spent before the call ended (CPU time does not depend on how busy the
# machine is); the line's long value is skipped by the parser, so nearly all
# of that time is the line's inflation and assembly.
LONG_LINE = r"""
path = sys.argv[3]
call = lambda: _accel.count_frequencies([path], 0.5, 64)
t0 = time.process_time()
assert call() == {"tail": 1}
whole = time.process_time() - t0
say("ready", f"{whole:.3f}")
start = time.process_time()
try:
    call()
    say("returned")
except KeyboardInterrupt:
    say("interrupted", f"{(time.process_time() - start) / whole:.3f}")
say(still_works())
"""


def test_sigint_while_a_long_line_is_inflated(tmp_path):
    path = tmp_path / "long_line.jsonl.gz"
    write_gzip(path, [(b'{"skip": "', 1), (b"a" * MiB, 400), (b'", "text": "tail"}\n', 1)])
    lines, err = interrupt_child(tmp_path, LONG_LINE, path, allowance=3 * GiB // 2,
                                 delay=lambda words: min(0.2, float(words[0]) / 20))
    assert [w.split()[0] for w in lines] == ["interrupted", "module"] and lines[1] == "module ok", (lines, err)
    assert float(lines[0].split()[1]) < 0.5, lines


# ---- Tokenizer files of very long tokens -----------------------------------------

A = BYTE_TO_CHAR[ord("a")]


def powers_of_a(top):
    """Tokens a * 2**j (1 <= j <= top) with ids 255 + j, beside the alphabet;
    and the ids the merge loop gives a run of n letters a: the largest token
    as often as it fits, then the binary digits of the rest, high to low."""
    vocab = {A * 2**j: 255 + j for j in range(1, top + 1)}

    def expected(n):
        return [255 + top] * (n >> top) + [255 + j if j else ord("a") for j in reversed(range(top)) if n >> j & 1]

    return vocab, expected


# Every token of 2 up to 4 Mi letters a, and three random ones of a million
# letters: building the merge tables by hashing every prefix of every token
# takes hours here, instead of a fraction of a second.
LONG_TOKENS_TOP = 22


def test_very_long_tokens_load_and_merge(tmp_path):
    import random

    vocab, expected = powers_of_a(LONG_TOKENS_TOP)
    rng = random.Random(18)
    for k in range(3):
        vocab["".join(rng.choice("abcd") for _ in range(MILLION))] = 300 + k
    tok, mapping = write_tokenizer(tmp_path, [("<s>", 400, True)], vocab_extra=vocab, name="long")
    lengths = [1, 2, 3, 1000, 2**20 + 2**19 - 1, 2**LONG_TOKENS_TOP]
    body = r"""
    enc = _accel.BPEEncoder(sys.argv[3], sys.argv[4])
    for n in map(int, sys.argv[5:]):
        text = "a" * n
        ids = enc.encode(text)
        say(json.dumps(ids), enc.decode(ids) == text)
    say(enc.encode("<s>" + "a" * 8 + "<s>"))
    say(still_works())
    """
    lines, err = run_child(tmp_path, body, tok, mapping, *lengths)
    assert lines == [f"{json.dumps(expected(n))} True" for n in lengths] + [
        str([400, 255 + 3, 400]),
        "module ok",
    ], err


# An added token of 12 MiB under a cap of 800 MiB: a matcher with a node
# object per byte of the added tokens needs about 93 bytes per byte, over a
# gigabyte here.
def test_a_long_added_token_loads_under_the_cap(tmp_path):
    long_tok = "<" + "ab " * (4 * MiB) + ">"
    tok, mapping = write_tokenizer(tmp_path, [(long_tok, 300, True), ("<s>", 301, True)], name="added")
    body = r"""
    enc = _accel.BPEEncoder(sys.argv[3], sys.argv[4])
    long_tok = "<" + "ab " * (4 << 20) + ">"
    say(enc.encode("x" + long_tok + "<s>"))
    near = long_tok[:-1] + "<s"
    ids = enc.encode(near)
    say(ids == list(near.encode()))  # no match: every byte its own id
    say(enc.decode([300]) == long_tok)
    say(still_works())
    """
    lines, err = run_child(tmp_path, body, tok, mapping, allowance=800 * MiB)
    assert lines == ["[120, 300, 301]", "True", "True", "module ok"], err


# ---- Ctrl-C during a long load -----------------------------------------------------

# The load holds the interpreter lock, but runs the signal handlers as it
# goes: Ctrl-C ends it long before its end, measured as the share of an
# uninterrupted load's CPU time spent before the call ended. The file takes
# every step some time: 150 000 tokens that begin and end one another, long
# tokens and a long added token.
LONG_LOAD = r"""
tok, mapping = sys.argv[3], sys.argv[4]
t0 = time.process_time()
_accel.BPEEncoder(tok, mapping)
whole = time.process_time() - t0
say("ready", f"{whole:.3f}")
start = time.process_time()
try:
    _accel.BPEEncoder(tok, mapping)
    say("returned")
except KeyboardInterrupt:
    say("interrupted", f"{(time.process_time() - start) / whole:.3f}")
say(still_works())
"""


def test_sigint_during_a_long_load(tmp_path):
    import random

    rng = random.Random(18)
    to_ab = str.maketrans("01", "ab")
    vocab, _ = powers_of_a(21)
    while len(vocab) < 150_000:
        n = rng.randint(20, 200)
        vocab.setdefault(format(rng.getrandbits(n), f"0{n}b").translate(to_ab), 300 + len(vocab))
    added = [("<" + "ab" * 2 * MiB + ">", 200_000, True), ("<s>", 200_001, True)]
    tok, mapping = write_tokenizer(tmp_path, added, vocab_extra=vocab, name="slow")
    lines, err = interrupt_child(tmp_path, LONG_LOAD, tok, mapping, delay=lambda words: min(0.2, float(words[0]) / 20))
    assert [w.split()[0] for w in lines] == ["interrupted", "module"] and lines[1] == "module ok", (lines, err)
    assert float(lines[0].split()[1]) < 0.5, lines

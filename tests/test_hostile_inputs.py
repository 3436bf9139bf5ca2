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
import json
import os
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time
import zlib

import pytest

import vona_tokenizer
from byte_alphabet import BYTE_TO_CHAR, write_tokenizer

pytestmark = pytest.mark.skipif(
    bool(os.environ.get("VONA_SANITIZER_RUN")), reason="address-space limits do not mix with ASan"
)

GUARD = 60  # seconds: catches a hang, measures nothing
MiB = 1 << 20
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
    script = PRELUDE + f"\ncap_address_space({allowance})\n" + textwrap.dedent(body)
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
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    return out.splitlines(), err


def run_child(tmp_path, body, *args, allowance=GiB):
    """The lines the child printed; it must exit normally within the guard."""
    lines, err = finish(spawn(tmp_path, body, *args, allowance=allowance))
    return lines, err


def interrupt_child(tmp_path, body, *args, allowance=GiB, delay=0.3):
    """Runs a child that prints "ready" right before its blocking call, sends
    it SIGINT `delay` seconds later, and returns the lines after "ready" and
    the seconds from the signal to the child's next line (for the record of
    a run with -s; not asserted)."""
    child = spawn(tmp_path, body, *args, allowance=allowance)
    try:
        first = child.stdout.readline().strip()
        if first != "ready":
            lines, err = finish(child)
            pytest.fail(f"no 'ready' from the child: {[first] + lines}\n{err}")
        time.sleep(delay)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        answer = []
        reader = threading.Thread(target=lambda: answer.append(child.stdout.readline()))
        reader.start()
        reader.join(GUARD)
        answered = time.monotonic() - sent
        lines, err = finish(child)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    lines = [line.strip() for line in answer if line] + lines
    print(f"answered {answered:.3f} s after SIGINT: {lines[:1]}")
    return lines, err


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

"""A failed native allocation raises MemoryError and leaves the module usable."""

import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(
    bool(os.environ.get("VONA_SANITIZER_RUN")), reason="address-space limits do not mix with ASan"
)

CHILD = textwrap.dedent(
    """
    import resource
    from vona_tokenizer import _accel

    text = "ab " * 40_000_000          # 120 MB, copied by the call
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    with open("/proc/self/statm") as f:
        in_use = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (in_use + 60_000_000, hard))
    try:
        _accel.iter_token_strings(text)
    except MemoryError:
        print("MemoryError")
    else:
        print("no error")
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print(_accel.iter_token_strings("still works"))
    """
)


def test_allocation_failure_is_memory_error(tmp_path):
    # cwd is a temporary folder so that the installed package is the one imported.
    out = subprocess.run(
        [sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=120, cwd=tmp_path
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["MemoryError", "['still', 'works']"]


LONG_PIECE = textwrap.dedent(
    """
    import resource, sys
    from vona_tokenizer import _accel

    tokenizer, mapping, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    enc = _accel.BPEEncoder(tokenizer, mapping)
    [four] = enc.encode("aaaa")
    text = "a" * n                     # one pre-token
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    with open("/proc/self/statm") as f:
        in_use = int(f.read().split()[0]) * resource.getpagesize()
    # 16 bytes per byte of the piece for the merge, and the result's own
    # room: 4 bytes an id natively, 8 in the list.
    resource.setrlimit(resource.RLIMIT_AS, (in_use + 16 * n + 12 * (n // 4), hard))
    ids = enc.encode(text)
    print(len(ids) == n // 4 and ids.count(four) == len(ids))
    """
)


def test_one_long_piece_merges_in_16_bytes_a_byte(tmp_path):
    # A 64 MiB word: a run of "a" merges into "aaaa" tokens, n / 4 of them.
    gpt2 = os.path.join(os.path.dirname(__file__), "data", "gpt2")
    args = [os.path.join(gpt2, "tokenizer.json"), os.path.join(gpt2, "vona_mapping.json"), str(64 << 20)]
    out = subprocess.run([sys.executable, "-c", LONG_PIECE, *args], capture_output=True, text=True, timeout=600,
                         cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True"]

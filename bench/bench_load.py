"""Loading the GPT-2 tokenizer: time and resident memory of a BPEEncoder against
`tokenizers.Tokenizer.from_file` and a `tiktoken.Encoding` built from the same ranks;
then the load time per MB of tokenizer file, for GPT-2 and for files of a few very
long tokens (or one very long added token) of growing length, so that any growth
faster than the file shows.

    PYTHONPATH=<staged build> python bench/bench_load.py [--repeat 7] [--long-mb 0.25 1 4 16]

Time: median wall time of one load in this process (the files are in the page
cache after the warm-up). tiktoken is shown twice: the Encoding constructor
alone on ranks prepared beforehand, and the whole way from tokenizer.json
(JSON parse, byte-level decoding of every token, constructor).

Memory: each variant runs in a fresh interpreter that imports its module,
prepares its inputs, then reads VmRSS before and after the load (after a
gc.collect()). The increase is what the loaded object keeps resident.

Per MB: the files of long tokens hold the 256 byte-level characters and three
random tokens (letters a to d) of the given length each, or the characters
and one added token of that length; each is loaded in this process (median
time per MB of file) and once in a fresh process for the peak resident memory
of the load (VmHWM) per byte of the long tokens.
"""

import argparse
import json
import os
import random
import tempfile
import subprocess
import sys
from pathlib import Path

import common  # noqa: F401  (sets up sys.path)
from common import median_time
from peers import byte_level_alphabet

HERE = Path(__file__).resolve().parent
GPT2 = HERE.parent / "tests" / "data" / "gpt2"
TOKENIZER = str(GPT2 / "tokenizer.json")
MAPPING = str(GPT2 / "vona_mapping.json")
GPT2_PATTERN = r"""'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""


def gpt2_ranks(path=TOKENIZER):
    """tiktoken's inputs from tokenizer.json: token bytes -> id, and the special tokens."""
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    to_byte = {c: b for b, c in byte_level_alphabet().items()}
    ranks = {bytes(to_byte[c] for c in token): i for token, i in doc["model"]["vocab"].items()}
    special = {t["content"]: t["id"] for t in doc["added_tokens"]}
    return ranks, special


def load_ours():
    from vona_tokenizer._accel import BPEEncoder

    return BPEEncoder(TOKENIZER, MAPPING)


def load_tokenizers():
    import tokenizers

    return tokenizers.Tokenizer.from_file(TOKENIZER)


def tiktoken_encoding(ranks, special):
    import tiktoken

    return tiktoken.Encoding(name="gpt2-bench", pat_str=GPT2_PATTERN, mergeable_ranks=ranks, special_tokens=special)


def load_tiktoken_from_file():
    return tiktoken_encoding(*gpt2_ranks())


# Child program for one memory measurement: prepare, measure, load, measure.
CHILD = r"""
import gc, sys
sys.path.insert(0, {here!r})
import bench_load as b

def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024

which = {which!r}
if which == "ours":
    import vona_tokenizer._accel
    load = b.load_ours
elif which == "tokenizers":
    import tokenizers
    load = b.load_tokenizers
else:
    import tiktoken
    ranks, special = b.gpt2_ranks()
    load = lambda: b.tiktoken_encoding(ranks, special)
gc.collect()
before = rss()
obj = load()
gc.collect()
print(rss() - before)
"""


def rss_increase(which):
    code = CHILD.format(here=str(HERE), which=which)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ),
                         cwd="/")  # keep a source checkout in the cwd from shadowing the package
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return int(out.stdout.strip().splitlines()[-1])


def write_long_file(path, mb, added):
    """The byte-level characters and three random tokens of mb MB each
    (added=False), or one added token of mb MB (added=True)."""
    alphabet = byte_level_alphabet()
    vocab = {alphabet[b]: b for b in range(256)}
    rng = random.Random(int(mb * 1000))
    n = int(mb * 1e6)
    to_abcd = bytes(b"abcd"[i % 4] for i in range(256))

    def text():
        return rng.randbytes(n).translate(to_abcd).decode()

    if added:
        added_tokens = [{"id": 256, "content": text(), "special": True}]
    else:
        added_tokens = []
        for k in range(3):
            vocab[text()] = 256 + k
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"added_tokens": added_tokens, "model": {"type": "BPE", "vocab": vocab, "merges": []}}, f)


PEAK_CHILD = r"""
import sys
from vona_tokenizer._accel import BPEEncoder

def hwm():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024

before = hwm()
enc = BPEEncoder(sys.argv[1], sys.argv[2])
print(hwm() - before)
"""


def load_peak(tokenizer, mapping):
    out = subprocess.run([sys.executable, "-c", PEAK_CHILD, tokenizer, mapping], capture_output=True, text=True,
                         env=dict(os.environ), cwd="/")
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return int(out.stdout.strip().splitlines()[-1])


def per_mb(sizes, repeat):
    from vona_tokenizer._accel import BPEEncoder

    size = os.path.getsize(TOKENIZER)
    t = median_time(lambda: BPEEncoder(TOKENIZER, MAPPING), repeat)
    print("\n== load time per MB of tokenizer file (median of %d)" % repeat)
    print(f"  {'GPT-2 (%.2f MB)' % (size / 1e6):<44} {t * 1e3 / (size / 1e6):8.1f} ms/MB")
    with tempfile.TemporaryDirectory() as tmp:
        mapping = os.path.join(tmp, "mapping.json")
        with open(mapping, "w") as f:
            f.write('{"word_to_codepoint": {}}')
        for added in (False, True):
            for mb in sizes:
                path = os.path.join(tmp, "long.json")
                write_long_file(path, mb, added)
                file_mb = os.path.getsize(path) / 1e6
                t = median_time(lambda: BPEEncoder(path, mapping), max(1, min(repeat, 3)))
                peak = load_peak(path, mapping)
                kind = "one added token" if added else "three tokens"
                print(f"  {'%s of %g MB (file %.1f MB)' % (kind, mb, file_mb):<44} {t * 1e3 / file_mb:8.1f} ms/MB"
                      f"   load {t * 1e3:8.1f} ms   peak {peak / (mb * 1e6 * (1 if added else 3)):6.1f} B/byte",
                      flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--memory-runs", type=int, default=3, help="fresh processes per variant (median)")
    ap.add_argument("--long-mb", type=float, nargs="*", default=[0.25, 1, 4, 16],
                    help="lengths of the long tokens, in MB (a quadratic load takes hours at 16)")
    args = ap.parse_args()

    size = os.path.getsize(TOKENIZER)
    print(f"tokenizer.json: {size / 1e6:.2f} MB")
    ranks, special = gpt2_ranks()

    t_ours = median_time(load_ours, args.repeat)
    t_tok = median_time(load_tokenizers, args.repeat)
    t_tik = median_time(lambda: tiktoken_encoding(ranks, special), args.repeat)
    t_tik_file = median_time(load_tiktoken_from_file, args.repeat)
    print("\n== load time (median of %d)" % args.repeat)
    print(f"  {'BPEEncoder':<52} {t_ours * 1e3:8.1f} ms")
    for name, t in (
        ("tokenizers.Tokenizer.from_file", t_tok),
        ("tiktoken.Encoding (ranks prepared)", t_tik),
        ("tiktoken from tokenizer.json (parse+ranks+Encoding)", t_tik_file),
    ):
        print(f"  {name:<52} {t * 1e3:8.1f} ms   {t / t_ours:5.2f}x ours")

    print("\n== resident memory kept by the loaded object (median of %d fresh processes)" % args.memory_runs)
    mem = {}
    for which, name in (("ours", "BPEEncoder"), ("tokenizers", "tokenizers.Tokenizer"), ("tiktoken", "tiktoken.Encoding")):
        runs = sorted(rss_increase(which) for _ in range(args.memory_runs))
        mem[which] = runs[len(runs) // 2]
        line = f"  {name:<52} {mem[which] / 2**20:8.1f} MiB"
        if which != "ours" and mem["ours"] > 0:
            line += f"   {mem[which] / mem['ours']:5.2f}x ours"
        print(line, flush=True)

    per_mb(args.long_mb, args.repeat)


if __name__ == "__main__":
    main()

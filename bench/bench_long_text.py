"""One long text encoded with every processor: ours (cut into parts where the
pre-tokenization restarts, the parts on the worker pool) against fastokens
(which also spreads one text over the cores) and against ours on one thread.

    PYTHONPATH=<staged build> python bench/bench_long_text.py [--rounds 7] [--mb 4] [--json OUT]

Every round encodes fresh 4 MB texts with freshly loaded encoders, so that no
cache of merged pieces is warm from an earlier round: a window of the
standard-library sources not used by another round (while the sources
last), and the multilingual
prose (Django's translations, each line once) in a new line order, repeated
to the size. Ours on one thread: the calling thread pinned to one processor
(a pinned caller keeps its text to itself). Times are medians over rounds in
which every contender runs in turn; ratios are the other's time over ours
with both cores (above 1: we are faster).

With --vocab NAME (repeatable; default: those of cl100k_base, o200k_base and
llama3.2 that bench/compat.py gather left in ~/.cache/vona_compat), the same
on that vocabulary's tokenizer.json, against fastokens where it loads the
file and tiktoken on the same ranks (one thread; see compat.TiktokenRef:
for Llama 3 it ranks by id, which merges a few words further than the
file's merges do, so its ids differ on some text). Loading those takes
seconds, so they run --vocab-rounds rounds.
"""

import argparse
import json
import os
import random
import statistics
import sys
import time
from pathlib import Path

import common  # noqa: F401  (sets up sys.path)
import compat
import corpus
import peers

CACHE = Path.home() / ".cache" / "vona_compat"
VOCABS = ["cl100k_base", "o200k_base", "llama3.2"]


def windows(text, size, count):
    """count texts of about size bytes, cut at line ends, none overlapping."""
    out, start = [], 0
    for _ in range(count):
        end = text.find("\n", start + size)
        end = len(text) if end < 0 else end + 1
        out.append(text[start:end])
        start = end
    return out


def shuffled_to(lines, size, seed):
    rng = random.Random(seed)
    lines = lines[:]
    rng.shuffle(lines)
    text = "\n".join(lines)
    text = ((text + "\n") * (size // len(text.encode()) + 1)).encode()[:size]
    return text.decode("utf-8", "ignore")


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def vocab_contenders(name):
    """Makers of fresh encoders for a cached vocabulary: ours, fastokens
    (None when it does not load the file) and tiktoken (None without ranks)."""
    path = CACHE / name / "tokenizer.json"

    def ours():
        from vona_tokenizer._accel import BPEEncoder

        return BPEEncoder(str(path), str(compat.NO_MAPPING)).encode

    def fast():
        import fastokens

        t = fastokens.Tokenizer.from_file(str(path))
        return lambda text: t.encode(text).ids

    try:
        fast()
    except Exception as e:  # noqa: BLE001 (its refusals are plain ValueErrors)
        print(f"  {name}: fastokens does not load it ({e})")
        fast = None
    ref = compat.TiktokenRef.from_cache(path.parent, name) or compat.TiktokenRef.from_tokenizer_json(path, name)
    tiktoken = (lambda: ref.encode) if ref else None
    return ours, fast, tiktoken


def measure(label, texts, makers, cpus):
    """Median times over texts (one round each, fresh encoders) of each
    maker's encode; ours also pinned to one processor."""
    names = ["ours", "ours, one thread", *(k for k, m in makers.items() if m and k != "ours")]
    times = {k: [] for k in names}
    for r, text in enumerate(texts):
        enc = {k: (makers["ours"] if k == "ours, one thread" else makers[k])() for k in names}
        runs = [(k, (lambda k=k: pinned(cpus, lambda: enc[k](text))) if k == "ours, one thread"
                 else (lambda k=k: enc[k](text))) for k in names]
        for k, fn in runs[r % len(runs):] + runs[: r % len(runs)]:  # each goes first in turn
            times[k].append(timed(fn))
        if r == 0:
            a = enc["ours"](text)
            same = {k: enc[k](text) == a for k in names[2:]}
            print(f"  {label}: {len(text.encode()) / 1e6:.1f} MB, {len(a)} ids, same ids as: "
                  + (", ".join(f"{k} {'yes' if v else 'NO'}" for k, v in same.items()) or "-"))
    med = {k: statistics.median(v) for k, v in times.items()}
    mb = len(texts[0].encode()) / 1e6
    print(f"== encode, fresh {mb:.1f} MB {label} text, {len(texts)} rounds (median)")
    for k, v in med.items():
        print(f"  {k:<18} {v * 1000:8.1f} ms  {mb / v:7.1f} MB/s  ratio {v / med['ours']:.2f}")
    return med


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--vocab-rounds", type=int, default=3)
    ap.add_argument("--mb", type=float, default=4.0)
    ap.add_argument("--vocab", action="append", help="a vocabulary of ~/.cache/vona_compat (repeatable)")
    ap.add_argument("--no-gpt2", action="store_true", help="only the --vocab vocabularies")
    ap.add_argument("--json", help="write the measurements here")
    args = ap.parse_args(argv)
    size = int(args.mb * 1e6)
    cpus = os.sched_getaffinity(0)
    print(f"cpus available: {len(cpus)}; python {sys.version.split()[0]}; load {os.getloadavg()[0]:.1f}")

    # As many windows of the sources as they hold, then again from the start
    # (fresh encoders all the same).
    rounds = max(args.rounds, args.vocab_rounds)
    source = corpus.source_text(args.mb * rounds)
    src_texts = [w for w in windows(source, size, rounds) if len(w) > size // 2]
    src_texts = [src_texts[i % len(src_texts)] for i in range(rounds)]
    multi_lines = corpus.multilingual_text().split("\n")
    multi_texts = [shuffled_to(multi_lines, size, seed) for seed in range(rounds)]
    kinds = (("source", src_texts), ("multilingual", multi_texts))

    results = {}
    if not args.no_gpt2:
        gpt2 = {"ours": lambda: peers.Ours().encode, "fastokens": lambda: peers.Fastokens().encode}
        for label, texts in kinds:
            results[label] = measure(label, texts[: args.rounds], gpt2, cpus)
    for name in args.vocab or [v for v in VOCABS if (CACHE / v / "tokenizer.json").exists()]:
        ours, fast, tiktoken = vocab_contenders(name)
        makers = {"ours": ours, "fastokens": fast, "tiktoken": tiktoken}
        for label, texts in kinds:
            results[f"{name} {label}"] = measure(f"{name} {label}", texts[: args.vocab_rounds], makers, cpus)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


def pinned(cpus, fn):
    os.sched_setaffinity(0, {min(cpus)})
    try:
        return fn()
    finally:
        os.sched_setaffinity(0, cpus)


if __name__ == "__main__":
    main()

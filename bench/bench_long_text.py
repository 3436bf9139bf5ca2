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
"""

import argparse
import json
import os
import random
import statistics
import sys
import time

import common  # noqa: F401  (sets up sys.path)
import corpus
import peers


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


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--mb", type=float, default=4.0)
    ap.add_argument("--json", help="write the measurements here")
    args = ap.parse_args(argv)
    size = int(args.mb * 1e6)
    cpus = os.sched_getaffinity(0)
    print(f"cpus available: {len(cpus)}; python {sys.version.split()[0]}; load {os.getloadavg()[0]:.1f}")

    # As many windows of the sources as they hold, then again from the start
    # (fresh encoders all the same).
    source = corpus.source_text(args.mb * args.rounds)
    src_texts = [w for w in windows(source, size, args.rounds) if len(w) > size // 2]
    src_texts = [src_texts[i % len(src_texts)] for i in range(args.rounds)]
    multi_lines = corpus.multilingual_text().split("\n")
    multi_texts = [shuffled_to(multi_lines, size, seed) for seed in range(args.rounds)]

    results = {}
    for label, texts in (("source", src_texts), ("multilingual", multi_texts)):
        times = {"ours": [], "ours, one thread": [], "fastokens": []}
        checked = False
        for r, text in enumerate(texts):
            ours, ours_one, fast = peers.Ours(), peers.Ours(), peers.Fastokens()
            runs = [
                ("ours", lambda: ours.encode(text)),
                ("fastokens", lambda: fast.encode(text)),
                ("ours, one thread", lambda: pinned(cpus, lambda: ours_one.encode(text))),
            ]
            for name, fn in runs[r % 3:] + runs[: r % 3]:  # each goes first in turn
                times[name].append(timed(fn))
            if not checked:
                a, b = ours.encode(text), fast.encode(text)
                print(f"  {label}: {len(text.encode()) / 1e6:.1f} MB, {len(a)} ids, "
                      f"{'same ids as fastokens' if a == b else 'IDS DIFFER from fastokens'}")
                checked = True
        med = {k: statistics.median(v) for k, v in times.items()}
        results[label] = med
        mb = len(texts[0].encode()) / 1e6
        print(f"== encode, fresh {mb:.1f} MB {label} text, {args.rounds} rounds (median)")
        for k, v in med.items():
            print(f"  {k:<18} {v * 1000:8.1f} ms  {mb / v:7.1f} MB/s  ratio {v / med['ours']:.2f}")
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

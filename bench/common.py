"""Timing helpers shared by the benchmarks: medians of repeats, throughput
and ratios to the anchors (these machines are noisy; compare ratios)."""

import gc
import statistics
import sys
import time
from pathlib import Path

# Make `import vona_tokenizer` and `import corpus` work when a benchmark is
# run as a script from anywhere.
sys.path.insert(0, str(Path(__file__).resolve().parent))


def median_time(fn, repeat=5, warmup=1):
    """Median wall time of fn() in seconds over `repeat` runs, after `warmup` runs."""
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def interleaved_median_times(fns, repeat=7, warmup=1):
    """Median wall time of each fn, the fns run in turn in every round, so
    that a slow spell of the machine falls on all of them alike: for ratios
    between two variants of our own code."""
    for fn in fns:
        for _ in range(warmup):
            fn()
    times = [[] for _ in fns]
    for _ in range(repeat):
        for k, fn in enumerate(fns):
            gc.collect()
            t0 = time.perf_counter()
            fn()
            times[k].append(time.perf_counter() - t0)
    return [statistics.median(t) for t in times]


def blocked_median_times(fns, rounds=3, block=4):
    """Median wall time of each fn, run in blocks: every round runs each fn
    block + 1 times in a row (the first run only warms its caches up), then
    the next fn. The fns take turns, so a slow spell of the machine falls on
    all of them alike, and each is timed warm, as it runs when called again
    and again: for ratios against another library."""
    times = [[] for _ in fns]
    for _ in range(rounds):
        for k, fn in enumerate(fns):
            fn()
            for _ in range(block):
                gc.collect()
                t0 = time.perf_counter()
                fn()
                times[k].append(time.perf_counter() - t0)
    return [statistics.median(t) for t in times]


class Table:
    """Prints one row per measured variant: time and throughput, and for an
    anchor the ratio of its time to that of one of our rows."""

    def __init__(self, title, nbytes):
        self.title, self.nbytes, self.rows = title, nbytes, []
        print(f"\n== {title} ({nbytes / 1e6:.1f} MB)")

    def add(self, name, seconds, anchor_for=None):
        """Adds a row; anchor_for is the index of our row this anchor is compared with."""
        self.rows.append((name, seconds))
        line = f"  {name:<46} {seconds * 1e3:9.1f} ms {self.nbytes / seconds / 1e6:9.1f} MB/s"
        if anchor_for is not None:
            line += f"   ratio {self.ratio(len(self.rows) - 1, anchor_for):6.1f}x"
        print(line, flush=True)
        return len(self.rows) - 1

    def ratio(self, anchor, ours):
        """How many times longer the anchor row took than our row."""
        return self.rows[anchor][1] / self.rows[ours][1]

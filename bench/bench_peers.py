"""Encode and decode against the fastest BPE encoders on PyPI, on every shape of
input users meet, and each of our batch calls against a loop of its single call.

    PYTHONPATH=<staged build> python bench/bench_peers.py [--quick] [--json OUT] [--chart OUT.svg]

Peers (bench/peers.py), each loading tests/data/gpt2/tokenizer.json:
tiktoken, tokenizers, splintr-rs, tokie, kitoken, fastokens. Every peer's
ids are compared with ours on every input first (flat calls too); a peer
that differs is named, and its rows are marked.

Input shapes:
- one 4 MB text of Python source (the standard library), and one text of
  real multilingual prose (Django's translations, about 2.4 MB, some 100
  languages), each encoded on one thread: this process is pinned to one
  processor for them, so a library that would spread one text over threads
  does not;
- the token ids of the 4 MB text, decoded as one long list;
- about 1,000 documents of 4 kB (source and prose, mixed), as a batch;
- 100,000 short lines (source lines, about 42 characters), as a batch;
- batches of 1, 2 and 8 short lines, per call;
- a five-character text, per call;
- flat: the documents and the lines through the calls that give all ids in
  one buffer (ours encode_batch_flat, fastokens' encode_batch_flat), and the
  ids of the 4 MB text decoded from a numpy uint32 array.

Times are medians over rounds in which every contender runs in turn, so a
slow spell of this shared machine falls on all of them alike. Ratios are the
peer's time over ours (above 1: we are faster).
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
import corpus
import peers

HERE = Path(__file__).resolve().parent


def rotated_medians(fns, budget=2.5, min_runs=3, max_runs=25):
    """Median wall time of each fn. One run of each first gives its cost;
    then rounds run every fn in turn until each has min_runs runs and its
    share of `budget` seconds is spent (at most max_runs)."""
    first = []
    for fn in fns:
        t0 = time.perf_counter()
        fn()
        first.append(time.perf_counter() - t0)
    runs = [max(min_runs, min(max_runs, int(budget / max(t, 1e-9)))) for t in first]
    times = [[] for _ in fns]
    for r in range(max(runs)):
        for k, fn in enumerate(fns):
            if r >= runs[k]:
                continue
            t0 = time.perf_counter()
            fn()
            times[k].append(time.perf_counter() - t0)
    return [statistics.median(t) for t in times]


def per_call(fn, args_list, calls):
    """A function that makes `calls` calls of fn, cycling through args_list."""
    cycle = [args_list[i % len(args_list)] for i in range(calls)]

    def run():
        for a in cycle:
            fn(a)

    return run


class Report:
    def __init__(self):
        self.sections = []

    def section(self, title, unit, rows):
        """rows: list of (label, {contender: seconds}). Prints them with the
        ratio of each contender's time to ours."""
        self.sections.append({"title": title, "unit": unit, "rows": [{"label": l, "times": t} for l, t in rows]})
        print(f"\n== {title}", flush=True)
        for label, times in rows:
            ours = times.get(peers.Ours.name)
            cells = []
            for name, t in times.items():
                shown = f"{t * 1e9:8.0f} ns" if unit == "call" else f"{t * 1e3:8.1f} ms"
                ratio = f" ({t / ours:5.2f}x)" if ours and name != peers.Ours.name else ""
                cells.append(f"{name} {shown}{ratio}")
            print(f"  {label:<34} " + "  ".join(cells), flush=True)


def check_ids(ps, ours, inputs):
    """Compares every peer's ids and decoded texts with ours on each input;
    returns {peer name: [descriptions of differences]}."""
    differs = {}
    for p in ps:
        if p is ours:
            continue
        notes = []
        for label, kind, data in inputs:
            if kind == "text":
                mine, theirs = ours.encode(data), list(p.encode(data))
                if mine != theirs:
                    i = next((k for k, (a, b) in enumerate(zip(mine, theirs)) if a != b), min(len(mine), len(theirs)))
                    notes.append(f"{label}: ids differ from position {i} of {len(mine)}")
                back = p.decode(mine)
                want = data.encode() if getattr(p, "bytes_out", False) else data
                if back != want:
                    notes.append(f"{label}: decode gives another text")
            else:
                mine, theirs = ours.encode_batch(data), [list(x) for x in p.encode_batch(data)]
                bad = sum(a != b for a, b in zip(mine, theirs)) + abs(len(mine) - len(theirs))
                if bad:
                    notes.append(f"{label}: ids differ on {bad} of {len(data)} texts")
                if hasattr(p, "encode_batch_flat"):
                    ids, offsets = p.encode_batch_flat(data)
                    flat = [ids[offsets[i] : offsets[i + 1]].tolist() for i in range(len(offsets) - 1)]
                    if flat != mine:
                        notes.append(f"{label}: flat ids differ")
        differs[p.name] = notes
        print(f"  {p.name:<12} " + ("; ".join(notes) if notes else "ids and decoded texts identical to ours"))
    return differs


def pinned_to_one_cpu():
    """Context: this process runs on one processor meanwhile."""

    class Pin:
        def __enter__(self):
            self.saved = os.sched_getaffinity(0)
            os.sched_setaffinity(0, {min(self.saved)})

        def __exit__(self, *exc):
            os.sched_setaffinity(0, self.saved)

    return Pin()


def frequent_parts(text, n):
    """The n identifier parts with the largest boost in text (as the vocabulary
    builder would choose them for a word mapping)."""
    from vona_tokenizer import _accel

    _, boosts = _accel.count_in_text(text, 1.0, 64)
    return sorted(boosts, key=lambda p: (-boosts[p], p))[:n]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="smaller inputs and time budgets, for a quick look")
    ap.add_argument("--json", help="write the measurements here")
    ap.add_argument("--chart", help="write a chart of the measurements here (.svg or .png; needs matplotlib)")
    ap.add_argument("--only", default="", help="comma-separated sections: single,docs,lines,flat,percall,batches")
    args = ap.parse_args(argv)
    only = set(filter(None, args.only.split(",")))
    want = lambda s: not only or s in only  # noqa: E731
    scale = 0.25 if args.quick else 1.0
    budget = 0.8 if args.quick else 2.5

    print(f"cpus available: {len(os.sched_getaffinity(0))}; python {sys.version.split()[0]}")
    ps = peers.load_all()
    ours = ps[0]
    source = corpus.source_text(4.0 * scale)
    multi = corpus.multilingual_text()
    if args.quick:
        multi = multi[: len(multi) // 4]
    # Documents of about 4 kB: three parts source, one part prose, shuffled
    # the same way every time.
    docs = corpus.documents(corpus.source_text(3.0 * scale)) + corpus.documents(multi[: int(1e6 * scale)])
    random.Random(0).shuffle(docs)
    lines = corpus.source_lines(int(100_000 * scale))
    small = "hello"
    print(f"inputs: source {len(source.encode()) / 1e6:.1f} MB, multilingual {len(multi.encode()) / 1e6:.1f} MB, "
          f"{len(docs)} documents, {len(lines)} lines of {sum(map(len, lines)) / len(lines):.0f} characters")
    print("ids checked against ours:")
    differs = check_ids(ps, ours, [("source", "text", source), ("multilingual", "text", multi),
                                   ("documents", "batch", docs), ("lines", "batch", lines)])
    report = Report()
    names = lambda: [p.name for p in ps]  # noqa: E731

    if want("single"):
        src_ids, multi_ids = ours.encode(source), ours.encode(multi)
        rows = []
        with pinned_to_one_cpu():
            for label, text in (("encode, 4 MB source", source), ("encode, multilingual text", multi)):
                t = rotated_medians([lambda p=p: p.encode(text) for p in ps], budget)
                rows.append((label, dict(zip(names(), t))))
        for label, ids in (("decode, ids of 4 MB source", src_ids), ("decode, ids of multilingual", multi_ids)):
            t = rotated_medians([lambda p=p: p.decode(ids) for p in ps], budget)
            rows.append((label, dict(zip(names(), t))))
        report.section("one text (encode on one processor)", "s", rows)

    if want("docs") or want("lines"):
        rows = []
        for key, label, texts in (("docs", f"{len(docs)} documents", docs), ("lines", f"{len(lines)} lines", lines)):
            if not want(key):
                continue
            lists = ours.encode_batch(texts)
            t = rotated_medians([lambda p=p: p.encode_batch(texts) for p in ps], budget)
            rows.append((f"encode_batch, {label}", dict(zip(names(), t))))
            t = rotated_medians([lambda p=p: p.decode_batch(lists) for p in ps], budget)
            rows.append((f"decode_batch, {label}", dict(zip(names(), t))))
        report.section("batches", "s", rows)

    if want("flat"):
        flat = [p for p in ps if hasattr(p, "encode_batch_flat")]
        rows = []
        for label, texts in ((f"{len(docs)} documents", docs), (f"{len(lines)} lines", lines)):
            t = rotated_medians([lambda p=p: p.encode_batch_flat(texts) for p in flat], budget)
            rows.append((f"encode_batch_flat, {label}", {p.name: x for p, x in zip(flat, t)}))
            # Ours against itself: the lists of encode_batch.
            t = rotated_medians([lambda: ours.encode_batch(texts), lambda: ours.encode_batch_flat(texts)], budget)
            rows.append((f"ours: flat against encode_batch, {label}", {peers.Ours.name: t[1], "encode_batch": t[0]}))
        try:
            import numpy as np

            src_ids = ours.encode(source)
            arr = np.array(src_ids, dtype=np.uint32)
            t = rotated_medians([lambda p=p: p.decode(arr) for p in flat], budget)
            rows.append(("decode, numpy uint32 ids of 4 MB source", {p.name: x for p, x in zip(flat, t)}))
            t = rotated_medians([lambda: ours.decode(src_ids), lambda: ours.decode(arr)], budget)
            rows.append(("ours: decode of the array against the list", {peers.Ours.name: t[1], "list": t[0]}))
        except ImportError:
            print("  (numpy not installed: no array decode rows)")
        report.section("flat buffers", "s", rows)

    if want("percall"):
        calls = 20_000 if args.quick else 100_000
        rows = []
        t = rotated_medians([per_call(p.encode, [small], calls) for p in ps], budget)
        rows.append(("encode, five characters", {n: x / calls for n, x in zip(names(), t)}))
        small_ids = ours.encode(small)
        t = rotated_medians([per_call(p.decode, [small_ids], calls) for p in ps], budget)
        rows.append(("decode, ids of five characters", {n: x / calls for n, x in zip(names(), t)}))
        for k in (1, 2, 8):
            items = [lines[i : i + k] for i in range(0, 800, k)]
            n = calls // (k * 2)
            t = rotated_medians([per_call(p.encode_batch, items, n) for p in ps], budget)
            rows.append((f"encode_batch of {k} lines", {m: x / n for m, x in zip(names(), t)}))
        report.section("per call", "call", rows)

    if want("batches"):
        batch_vs_loop(report, ours, docs, lines, budget, quick=args.quick)

    if args.json:
        Path(args.json).write_text(json.dumps({"differs": differs, "sections": report.sections}, indent=1))
        print(f"\nwrote {args.json}")
    if args.chart:
        import chart

        chart.draw(report.sections, args.chart)
        print(f"wrote {args.chart}")


def batch_calls():
    """The names of our batch calls: every *_batch of the native module and of
    BPEEncoder, and encode_batch_flat."""
    from vona_tokenizer import _accel

    names = {n for n in dir(_accel) if n.endswith("_batch")}
    names |= {n for n in dir(_accel.BPEEncoder) if n.endswith("_batch") and not n.startswith("_")}
    return names | {"encode_batch_flat"}


def batch_vs_loop(report, ours, docs, lines, budget, quick):
    """Each of our batch calls against a loop of its single call, on documents,
    on short lines and on batches of 1, 2 and 8 lines."""
    from vona_tokenizer import _accel, encode_batch_flat, encode_flat

    enc = ours.enc
    text = "\n".join(docs)
    words = frequent_parts(text, 300)
    # From U+E100 on, clear of any private-use character of the texts.
    w2p = {w: chr(0xE100 + i) for i, w in enumerate(words)}
    pm = _accel.PreparedMapping(w2p, {c: w for w, c in w2p.items()})

    def calls(texts):
        """(name, batch call, loop) for each batch call, on inputs made from texts."""
        lists = enc.encode_batch(texts)
        pre = _accel.pretokenize_batch(texts, pm)
        pretok, reverse = _accel.pretokenize_to_string, _accel.reverse_pua_substitute
        return [
            ("encode_batch", lambda: enc.encode_batch(texts), lambda: [enc.encode(t) for t in texts]),
            ("decode_batch", lambda: enc.decode_batch(lists), lambda: [enc.decode(i) for i in lists]),
            ("pretokenize_batch", lambda: _accel.pretokenize_batch(texts, pm), lambda: [pretok(t, pm) for t in texts]),
            ("reverse_pua_batch", lambda: _accel.reverse_pua_batch(pre, pm), lambda: [reverse(p, pm) for p in pre]),
            ("encode_batch_flat", lambda: encode_batch_flat(enc, texts), lambda: [encode_flat(enc, t) for t in texts]),
        ]

    names = [c[0] for c in calls(lines[:1])]
    missing = sorted(batch_calls() - set(names))
    if missing:
        print(f"  (batch calls without a loop to measure against here: {', '.join(missing)})")
    rows = []
    for label, texts in ((f"{len(docs)} documents", docs), (f"{len(lines)} lines", lines)):
        for name, batch, loop in calls(texts):
            tb, tl = rotated_medians([batch, loop], budget, min_runs=5)
            rows.append((f"{name}, {label}", {"batch": tb, "loop": tl}))
    reps = 2_000 if quick else 10_000
    for k in (1, 2, 8):
        groups = [lines[i : i + k] for i in range(0, 64 * k, k)]
        sets = [calls(g) for g in groups]
        for j, name in enumerate(names):
            batches = [s[j][1] for s in sets]
            loops = [s[j][2] for s in sets]
            n = reps // k

            def run_all(fns, n=n):
                def run():
                    for r in range(n):
                        fns[r % len(fns)]()

                return run

            tb, tl = rotated_medians([run_all(batches), run_all(loops)], budget, min_runs=5)
            rows.append((f"{name}, batches of {k}", {"batch": tb / n, "loop": tl / n}))
    print("\n== our batch calls against loops of the single calls (loop time / batch time)")
    for label, t in rows:
        print(f"  {label:<40} {t['loop'] / t['batch']:5.2f}x   (batch {t['batch'] * 1e3:9.3f} ms, "
              f"loop {t['loop'] * 1e3:9.3f} ms)", flush=True)
    report.sections.append({"title": "batch calls against their loops", "unit": "s",
                            "rows": [{"label": l, "times": t} for l, t in rows]})


if __name__ == "__main__":
    main()

"""The corpus jobs (vona_tokenizer.corpus) on shards: cores, a tiktoken
script doing the same job, count_frequencies, shard formats (JSON lines and
Parquet), memory and Dask.

    PYTHONPATH=build/<dir>/python python bench/bench_corpus.py [--copies 3] [--rounds 3] [--json OUT]
    PYTHONPATH=build/<dir>/python python bench/bench_corpus.py --formats-only   # steps 1 and 3 alone

The corpus: the running interpreter's standard-library sources (one document
per file) and Django's translations (documents of about 4 kB), `--copies`
times over, spread round-robin over 12 shards. Shards are written once under
/tmp/vona_bench_corpus and reused; nothing is written into the repo but the
JSON of the numbers (bench/corpus.json by default).

Measured, every variant in turn in each round so that a slow spell of the
machine falls on all of them alike, medians reported:
  1. peak memory of encode_corpus on one shard of 1x, 4x and 16x size (2, 8
     and 32 MB gz by default), in every format, each in a fresh process,
     above its RSS once the tokenizer is loaded (VmHWM reset at that point,
     and ru_maxrss);
  2. encode_corpus on all cores vs one core (a process pinned to one processor
     before the import, so that the native pool sizes itself to it), and vs a
     plain Python script (gzip, json per line, tiktoken's
     encode_ordinary_batch with its default threads, numpy writes) producing
     the same files, each job in its own process; the files must be equal;
  3. encode_corpus on the same 12 shards written as gzip, plain JSON lines,
     zstd (level 3, one frame), zstd in 1 MiB frames and Parquet (a string
     column, snappy, row groups of 1,000 documents, pages of about 1 MiB), per MB of text (the
     UTF-8 of the documents, the same in every format); the files must be
     equal; and on the Parquet shards, a Python script that reads the column
     with pyarrow and encodes it with tiktoken's encode_ordinary_batch;
  4. count_corpus vs count_frequencies on the same shards, boost weight 1.0;
  5. a Dask LocalCluster (2 worker processes, 1 thread each) vs the local run,
     on the 12 shards and on 48 tiny shards (the cost per task).
Both sides use the GPT-2 tokenizer.json of the tests (tiktoken gets the same
ranks and pattern, as in bench/peers.py).
"""

import argparse
import filecmp
import gzip
import inspect
import itertools
import json
import logging
import os
import platform
import resource
import shutil
import statistics
import subprocess
import sys
import time
from importlib.util import find_spec
from pathlib import Path

import numpy as np

import common  # also puts bench/ on sys.path
import corpus
import peers
from make_shards import stdlib_sources

HERE = Path(__file__).resolve().parent
WORK = Path("/tmp/vona_bench_corpus")
TOKENIZER, MAPPING = peers.TOKENIZER, peers.MAPPING
SHARDS = 12
BOOST, MAX_LEN = 1.0, 64
TINY_SHARDS = 48

TARGETS = {"cores": 1.8, "tiktoken": 5.0, "count": 1.1, "dask": 1.3,
           # per byte of text, against gzip; Parquet against the pyarrow + tiktoken script
           "plain": 1.0, "zstd": 1.0, "parquet": 0.9, "parquet_tiktoken": 5.0}
FORMATS = ("gzip", "plain", "zstd", "zstd-frames", "parquet")
PARQUET_ROW_GROUP = 1000
# Flat memory: the peak growth on the 16x shard at most this share above the
# 1x shard's, plus a few MiB of allocator slack.
MEMORY_FLAT_SHARE, MEMORY_FLAT_MIB = 0.25, 4.0


# ---- the corpus ---------------------------------------------------------------


def corpus_documents():
    """Standard-library files, then Django's translations cut into ~4 kB documents."""
    docs = list(stdlib_sources())
    try:
        docs += corpus.documents(corpus.multilingual_text(), 4000)
    except ImportError:
        print("  (django not installed: the corpus has no multilingual prose; pip install '.[bench]')")
    return docs


def _line(text):
    return json.dumps({"text": text}, ensure_ascii=False).encode("utf-8") + b"\n"


def _cached(folder, build):
    """Runs build(folder) unless an earlier complete run left its stamp there."""
    stamp = folder / "stamp.json"
    if stamp.exists():
        return json.loads(stamp.read_text())
    folder.mkdir(parents=True, exist_ok=True)
    info = build(folder)
    stamp.write_text(json.dumps(info))
    return info


def shard_set(docs, n, copies, name):
    """n shards holding `copies` rounds of docs, round-robin: (paths, info)."""

    def build(folder):
        paths = [folder / f"shard-{i:04d}.jsonl.gz" for i in range(n)]
        writers = [gzip.open(p, "wb", compresslevel=6) for p in paths]
        text = 0
        for i, doc in enumerate(itertools.chain.from_iterable(itertools.repeat(docs, copies))):
            line = _line(doc)
            writers[i % n].write(line)
            text += len(line)
        for w in writers:
            w.close()
        return {"paths": [str(p) for p in paths], "documents": len(docs) * copies, "text_bytes": text,
                "gz_bytes": sum(p.stat().st_size for p in paths)}

    info = _cached(WORK / name, build)
    return info["paths"], info


def write_parquet(src, dst):
    """The documents of a gzip JSON-lines shard as a Parquet text column,
    written a row group at a time."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    schema = pa.schema([("text", pa.string())])
    # Pages of about 1 MiB: pyarrow checks a page's size every write_batch_size
    # values (1,024 by default, 16 MB of these documents in one page).
    with gzip.open(src, "rt", encoding="utf-8") as f, pq.ParquetWriter(dst, schema, write_batch_size=64) as w:
        texts = []
        for line in itertools.chain(f, [None]):
            if line is not None:
                texts.append(json.loads(line)["text"])
            if len(texts) == PARQUET_ROW_GROUP or (line is None and texts):
                w.write_table(pa.table({"text": pa.array(texts, pa.string())}))
                texts = []


def format_set(gz_paths, fmt):
    """The gzip shards rewritten as fmt ("plain", "zstd", "zstd-frames",
    "parquet"), streamed: (paths, file bytes)."""
    import zstandard

    if fmt == "gzip":
        return list(gz_paths), sum(os.path.getsize(p) for p in gz_paths)
    suffix = {"plain": ".jsonl", "zstd": ".jsonl.zst", "zstd-frames": ".jsonl.zst", "parquet": ".parquet"}[fmt]

    def build(folder):
        paths = []
        for src in gz_paths:
            dst = folder / (Path(src).name[: -len(".jsonl.gz")] + suffix)
            if fmt == "parquet":
                write_parquet(src, dst)
                paths.append(str(dst))
                continue
            with gzip.open(src, "rb") as f, open(dst, "wb") as out:
                if fmt == "plain":
                    shutil.copyfileobj(f, out, 1 << 20)
                elif fmt == "zstd":
                    with zstandard.ZstdCompressor(level=3).stream_writer(out, closefd=False) as w:
                        shutil.copyfileobj(f, w, 1 << 20)
                else:
                    c = zstandard.ZstdCompressor(level=3)
                    while chunk := f.read(1 << 20):
                        out.write(c.compress(chunk))
            paths.append(str(dst))
        return {"paths": paths, "bytes": sum(os.path.getsize(p) for p in paths)}

    info = _cached(WORK / f"{Path(gz_paths[0]).parent.name}_{fmt}", build)
    return info["paths"], info["bytes"]


def document_text_bytes(gz_paths):
    """The UTF-8 bytes of the documents of these shards: the text, the same in every format."""
    def build(folder):
        total = 0
        for src in gz_paths:
            with gzip.open(src, "rt", encoding="utf-8") as f:
                total += sum(len(json.loads(line)["text"].encode("utf-8")) for line in f)
        return {"bytes": total}

    return _cached(WORK / f"{Path(gz_paths[0]).parent.name}_text", build)["bytes"]


def measure_formats(paths, info, rounds, res):
    text_mb = document_text_bytes(paths) / 1e6
    sets = {fmt: format_set(paths, fmt) for fmt in FORMATS}
    variants = [(fmt, dict(mode="ours", shards=sets[fmt][0])) for fmt in FORMATS]
    variants.append(("parquet_tiktoken", dict(mode="tiktoken_parquet", shards=sets["parquet"][0])))
    print(f"\n== encode_corpus by shard format, {len(paths)} shards, {text_mb:.1f} MB of document text,"
          f" one process per job, {rounds} rounds")
    times = {key: [] for key, _ in variants}
    # CPU seconds too: on a machine shared with other load, the wall time of
    # one job swings with what else runs; the work a format costs does less.
    cpu = {key: [] for key, _ in variants}
    for _ in range(rounds):
        for key, cfg in variants:
            m = run_child(**cfg, out=str(WORK / f"out_fmt_{key}"), warm_shards=cfg["shards"][:1],
                          warm_out=str(WORK / "out_warm"))
            times[key].append(m["seconds"])
            cpu[key].append(m["cpu_seconds"])
    rows = {}
    gzip_t, gzip_cpu = statistics.median(times["gzip"]), statistics.median(cpu["gzip"])
    for key, cfg in variants:
        t, c = statistics.median(times[key]), statistics.median(cpu[key])
        size = sets["parquet" if key == "parquet_tiktoken" else key][1]
        same = None if key == "gzip" else same_outputs(WORK / "out_fmt_gzip", WORK / f"out_fmt_{key}", cfg["shards"])
        rows[key] = {"seconds": t, "cpu_seconds": c, "file_mb": size / 1e6, "text_mb_s": text_mb / t,
                     "runs": times[key], "speed_vs_gzip": gzip_t / t, "cpu_vs_gzip": gzip_cpu / c,
                     "files_equal_to_gzip": same is None}
        label = "Parquet, pyarrow + tiktoken script" if key == "parquet_tiktoken" else key
        print(f"  {label:<36} {size / 1e6:7.1f} MB on disk {t:6.2f} s {text_mb / t:7.1f} MB/s of text"
              f" {gzip_t / t:5.2f}x gzip's speed  {c:6.2f} s CPU ({gzip_cpu / c:4.2f}x gzip's)"
              + ("" if key == "gzip" else f"   files {'equal to gzip' if same is None else same}"), flush=True)
    ratio = rows["parquet_tiktoken"]["seconds"] / rows["parquet"]["seconds"]
    print(f"  Parquet: script time / ours {ratio:.2f}x")
    res["formats"] = {"text_mb": text_mb, "rows": rows, "parquet_tiktoken_ratio": ratio}
    return res["formats"]


def sized_shard(docs, gz_target, name):
    """One shard of docs, cycled until about gz_target compressed bytes: (path, info)."""
    # The longest document first: what a job holds grows with its longest
    # line, so every size holds it and only the shard's length differs.
    longest = max(range(len(docs)), key=lambda i: len(docs[i]))
    docs = [docs[longest], *docs[:longest], *docs[longest + 1:]]

    def build(folder):
        path = folder / "shard.jsonl.gz"
        text = count = 0
        with open(path, "wb") as raw, gzip.GzipFile(fileobj=raw, mode="wb", compresslevel=6) as gz:
            for doc in itertools.cycle(docs):
                if raw.tell() >= gz_target:
                    break
                line = _line(doc)
                gz.write(line)
                text += len(line)
                count += 1
        return {"paths": [str(path)], "documents": count, "text_bytes": text, "gz_bytes": path.stat().st_size}

    info = _cached(WORK / name, build)
    return info["paths"][0], info


def tiny_shards(docs, n):
    """n shards of a few short lines each: the cost of a task, not of its work."""
    lines = [line for d in docs[:50] for line in d.splitlines() if line.strip()]

    def build(folder):
        paths = []
        for i in range(n):
            p = folder / f"tiny-{i:04d}.jsonl.gz"
            with gzip.open(p, "wb") as f:
                for k in range(4):
                    f.write(_line("\n".join(lines[(8 * i + 2 * k) % len(lines):][:2])))
            paths.append(str(p))
        return {"paths": paths, "gz_bytes": sum(os.path.getsize(p) for p in paths)}

    return _cached(WORK / f"tiny_{n}", build)["paths"]


# ---- the plain Python script with tiktoken ------------------------------------


def tiktoken_job(encode_batch, shards, out_dir):
    """What a user would write: per shard, the texts of the lines, one batch
    encode, then the ids as uint16 and the document offsets as .npy. Returns
    the number of tokens."""
    os.makedirs(out_dir, exist_ok=True)
    total = 0
    for shard in shards:
        texts = []
        with gzip.open(shard, "rt", encoding="utf-8") as f:
            for line in f:
                if line.strip():
                    value = json.loads(line)
                    if isinstance(value, dict) and isinstance(value.get("text"), str):
                        texts.append(value["text"])
        total += write_ids(encode_batch(texts), out_dir, shard)
    return total


def tiktoken_parquet_job(encode_batch, shards, out_dir):
    """The same with Parquet shards: the text column read with pyarrow, one
    batch encode per shard."""
    import pyarrow.parquet as pq

    os.makedirs(out_dir, exist_ok=True)
    total = 0
    for shard in shards:
        texts = [t for t in pq.read_table(shard, columns=["text"]).column("text").to_pylist() if t is not None]
        total += write_ids(encode_batch(texts), out_dir, shard)
    return total


def write_ids(ids, out_dir, shard):
    docs = np.zeros(len(ids) + 1, dtype=np.int64)
    np.cumsum([len(x) for x in ids], out=docs[1:])
    tokens = np.fromiter(itertools.chain.from_iterable(ids), dtype=np.uint16, count=int(docs[-1]))
    stem = os.path.join(out_dir, stem_of(shard))
    tokens.tofile(f"{stem}.uint16.bin")
    np.save(f"{stem}.docs.npy", docs)
    return len(tokens)


def stem_of(shard):
    name = os.path.basename(shard)
    for suffix in (".jsonl.gz", ".jsonl.zst", ".jsonl", ".parquet"):
        if name.endswith(suffix):
            return name[: -len(suffix)]
    return name


def same_outputs(dir_a, dir_b, shards):
    """None when both folders hold the same token and offset files for every
    shard, else where they first differ."""
    def path(d, name):  # encode_corpus's files are in the job folder its manifest names
        if os.path.exists(os.path.join(d, "manifest.json")):
            with open(os.path.join(d, "manifest.json")) as f:
                return os.path.join(d, json.load(f)["job"], name)
        return os.path.join(d, name)

    for shard in shards:
        stem = stem_of(shard)
        a, b = (np.load(path(d, f"{stem}.docs.npy")) for d in (dir_a, dir_b))
        if not np.array_equal(a, b):
            return f"{stem}: document offsets differ"
        ta, tb = (path(d, f"{stem}.uint16.bin") for d in (dir_a, dir_b))
        if not filecmp.cmp(ta, tb, shallow=False):
            ia, ib = np.fromfile(ta, np.uint16), np.fromfile(tb, np.uint16)
            at = int(np.argmax(ia[: min(len(ia), len(ib))] != ib[: min(len(ia), len(ib))]))
            return f"{stem}: ids differ from position {at} (document {int(np.searchsorted(a, at, 'right')) - 1})"
    return None


# ---- jobs in child processes --------------------------------------------------


def _status_kib(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise LookupError(field)


def child(cfg):
    """Runs one job in this fresh process and prints what it measured as JSON."""
    if cfg.get("one_core"):
        # Before vona_tokenizer is imported: its pool sizes itself from this mask.
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    if cfg["mode"] in ("tiktoken", "tiktoken_parquet"):
        encode_batch = peers.Tiktoken().encode_batch
        job = tiktoken_job if cfg["mode"] == "tiktoken" else tiktoken_parquet_job

        def run(shards, out):
            return job(encode_batch, shards, out)
    else:
        from vona_tokenizer.corpus import encode_corpus

        def run(shards, out):
            return encode_corpus(shards, out, TOKENIZER, MAPPING, progress=False).tokens

    run(cfg["warm_shards"], cfg["warm_out"])  # tokenizer loaded, threads started
    out = {"threads": len(os.sched_getaffinity(0))}
    if cfg["mode"] == "memory":
        out["rss_after_load"] = _status_kib("VmRSS")
        out["maxrss_after_load"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # VmHWM restarts from the current RSS: the peak of the job alone
    c0, t0 = os.times(), time.perf_counter()
    out["tokens"] = run(cfg["shards"], cfg["out"])
    out["seconds"] = time.perf_counter() - t0
    c1 = os.times()
    out["cpu_seconds"] = (c1.user - c0.user) + (c1.system - c0.system)
    if cfg["mode"] == "memory":
        out["hwm"] = _status_kib("VmHWM")
        out["maxrss"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps(out))


def run_child(**cfg):
    # Started from a shell in the background: a process started by this one
    # directly would begin with this one's peak RSS as its ru_maxrss (Linux
    # carries it across exec); the shell's own child does not.
    r = subprocess.run(["/bin/sh", "-c", '"$0" "$1" --child "$2" & wait $!', sys.executable, __file__, json.dumps(cfg)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"child {cfg['mode']} failed:\n{r.stderr}")
    return json.loads(r.stdout.splitlines()[-1])


# ---- the measurements ---------------------------------------------------------


def measure_memory(docs, base_mb, res):
    print("\n== peak memory of encode_corpus on one shard, fresh process each")
    print(f"  {'format':<12} {'shard':>14} {'JSON lines':>10} {'RSS after load':>15} {'peak growth':>12}"
          f" {'ru_maxrss - RSS after load':>27}")
    rows = {fmt: [] for fmt in FORMATS}
    for fmt in FORMATS:
        # A warm-up shard of the same format: the format's own reader (pyarrow) is loaded before the peak is reset.
        warm = format_set(tiny_shards(docs, TINY_SHARDS), fmt)[0][:1]
        for factor in (1, 4, 16):
            path, info = sized_shard(docs, int(base_mb * factor * 1e6), f"one_shard_{base_mb:g}x{factor}")
            m = run_child(mode="memory", shards=format_set([path], fmt)[0], out=str(WORK / "out_memory"),
                          warm_shards=warm, warm_out=str(WORK / "out_warm"))
            row = {"factor": factor, "gz_mb": info["gz_bytes"] / 1e6, "text_mb": info["text_bytes"] / 1e6,
                   "rss_after_load_mib": m["rss_after_load"] / 1024,
                   "peak_growth_mib": (m["hwm"] - m["rss_after_load"]) / 1024,
                   "maxrss_growth_mib": (m["maxrss"] - m["rss_after_load"]) / 1024, "tokens": m["tokens"]}
            rows[fmt].append(row)
            print(f"  {fmt:<12} {factor:3d}x {row['gz_mb']:6.1f} MB gz {row['text_mb']:7.1f} MB"
                  f" {row['rss_after_load_mib']:11.1f} MiB {row['peak_growth_mib']:8.1f} MiB"
                  f" {row['maxrss_growth_mib']:23.1f} MiB", flush=True)
    res["memory"] = rows
    return rows


def measure_encode(paths, info, rounds, res):
    gz_mb, text_mb = info["gz_bytes"] / 1e6, info["text_bytes"] / 1e6
    import tiktoken

    tk_threads = inspect.signature(tiktoken.Encoding.encode_ordinary_batch).parameters["num_threads"].default
    cores = len(os.sched_getaffinity(0))
    variants = [
        ("ours", f"encode_corpus, {cores} cores", dict(mode="ours")),
        ("ours_1", "encode_corpus, 1 core", dict(mode="ours", one_core=True)),
        ("tiktoken", f"tiktoken script ({tk_threads} threads)", dict(mode="tiktoken")),
    ]
    print(f"\n== encode_corpus, {len(paths)} shards ({gz_mb:.1f} MB gz, {text_mb:.1f} MB of JSON lines),"
          f" one process per job, {rounds} rounds")
    times = {key: [] for key, _, _ in variants}
    # CPU seconds of the job: the same work costs more of them when the
    # processors are shared with other load.
    cpu = {key: [] for key, _, _ in variants}
    tokens = {}
    for _ in range(rounds):
        for key, _, cfg in variants:
            m = run_child(**cfg, shards=paths, out=str(WORK / f"out_{key}"), warm_shards=paths[:1],
                          warm_out=str(WORK / "out_warm"))
            times[key].append(m["seconds"])
            cpu[key].append(m["cpu_seconds"])
            tokens[key] = m["tokens"]
    rows = {}
    for key, label, _ in variants:
        t = statistics.median(times[key])
        rows[key] = {"seconds": t, "gz_mb_s": gz_mb / t, "text_mb_s": text_mb / t, "tokens_per_s": tokens[key] / t,
                     "tokens": tokens[key], "runs": times[key], "cpu_seconds": statistics.median(cpu[key])}
        print(f"  {label:<34} {t:6.2f} s {gz_mb / t:6.1f} MB/s gz {text_mb / t:6.1f} MB/s text"
              f" {tokens[key] / t / 1e6:6.2f} M tokens/s  {statistics.median(cpu[key]):6.2f} s CPU")
    same_cores = same_outputs(WORK / "out_ours", WORK / "out_ours_1", paths)
    same_tiktoken = same_outputs(WORK / "out_ours", WORK / "out_tiktoken", paths)
    cores_ratio = rows["ours_1"]["seconds"] / rows["ours"]["seconds"]
    tk_ratio = rows["tiktoken"]["seconds"] / rows["ours"]["seconds"]
    print(f"  {cores} cores vs 1: {cores_ratio:.2f}x;  tiktoken script time / ours: {tk_ratio:.2f}x")
    print(f"  files of 1 core and {cores} cores: {'equal' if same_cores is None else same_cores}")
    print(f"  ids of tiktoken and ours: {'equal' if same_tiktoken is None else same_tiktoken}"
          f" ({tokens['ours']} tokens in {info['documents']} documents)")
    res["encode"] = {"cores": cores, "tiktoken_threads": tk_threads, "rows": rows, "cores_ratio": cores_ratio,
                     "tiktoken_ratio": tk_ratio, "files_equal_across_cores": same_cores is None,
                     "ids_equal_to_tiktoken": same_tiktoken is None}
    return res["encode"]


def measure_count(paths, info, repeat, res):
    import vona_tokenizer
    from vona_tokenizer.corpus import count_corpus

    print(f"\n== count_corpus vs count_frequencies, boost weight {BOOST}, {repeat} rounds")
    ours, theirs = count_corpus(paths, BOOST, MAX_LEN, progress=False), vona_tokenizer.count_frequencies(paths, BOOST, MAX_LEN)
    equal = dict(ours) == theirs
    del ours, theirs
    t_corpus, t_freq = common.interleaved_median_times(
        [lambda: count_corpus(paths, BOOST, MAX_LEN, progress=False),
         lambda: vona_tokenizer.count_frequencies(paths, BOOST, MAX_LEN)], repeat)
    gz_mb = info["gz_bytes"] / 1e6
    print(f"  count_corpus        {t_corpus:7.3f} s {gz_mb / t_corpus:7.1f} MB/s gz")
    print(f"  count_frequencies   {t_freq:7.3f} s {gz_mb / t_freq:7.1f} MB/s gz")
    print(f"  time ratio count_corpus / count_frequencies: {t_corpus / t_freq:.3f};"
          f" results {'equal' if equal else 'DIFFER'}")
    res["count"] = {"count_corpus_s": t_corpus, "count_frequencies_s": t_freq, "ratio": t_corpus / t_freq,
                    "equal": equal}
    return res["count"]


def measure_dask(paths, tiny, repeat, encode_res, res):
    from distributed import Client, LocalCluster

    from vona_tokenizer.corpus import count_corpus, encode_corpus

    def count(shards, client=None):
        return lambda: count_corpus(shards, BOOST, MAX_LEN, client=client, progress=False)

    def encode(shards, out, client=None):
        return lambda: encode_corpus(shards, str(WORK / out), TOKENIZER, MAPPING, client=client, progress=False)

    print(f"\n== Dask LocalCluster (2 worker processes x 1 thread) vs local, {repeat} rounds")
    out = {}
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                      silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
        # Warm-up: the workers import the package and load the tokenizer.
        equal_counts = dict(count(paths, client)()) == dict(count(paths)())
        encode(paths, "out_dask", client)()
        encode(paths, "out_local")()
        same = same_outputs(WORK / "out_dask", WORK / "out_local", paths)
        print(f"  results of cluster and local: counts {'equal' if equal_counts else 'DIFFER'},"
              f" files {'equal' if same is None else same}")
        jobs = [("count_corpus", count(paths), count(paths, client)),
                ("encode_corpus", encode(paths, "out_local"), encode(paths, "out_dask", client))]
        for name, local, remote in jobs:
            t_local, t_remote = common.interleaved_median_times([local, remote], repeat, warmup=0)
            out[name] = {"local_s": t_local, "cluster_s": t_remote, "ratio": t_remote / t_local}
            print(f"  {name:<14} {len(paths)} shards: local {t_local:6.2f} s, cluster {t_remote:6.2f} s,"
                  f" cluster / local {t_remote / t_local:.2f}x")
        tiny_jobs = [("count_corpus", count(tiny), count(tiny, client)),
                     ("encode_corpus", encode(tiny, "out_tiny_local"), encode(tiny, "out_tiny_dask", client))]
        for name, local, remote in tiny_jobs:
            t_local, t_remote = common.interleaved_median_times([local, remote], repeat)
            per_task = (t_remote - t_local) / len(tiny)
            out[f"{name}_tiny"] = {"local_s": t_local, "cluster_s": t_remote, "tasks": len(tiny),
                                   "overhead_ms_per_task": per_task * 1e3}
            print(f"  {name:<14} {len(tiny)} tiny shards: local {t_local * 1e3:6.1f} ms, cluster {t_remote * 1e3:6.1f} ms,"
                  f" overhead {per_task * 1e3:.2f} ms per task")
    out["estimate"] = estimate(out, encode_res)
    res["dask"] = out
    return out


def estimate(dask, encode_res, machines=100, shards=100_000, shard_mb=100.0):
    """What the measured cost per task would come to on a large job, printed as
    the calculation it is: the work from this machine's one-core speed, the
    overhead from the tiny-shard runs."""
    per_core = encode_res["rows"]["ours_1"]["gz_mb_s"]
    slots = machines * encode_res["cores"]
    work_per_shard = shard_mb / per_core
    wall = shards * work_per_shard / slots
    overhead = max(dask["count_corpus_tiny"]["overhead_ms_per_task"],
                   dask["encode_corpus_tiny"]["overhead_ms_per_task"]) / 1e3
    serial = shards * overhead
    # Measured on 2 worker slots: each slot spent at most 2x the wall time per task.
    in_slots = shards * overhead * 2 / slots
    print(f"  estimate, {shards:,} shards of {shard_mb:g} MB gz on {machines} machines x {encode_res['cores']} cores"
          f" ({slots} slots):")
    print(f"    work: {shard_mb:g} MB / {per_core:.1f} MB/s (one core, measured) = {work_per_shard:.1f} s per shard;"
          f" {shards:,} x {work_per_shard:.1f} s / {slots} = {wall / 3600:.1f} h of wall time")
    print(f"    overhead: {overhead * 1e3:.2f} ms per task (the larger of the two measured)")
    print(f"      if all of it were serial (client and scheduler): {shards:,} x {overhead * 1e3:.2f} ms"
          f" = {serial:.0f} s, {serial / wall * 100:.2f}% of that wall time")
    print(f"      if it is paid in the worker slots: {shards:,} x {2 * overhead * 1e3:.2f} ms / {slots}"
          f" = {in_slots:.1f} s, {in_slots / wall * 100:.3f}%")
    print(f"    the scheduler must start {slots / work_per_shard:.1f} tasks/s to keep the slots busy;"
          f" the measured overhead allows up to {1 / overhead:.0f} tasks/s even if serial")
    return {"machines": machines, "shards": shards, "shard_mb": shard_mb, "slots": slots,
            "one_core_gz_mb_s": per_core, "work_per_shard_s": work_per_shard, "wall_s": wall,
            "overhead_per_task_s": overhead, "serial_overhead_s": serial, "overhead_in_slots_s": in_slots,
            "tasks_per_s_needed": slots / work_per_shard, "tasks_per_s_allowed": 1 / overhead}


def format_rows(res):
    """The summary's rows of the formats and memory (steps 1 and 3)."""
    rows = []
    if "formats" in res:
        f = res["formats"]["rows"]
        for fmt in ("plain", "zstd", "zstd-frames", "parquet"):
            target = TARGETS["zstd" if fmt.startswith("zstd") else fmt]
            rows.append((f"encode_corpus {fmt} vs gzip, per byte of text", f"{f[fmt]['speed_vs_gzip']:.2f}x",
                         f">= {target}x, files equal", f[fmt]["speed_vs_gzip"] >= target and f[fmt]["files_equal_to_gzip"]))
            rows.append((f"  the same in CPU seconds", f"{f[fmt]['cpu_vs_gzip']:.2f}x", f">= {target}x",
                         f[fmt]["cpu_vs_gzip"] >= target))
        ratio = res["formats"]["parquet_tiktoken_ratio"]
        rows.append(("encode_corpus Parquet vs pyarrow + tiktoken", f"{ratio:.2f}x faster",
                     f">= {TARGETS['parquet_tiktoken']}x", ratio >= TARGETS["parquet_tiktoken"]))
    for fmt, mem in res.get("memory", {}).items():
        growth = [r["peak_growth_mib"] for r in mem]
        flat = growth[-1] <= growth[0] * (1 + MEMORY_FLAT_SHARE) + MEMORY_FLAT_MIB
        rows.append((f"peak growth {fmt}, 1x/4x/16x", "/".join(f"{g:.0f}" for g in growth) + " MiB",
                     f"flat (16x <= 1x +{MEMORY_FLAT_SHARE:.0%} +{MEMORY_FLAT_MIB:g} MiB)", flat))
    return rows


def print_summary(rows, res):
    mark = lambda ok: "\u2713" if ok else "\u2717"  # noqa: E731
    print("\n== summary")
    for name, result, target, ok in rows:
        print(f"  {name:<46} {result:>18}   {target:<30} {'' if ok is None else mark(ok)}")
    res["summary"] = [{"measurement": n, "result": r, "target": t, "met": ok} for n, r, t, ok in rows]


def summary(res):
    e, c = res["encode"], res["count"]
    rows = [
        (f"encode_corpus {e['cores']} cores vs 1 core", f"{e['cores_ratio']:.2f}x", f">= {TARGETS['cores']}x",
         e["cores_ratio"] >= TARGETS["cores"]),
        ("encode_corpus vs tiktoken script", f"{e['tiktoken_ratio']:.2f}x faster", f">= {TARGETS['tiktoken']}x",
         e["tiktoken_ratio"] >= TARGETS["tiktoken"]),
        ("ids equal to tiktoken's", "yes" if e["ids_equal_to_tiktoken"] else "no", "equal", e["ids_equal_to_tiktoken"]),
        ("count_corpus / count_frequencies time", f"{c['ratio']:.3f}", f"<= {TARGETS['count']}",
         c["ratio"] <= TARGETS["count"] and c["equal"]),
    ] + format_rows(res)
    if "dask" in res:
        d = res["dask"]
        for name in ("count_corpus", "encode_corpus"):
            rows.append((f"Dask {name} cluster / local", f"{d[name]['ratio']:.2f}x", f"<= {TARGETS['dask']}x",
                         d[name]["ratio"] <= TARGETS["dask"]))
        for name in ("count_corpus", "encode_corpus"):
            rows.append((f"Dask {name} overhead per task", f"{d[name + '_tiny']['overhead_ms_per_task']:.2f} ms",
                         "-", None))
    print_summary(rows, res)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--copies", type=int, default=3, help="rounds of the documents in the 12 shards (default 3)")
    ap.add_argument("--rounds", type=int, default=3, help="rounds of the encode jobs (default 3)")
    ap.add_argument("--repeat", type=int, default=7, help="rounds of the in-process jobs (default 7)")
    ap.add_argument("--memory-mb", type=float, default=2.0, help="compressed size of the 1x shard (default 2)")
    ap.add_argument("--no-dask", action="store_true")
    ap.add_argument("--formats-only", action="store_true", help="measure the shard formats alone")
    ap.add_argument("--json", help="write the numbers here ('' for nowhere; default bench/corpus.json, or "
                                   "bench/corpus_formats.json with --formats-only)")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        return child(json.loads(args.child))
    if args.json is None:
        args.json = str(HERE / ("corpus_formats.json" if args.formats_only else "corpus.json"))

    # Child processes and Dask workers find the same build as this process,
    # whatever their working folder.
    package = Path(find_spec("vona_tokenizer").origin).parent
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(package.parent), os.environ.get("PYTHONPATH")]))
    import tiktoken

    print(f"vona_tokenizer from {package}; Python {platform.python_version()}, tiktoken {tiktoken.__version__},"
          f" {len(os.sched_getaffinity(0))} cores")
    docs = corpus_documents()
    paths, info = shard_set(docs, SHARDS, args.copies, f"shards_{SHARDS}x{args.copies}")
    tiny = tiny_shards(docs, TINY_SHARDS)
    print(f"corpus: {info['documents']} documents ({len(docs)} distinct) in {SHARDS} shards,"
          f" {info['gz_bytes'] / 1e6:.1f} MB gz, {info['text_bytes'] / 1e6:.1f} MB of JSON lines, in {WORK}")
    res = {"python": platform.python_version(), "tiktoken": tiktoken.__version__,
           "cores": len(os.sched_getaffinity(0)),
           "corpus": {"shards": SHARDS, "copies": args.copies, "documents": info["documents"],
                      "distinct_documents": len(docs), "gz_mb": info["gz_bytes"] / 1e6,
                      "text_mb": info["text_bytes"] / 1e6}}

    if args.formats_only:
        measure_memory(docs, args.memory_mb, res)
        measure_formats(paths, info, args.rounds, res)
        print_summary(format_rows(res), res)
        if args.json:
            Path(args.json).write_text(json.dumps(res, indent=1) + "\n")
            print(f"\nwrote {args.json}")
        for folder in WORK.glob("out_*"):
            shutil.rmtree(folder, ignore_errors=True)
        return 0
    # First, while this process is small (a child's ru_maxrss starts from its parent's).
    measure_memory(docs, args.memory_mb, res)
    encode_res = measure_encode(paths, info, args.rounds, res)
    measure_formats(paths, info, args.rounds, res)
    measure_count(paths, info, args.repeat, res)
    if not args.no_dask:
        measure_dask(paths, tiny, max(3, args.repeat // 2 + 1), encode_res, res)
    summary(res)
    if args.json:
        Path(args.json).write_text(json.dumps(res, indent=1) + "\n")
        print(f"\nwrote {args.json}")
    # The shards are kept for the next run; the token files (hundreds of MB) are not.
    for folder in WORK.glob("out_*"):
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

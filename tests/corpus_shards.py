"""Shards for the corpus-job tests: small gzip JSON-lines files whose
documents exercise the shard rules and the rounding of boosts."""

import gzip
import json
import random

# Lines a shard may hold that are not documents: blank lines, other JSON
# values, objects without a string "text".
IGNORED_LINES = ["", "42", "[1, 2]", '{"text": 5}', '{"txt": "a"}', '{"id": 1}']

SOURCE_WORDS = ["getValue", "set_value", "fooBar", "foo", "parseHTTPResponse", "x", "__init__", "self",
                "return", "数据", "naïve", "->", "+=", "42", "\U0001f600", "value_getter"]


def write_shard(path, lines, crlf=False):
    """A gzip JSON-lines shard of these lines: str lines as written, other
    values as {"text": value}."""
    end = "\r\n" if crlf else "\n"
    with gzip.open(path, "wt", encoding="utf-8", newline="") as f:
        for line in lines:
            f.write((line if isinstance(line, str) else json.dumps({"text": line[0]}, ensure_ascii=False)) + end)
    return str(path)


def parquet_bytes(lines, large=False, row_group_size=7):
    """A Parquet file of the same documents as these JSON lines: a column for
    every member that holds strings (large_string with large), a row for
    every line that is not blank, null where the line has no string there;
    several row groups."""
    import io

    import pyarrow as pa
    import pyarrow.parquet as pq

    values = [json.loads(line) for line in lines if line.strip()]
    rows = [v if isinstance(v, dict) else {} for v in values]
    keys = sorted({k for r in rows for k, v in r.items() if isinstance(v, str)})
    kind = pa.large_string() if large else pa.string()
    table = pa.table({k: pa.array([r.get(k) if isinstance(r.get(k), str) else None for r in rows], kind)
                      for k in keys} or {"id": pa.array(range(len(rows)), pa.int64())})
    out = io.BytesIO()
    pq.write_table(table, out, row_group_size=row_group_size)
    return out.getvalue()


def doc(text):
    """A document line for write_shard."""
    return (text,)


def random_documents(rng: random.Random, n: int, words: int = 40):
    return ["".join(rng.choice(SOURCE_WORDS) + rng.choice([" ", "  ", "\n", "(", ".", ""]) for _ in range(words))
            for _ in range(n)]


def boost_shards(folder, count=6, seed=7):
    """Shards whose identifier parts occur a different number of times in
    each, so that the boosts sum to halves and to values whose rounding
    depends on the order of the additions."""
    rng = random.Random(seed)
    paths = []
    for k in range(count):
        docs = [doc("getValue " * (k + 1)), doc("fooBar foo_bar")] + [doc(t) for t in random_documents(rng, 5 + k)]
        lines = docs + IGNORED_LINES
        rng.shuffle(lines)
        paths.append(write_shard(folder / f"part-{k:03d}.jsonl.gz", lines, crlf=k % 2 == 1))
    return paths


def job_files(out_dir, keep=()):
    """The files of the complete job in an output folder, by name: what its
    manifest lists, checked to be all the folder holds besides the manifest
    (the job's own folder, no leftovers of earlier jobs) and the user's own
    files named in keep."""
    import os

    from vona_tokenizer import corpus

    report = corpus.read_manifest(out_dir)
    with open(os.path.join(out_dir, corpus.MANIFEST), encoding="utf-8") as f:
        job = json.load(f)["job"]
    listed = [f for s in report.shards for f in (s.tokens_file, s.docs_file)]
    assert all(os.path.dirname(f) == job for f in listed), listed
    assert sorted(os.listdir(out_dir)) == sorted([corpus.MANIFEST, job, *keep])
    assert sorted(os.listdir(os.path.join(out_dir, job))) == sorted(os.path.basename(f) for f in listed)
    files = {}
    for f in listed:
        with open(os.path.join(out_dir, f), "rb") as fh:
            files[os.path.basename(f)] = fh.read()
    return files

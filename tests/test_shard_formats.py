"""Shard formats and the text key: the same documents as gzip, zstd (one
frame or several, with a skippable frame) or plain JSON lines, or as a
Parquet column (string or large_string, several row groups) give the same
token files, counts, findings and progress; the text member (or column) can
be named; lines without it (null rows) are counted; what is not a shard is
refused in one line."""

import gzip
import json
import os
import random
import sys

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
import zstandard

from corpus_shards import IGNORED_LINES, parquet_bytes, random_documents
from vona_tokenizer import _accel, _corpus, corpus
from vona_tokenizer.__main__ import main

SECRET = "key = AKIAIOSFODNN7EXAMPLE"
FORMATS = ["gzip", "plain", "zstd", "zstd-frames", "parquet", "parquet-large"]
SUPPORTED = "not a supported shard format (JSON lines, gzip- or zstd-compressed or plain, or Parquet)"


def shard_bytes(lines, fmt, crlf=False):
    if fmt.startswith("parquet"):
        return parquet_bytes(lines, large=fmt == "parquet-large")
    data = "".join(line + ("\r\n" if crlf else "\n") for line in lines).encode("utf-8")
    if fmt == "gzip":
        return gzip.compress(data)
    if fmt == "plain":
        return data
    if fmt == "zstd":
        return zstandard.ZstdCompressor(level=3, write_checksum=True).compress(data)
    # Several frames, split inside lines, with a skippable frame between two
    # of them and an empty frame: one stream of data, as zstd -d gives it.
    cut = [0, len(data) // 3, len(data) // 3 + 1, 2 * len(data) // 3, len(data)]
    c = zstandard.ZstdCompressor(level=1)
    frames = [c.compress(data[a:b]) for a, b in zip(cut, cut[1:])]
    skippable = (0x184D2A53).to_bytes(4, "little") + (5).to_bytes(4, "little") + b"extra"
    return frames[0] + skippable + frames[1] + frames[2] + frames[3]


def write(path, lines, fmt, **kw):
    with open(path, "wb") as f:
        f.write(shard_bytes(lines, fmt, **kw))
    return str(path)


def document_lines(key="text", seed=3, n=40):
    rng = random.Random(seed)
    texts = random_documents(rng, n) + [SECRET, "naïve 数据 \U0001f600", "", "x" * 200_000]
    rng.shuffle(texts)
    lines = [json.dumps({"id": i, key: t}, ensure_ascii=i % 2 == 0) for i, t in enumerate(texts)]
    return lines, texts


@pytest.fixture(scope="module")
def gzip_reference(tmp_path_factory):
    """The jobs' results on the gzip shard, which every format must equal."""
    folder = tmp_path_factory.mktemp("reference")
    lines, texts = document_lines()
    lines += IGNORED_LINES
    path = write(folder / "ref.jsonl.gz", lines, "gzip")
    report = corpus.encode_corpus([path], folder / "out", separator=0)
    part = report.shards[0]
    files = {name: (folder / "out" / getattr(part, name)).read_bytes() for name in ("tokens_file", "docs_file")}
    counts = corpus.count_corpus([path], 0.5, skip_secrets=True)
    return {
        "lines": lines, "texts": texts, "files": files, "report": report,
        "counts": counts, "tallies": (counts.documents, counts.skipped, counts.missing),
        "findings": [(f.line, f.kind) for f in corpus.scan_corpus([path])],
    }


@pytest.mark.parametrize("fmt, crlf", [(f, c) for f in FORMATS for c in (False, True)
                                       if not (c and f.startswith("parquet"))])
def test_every_format_gives_the_same_results(tmp_path, gzip_reference, fmt, crlf):
    ref = gzip_reference
    path = write(tmp_path / "part.jsonl.x", ref["lines"], fmt, crlf=crlf)
    report = corpus.encode_corpus([path], tmp_path / "out", separator=0)
    part = report.shards[0]
    for name, data in ref["files"].items():
        assert (tmp_path / "out" / getattr(part, name)).read_bytes() == data
    assert (part.documents, part.tokens, part.missing) == (ref["report"].shards[0].documents,
                                                           ref["report"].shards[0].tokens, len(IGNORED_LINES) - 1)
    counts = corpus.count_corpus([path], 0.5, skip_secrets=True)
    assert counts == ref["counts"] and (counts.documents, counts.skipped, counts.missing) == ref["tallies"]
    merged = corpus.merge_counts([corpus.count_shard(path, 0.5, skip_secrets=True)])
    assert merged == ref["counts"] and (merged.documents, merged.skipped, merged.missing) == ref["tallies"]
    assert [(f.line, f.kind) for f in corpus.scan_corpus([path])] == ref["findings"]
    assert list(corpus.iter_documents(path)) == ref["texts"]
    # Progress: the documents and their text, whatever the format, in the last report.
    calls = []
    _corpus.count_shards([path, path], 0.5, 64, True, "text", lambda *a: calls.append(a))
    text = sum(len(t.encode()) for t in ref["texts"])
    assert calls[-1] == (2 * text, 2 * len(ref["texts"]), 2)


@pytest.mark.parametrize("fmt", FORMATS)
def test_a_named_text_key_in_every_format(tmp_path, gzip_reference, fmt):
    lines, texts = document_lines(key="content")
    path = write(tmp_path / "stack.jsonl", lines + ['{"text": "not this one"}'], fmt)
    assert list(corpus.iter_documents(path, text_key="content")) == texts
    counts = corpus.count_corpus([path], 0.5, skip_secrets=True, text_key="content")
    assert counts == gzip_reference["counts"] and counts.missing == 1
    # A count result carries its key: results of two keys do not merge.
    with pytest.raises(ValueError, match="different text keys"):
        corpus.merge_counts([corpus.count_shard(path, text_key="content"), corpus.count_shard(path)])
    report = corpus.encode_corpus([path], tmp_path / "out", separator=0, text_key="content")
    assert (tmp_path / "out" / report.shards[0].tokens_file).read_bytes() == gzip_reference["files"]["tokens_file"]
    manifest = json.loads((tmp_path / "out" / corpus.MANIFEST).read_text())
    assert (manifest["text_key"], manifest["missing"], manifest["shards"][0]["missing"]) == ("content", 1, 1)
    assert [(f.line, f.kind) for f in corpus.scan_corpus([path], text_key="content")] == gzip_reference["findings"]


@pytest.mark.parametrize("fmt", ["gzip", "plain", "zstd", "parquet"])
def test_a_job_that_finds_no_document_fails_naming_the_key(tmp_path, fmt):
    lines, _ = document_lines(key="content", n=10)
    path = write(tmp_path / "stack.jsonl", lines + ["", "[1]"], fmt)
    expected = f'no document has a string "text" member ({len(lines) + 1} lines without it); use --text-key'
    jobs = {
        "encode": lambda: corpus.encode_corpus([path], tmp_path / "out"),
        "count": lambda: corpus.count_corpus([path]),
        "scan": lambda: corpus.scan_corpus([path]),
        "documents": lambda: list(corpus.iter_documents(path)),
    }
    for name, job in jobs.items():
        with pytest.raises(corpus.CorpusError) as e:
            job()
        assert str(e.value).endswith(expected), name
    assert not (tmp_path / "out").exists()
    # With documents besides, the lines without the key are a tally, not a failure.
    both = write(tmp_path / "both.jsonl", lines + ['{"text": "a"}'], fmt)
    assert corpus.count_corpus([both]).missing == len(lines)


@pytest.mark.parametrize("content, fmt", [
    (b"", "plain"), (b"\n\r\n\n", "plain"), (b"", "zstd"), (b"", "zstd-frames"), (b"", "parquet"),
])
def test_empty_shards_hold_no_document(tmp_path, content, fmt):
    path = tmp_path / "empty.jsonl"
    path.write_bytes(content if fmt == "plain" else shard_bytes([], fmt))
    counts = corpus.count_corpus([path])
    assert (counts, counts.documents, counts.missing) == ({}, 0, 0)
    report = corpus.encode_corpus([path], tmp_path / "out")
    assert report.documents == 0 and (tmp_path / "out" / report.shards[0].tokens_file).read_bytes() == b""


@pytest.mark.parametrize("content, reason", [
    (b"\x00\x01binary", SUPPORTED),
    (b"plain text, not JSON\n", SUPPORTED),
    (b'  \n[{"text": "a JSON array"}]', SUPPORTED),
    (b"\xef\xbb\xbf{\"text\": \"a\"}\n", SUPPORTED),
    (b'{"text": "a"}\n\xff\n', "stream did not contain valid UTF-8"),
    (b'{"text": "a"}\nnot json\n', "shard JSON parse error: expected ident at line 2 column 2"),
])
def test_what_is_not_a_shard_is_a_one_line_error(tmp_path, content, reason):
    path = tmp_path / "x.bin"
    path.write_bytes(content)
    for job in (lambda: corpus.count_corpus([path]), lambda: corpus.scan_corpus([path]),
                lambda: list(corpus.iter_documents(path)), lambda: corpus.encode_corpus([path], tmp_path / "out")):
        with pytest.raises(corpus.CorpusError) as e:
            job()
        assert str(e.value) == f"{path}: {reason}"


def zstd_cases():
    data = b"".join(json.dumps({"text": t}).encode() + b"\n" for t in random_documents(random.Random(5), 200))
    one = zstandard.ZstdCompressor(level=3, write_checksum=True).compress(data)
    frames = zstandard.ZstdCompressor().compress(data[:100]) + zstandard.ZstdCompressor().compress(data[100:])
    flipped = bytearray(one)
    flipped[len(one) // 2] ^= 0xFF
    wrong_sum = one[:-1] + bytes([one[-1] ^ 1])
    # A stream written with a window of 1 GiB, which the reader refuses to allocate.
    big_window = zstandard.ZstdCompressor(compression_params=zstandard.ZstdCompressionParameters(
        window_log=30, enable_ldm=True)).compressobj()
    big = big_window.compress(data) + big_window.flush()
    return [
        (one[:-7], f"truncated zstd stream (ends inside a frame at byte {len(one) - 7})"),
        (one[:4], "truncated zstd stream (ends inside a frame at byte 4)"),
        (frames[:-3], f"truncated zstd stream (ends inside a frame at byte {len(frames) - 3})"),
        (bytes(flipped), "corrupt zstd stream at byte "),
        (wrong_sum, "corrupt zstd stream at byte "),
        (one + b"garbage!", "corrupt zstd stream at byte "),
        (one + b"\0" * 8, "corrupt zstd stream at byte "),
        (big, "zstd frame needs a window larger than 128 MiB (at byte "),
    ]


def test_count_frequencies_reads_gzip_alone(tmp_path):
    lines, _ = document_lines(n=5)
    for fmt, reason in [("plain", "invalid gzip header"), ("zstd", "invalid gzip header"),
                        ("parquet", "invalid gzip header")]:
        path = write(tmp_path / f"s.{fmt}", lines, fmt)
        with pytest.raises(OSError, match=reason):
            _accel.count_frequencies([path], 0.5, 64)
    with pytest.raises(OSError, match="empty file, not a gzip stream"):
        _accel.count_frequencies([write(tmp_path / "empty", [], "plain")], 0.5, 64)


def test_cli_reads_every_format_with_a_text_key(tmp_path, capsys):
    lines, _ = document_lines(key="content", n=5)
    paths = [write(tmp_path / f"s{k}.jsonl", lines + ['{"id": 1}'], fmt) for k, fmt in enumerate(FORMATS)]
    assert main(["count", *paths, "--text-key", "content", "--top", "1"]) == 0
    n = len(FORMATS)
    assert f'documents: {n * len(lines)}  lines without "content": {n}  ' in capsys.readouterr().out
    assert main(["encode-corpus", *paths, "--text-key", "content", "--out", str(tmp_path / "out")]) == 0
    assert f'lines without "content": {n}' in capsys.readouterr().out
    # scan: each shard's documents, whatever the format; a plain text file as one text.
    text_file = tmp_path / "notes.txt"
    text_file.write_text(SECRET)
    assert main(["scan", *paths, str(text_file), "--text-key", "content"]) == 1
    out = capsys.readouterr().out.splitlines()
    line = 1 + next(i for i, l in enumerate(lines) if SECRET in json.loads(l)["content"])
    assert out == [f"{p}:{line}: aws_access_key" for p in paths] + [f"{text_file}: aws_access_key"]
    # Without the key: a one-line error naming it.
    assert main(["count", paths[2]]) == 1
    assert capsys.readouterr().err == ('vona-tokenizer: error: counting failed: no document has a string "text" member '
                                       f'({len(lines) + 1} lines without it); use --text-key\n')


def test_build_mapping_samples_every_format(tmp_path, capsys):
    from vona_tokenizer.mapping import read_sample

    lines, texts = document_lines(key="content", n=5)
    paths = [write(tmp_path / f"s{k}.jsonl", lines, fmt) for k, fmt in enumerate(FORMATS)]
    got, names = read_sample(paths, "content")
    assert got == texts * len(FORMATS)
    assert names[0] == f"{paths[0]} document 1" and names[-1] == f"{paths[-1]} document {len(texts)}"


# ---- Parquet ------------------------------------------------------------------


def parquet_file(path, columns, **kw):
    pq.write_table(pa.table(columns), path, **kw)
    return str(path)


def test_a_parquet_column_of_nulls_or_no_column_counts_its_rows_missing(tmp_path):
    texts = ["a b", None, "c", None, "", "d"]
    sparse = parquet_file(tmp_path / "sparse.parquet", {"text": pa.array(texts)}, row_group_size=4)
    other = parquet_file(tmp_path / "other.parquet", {"content": pa.array(["x"] * 5)}, row_group_size=2)
    counts = corpus.count_corpus([sparse, other])
    assert (counts.documents, counts.missing) == (4, 2 + 5)
    report = corpus.encode_corpus([sparse, other], tmp_path / "out")
    assert [(s.documents, s.missing) for s in report.shards] == [(4, 2), (0, 5)]
    # iter_documents and the lines of the findings count rows, nulls included.
    assert list(corpus.iter_documents(sparse)) == ["a b", "c", "", "d"]
    key = parquet_file(tmp_path / "key.parquet", {"text": pa.array([None, None, SECRET])})
    assert [(f.line, f.kind) for f in corpus.scan_corpus([key])] == [(3, "aws_access_key")]
    with pytest.raises(corpus.CorpusError, match=r'no document has a string "text" member \(5 lines without it\)'):
        corpus.count_corpus([other])


def invalid_utf8_column():
    offsets = pa.py_buffer(np.array([0, 2, 4], dtype=np.int32).tobytes())
    return pa.Array.from_buffers(pa.string(), 2, [None, offsets, pa.py_buffer(b"ok\xff\xfe")])


@pytest.mark.parametrize("columns, reason", [
    ({"text": pa.array([1, 2])}, 'the Parquet column "text" holds int64, not strings'),
    ({"text": pa.array([b"a"], pa.binary())}, 'the Parquet column "text" holds binary, not strings'),
    ({"text": invalid_utf8_column()}, 'row 2 of the Parquet column "text" is not valid UTF-8'),
])
def test_a_parquet_column_that_is_not_text_is_a_one_line_error(tmp_path, columns, reason):
    path = parquet_file(tmp_path / "bad.parquet", columns)
    for job in (lambda: corpus.count_corpus([path]), lambda: corpus.scan_corpus([path]),
                lambda: list(corpus.iter_documents(path)), lambda: corpus.encode_corpus([path], tmp_path / "out")):
        with pytest.raises(corpus.CorpusError) as e:
            job()
        assert str(e.value) == f"{path}: {reason}"
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("layout", ["dictionary", "string_view"])
def test_other_parquet_string_layouts_are_read_as_their_strings(tmp_path, layout):
    texts = ["same", "same", None, "other " * 5] * 3
    column = pa.array(texts).dictionary_encode() if layout == "dictionary" else pa.array(texts, pa.string_view())
    path = parquet_file(tmp_path / "other.parquet", {"text": column}, row_group_size=5)
    assert pq.read_schema(path).field("text").type == column.type  # pyarrow gives it back in that layout
    assert list(corpus.iter_documents(path)) == [t for t in texts if t is not None]


def damaged_parquet():
    data = parquet_bytes([json.dumps({"text": t}) for t in random_documents(random.Random(2), 300)],
                         row_group_size=100)
    middle = bytearray(data)
    for i in range(len(data) // 3, len(data) // 3 + 64):
        middle[i] ^= 0x5A
    return [
        (data[:9], "not a readable Parquet file: "),
        (data[: len(data) // 2], "not a readable Parquet file: "),
        (bytes(middle), "corrupt Parquet file: "),
    ]


@pytest.mark.parametrize("name, content, reason", [("bad.jsonl.zst", c, r) for c, r in zstd_cases()]
                         + [("bad.parquet", c, r) for c, r in damaged_parquet()])
def test_a_damaged_shard_is_a_one_line_error(tmp_path, name, content, reason):
    path = tmp_path / name
    path.write_bytes(content)
    with pytest.raises(corpus.CorpusError) as e:
        corpus.count_corpus([path])
    message = str(e.value)
    assert message.startswith(f"{path}: {reason}") and "\n" not in message


def test_parquet_without_pyarrow_says_what_to_install(tmp_path, monkeypatch):
    path = write(tmp_path / "s.parquet", document_lines(n=3)[0], "parquet")
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    monkeypatch.setitem(sys.modules, "pyarrow.parquet", None)
    with pytest.raises(corpus.CorpusError) as e:
        corpus.count_corpus([path])
    assert str(e.value) == f"{path}: reading Parquet shards needs pyarrow: pip install 'vona_tokenizer[parquet]'"


def int32s(*values):
    return np.array(values, dtype=np.int32).tobytes()


@pytest.mark.parametrize("batch, reason", [
    ((1, 0, 4, None, int32s(0, 10), b"abc"), 'row 2 of the Parquet column "text" lies outside its data'),
    ((2, 0, 4, None, int32s(0, 2, 1), b"abc"), 'row 3 of the Parquet column "text" lies outside its data'),
    ((1, 0, 4, None, int32s(-1, 1), b"abc"), 'row 2 of the Parquet column "text" lies outside its data'),
    ((3, 0, 4, None, int32s(0, 1), b"abc"), 'a batch of the Parquet column "text" is not laid out as its rows say'),
    ((9, 0, 4, b"\xff", int32s(*range(10)), b"x" * 9), "is not laid out as its rows say"),
    ((1, 2**63, 4, None, int32s(0, 1), b"a"), "is not laid out as its rows say"),
    ((1, 0, 2, None, int32s(0, 1), b"a"), "is not laid out as its rows say"),
    ((1, 0, 4, None, int32s(0, 1)), "function takes exactly 6 arguments (5 given)"),
    ((1, 0, 4, None, 5, b"a"), "cannot convert 'int' object to bytes"),
])
def test_the_native_reader_checks_every_batch_it_is_handed(tmp_path, monkeypatch, batch, reason):
    """Buffers that do not hold what the batch says fail the shard in one
    line, whoever made them; nothing is read outside them."""
    from vona_tokenizer import _parquet

    path = parquet_file(tmp_path / "s.parquet", {"text": pa.array(["unused"])})
    monkeypatch.setattr(_parquet, "batches", lambda p, key: iter([(1, 0, 4, None, int32s(0, 2), b"ok"), batch]))
    with pytest.raises(corpus.CorpusError) as e:
        corpus.count_corpus([path])
    assert str(e.value).startswith(f"{path}: ") and reason in str(e.value) and "\n" not in str(e.value)


def test_the_native_reader_takes_a_batch_at_an_offset_with_its_validity_bits(tmp_path, monkeypatch):
    from vona_tokenizer import _parquet

    path = parquet_file(tmp_path / "s.parquet", {"text": pa.array(["unused"])})
    # Values 1 to 10 of the buffers; bits 1, 4 and 9 are clear (nulls).
    validity = (0b11111111111 & ~(1 << 1) & ~(1 << 4) & ~(1 << 9)).to_bytes(2, "little")
    offsets = np.arange(12, dtype=np.int64).tobytes()
    batches = [(10, 1, 8, validity, offsets, b"abcdefghijk"), (2, 0, 0, None, None, None)]
    monkeypatch.setattr(_parquet, "batches", lambda p, key: iter(batches))
    assert list(corpus.iter_documents(path)) == list("cdfghik")
    counts = corpus.count_corpus([path])
    assert (counts.documents, counts.missing) == (7, 3 + 2)

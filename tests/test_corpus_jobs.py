"""Corpus jobs on this machine: shards to token files, exact counts from
mergeable per-shard results, credential scans, and how they fail."""

import gzip
import os
import random
import signal
import struct
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from byte_alphabet import write_tokenizer
from gzip_parts import write_gzip
from corpus_shards import IGNORED_LINES, boost_shards, doc, job_files, random_documents, write_shard
from vona_tokenizer import BPEEncoder, _corpus, corpus, count_frequencies, default_files
from vona_tokenizer.__main__ import main

DATA = os.path.join(os.path.dirname(__file__), "data")
GPT2 = (os.path.join(DATA, "gpt2", "tokenizer.json"), os.path.join(DATA, "gpt2", "vona_mapping.json"))
SECRET = "aws = 'AKIAIOSFODNN7EXAMPLE'"


def read_outputs(out_dir, report, shard_index):
    s = report.shards[shard_index]
    path = os.path.join(out_dir, s.tokens_file)
    ids = np.fromfile(path, dtype=np.dtype(report.dtype).newbyteorder("<"))
    if ids.size:  # memmap cannot map an empty file; a non-empty one must read the same
        assert np.array_equal(np.memmap(path, dtype=report.dtype, mode="r"), ids)
    bounds = np.load(os.path.join(out_dir, s.docs_file))
    assert bounds.dtype == np.int64 and bounds[0] == 0 and bounds[-1] == ids.size
    return [ids[bounds[i]:bounds[i + 1]].tolist() for i in range(len(bounds) - 1)]


@pytest.fixture(scope="module")
def shards(tmp_path_factory):
    folder = tmp_path_factory.mktemp("shards")
    rng = random.Random(3)
    texts = [random_documents(rng, 30), ["", "x", "def f():\n\treturn 1\r\n", "  \n "] + random_documents(rng, 3), []]
    paths = []
    for k, docs in enumerate(texts):
        lines = [doc(t) for t in docs] + IGNORED_LINES
        paths.append(write_shard(folder / f"s{k}.jsonl.gz", lines, crlf=k == 1))
    return paths, texts


def uint32_tokenizer(folder):
    # An added token far out makes the vocabulary larger than 16-bit ids allow.
    return write_tokenizer(folder, added=[("<|sep|>", 70000, True)], mapping={"value": 0xE000}, name="wide")


@pytest.mark.parametrize("files", ["default", "gpt2", "wide"])
@pytest.mark.parametrize("separator", [None, "last"])
def test_token_files_hold_the_ids_of_encode(tmp_path, shards, files, separator):
    paths, texts = shards
    tok = {"default": tuple(default_files()), "gpt2": GPT2, "wide": uint32_tokenizer(tmp_path)}[files]
    enc = BPEEncoder(*tok)
    sep = enc.vocab_size() - 1 if separator else None
    out = tmp_path / "out"
    report = corpus.encode_corpus(paths, out, *tok, separator=sep)
    assert report.dtype == ("uint32" if files == "wide" else "uint16")
    assert sorted(job_files(out)) == sorted(os.path.basename(f) for s in report.shards
                                            for f in (s.tokens_file, s.docs_file))
    assert corpus.read_manifest(out).shards == report.shards
    for k, docs in enumerate(texts):
        expected = [enc.encode(t) + ([sep] if sep is not None else []) for t in docs]
        assert read_outputs(out, report, k) == expected
        assert report.shards[k].documents == len(docs)
    assert report.tokens == sum(len(enc.encode(t)) + (sep is not None) for docs in texts for t in docs)


def test_default_tokenizer_and_rerun_replace_the_outputs(tmp_path, shards):
    paths, _ = shards
    first = corpus.encode_corpus(paths, tmp_path)
    before = job_files(tmp_path)
    second = corpus.encode_corpus(paths, tmp_path, *default_files())
    strip = [(s.tokens_file, s.docs_file) for s in first.shards]
    assert [os.path.dirname(s.tokens_file) for s in second.shards] != [os.path.dirname(f) for f, _ in strip]
    assert [s.documents for s in first.shards] == [s.documents for s in second.shards] and len(before) == 6
    assert job_files(tmp_path) == before  # and the first job's folder is gone


@pytest.mark.parametrize("weight", [0.25, 0.5, 0.1, 0.37, 1.0, 0.0])
def test_count_corpus_equals_count_frequencies(tmp_path, weight):
    paths = boost_shards(tmp_path)
    paths = paths + paths[:2]  # the same shard twice counts twice
    expected = count_frequencies(paths, weight, 64)
    counted = corpus.count_corpus(paths, weight, 64)
    assert counted == expected
    # Per-shard results, kept as files and merged later, give the same.
    for i, p in enumerate(paths):
        (tmp_path / f"r{i}.bin").write_bytes(corpus.count_shard(p, weight, 64))
    merged = corpus.merge_counts((tmp_path / f"r{i}.bin").read_bytes() for i in range(len(paths)))
    assert merged == expected
    assert merged.documents == counted.documents > 0


def test_halves_round_away_from_zero_across_shards(tmp_path):
    # 0.25 in each of two shards: each alone rounds to 0, together 0.5 rounds to 1.
    a = write_shard(tmp_path / "a.jsonl.gz", [doc("getValue")])
    b = write_shard(tmp_path / "b.jsonl.gz", [doc("getValue")])
    assert corpus.count_corpus([a, b], 0.25) == {"getValue": 2, "get": 1, "Value": 1}
    assert corpus.merge_counts([corpus.count_shard(p, 0.25) for p in (a, b)]) == {"getValue": 2, "get": 1, "Value": 1}
    assert corpus.count_corpus([a], 0.25) == {"getValue": 1}


@pytest.mark.parametrize("mutate, message", [
    (lambda b: b[:-1], "truncated"),
    (lambda b: b + b"\0", "trailing bytes"),
    (lambda b: b"X" + b[1:], "not a count result"),
    # The header is 54 bytes with the key "text"; the number of count entries follows it.
    (lambda b: b[:54] + b"\xff" * 8 + b[62:], "entry count larger than the data"),
    # A token counted 0 times (found by fuzzing): no shard can give it.
    (lambda b: b"VONACNT2" + struct.pack("<QdB", 64, 1.0, 0) + b"\x04text" + struct.pack("<QQQQ", 1, 0, 0, 1)
     + b"\x01a\x00" + struct.pack("<Q", 0), "a count is 0"),
    # The text key (a length, then its bytes) after the 25 bytes of magic and parameters.
    (lambda b: b[:25] + b"\x04te\xffx" + b[30:], "the text key is not UTF-8"),
    (lambda b: b[:25] + b"\x7f" + b[26:], "truncated header"),
])
def test_corrupt_count_results_are_refused(tmp_path, mutate, message):
    p = write_shard(tmp_path / "a.jsonl.gz", [doc("a bb getValue")])
    good = corpus.count_shard(p, 1.0)
    bad = mutate(good)
    with pytest.raises(ValueError, match=f"corrupt count result: {message}"):
        corpus.merge_counts([bad])


def count_result(documents=1, skipped=0, counts=((b"a", 1),), boosts=(), weight=1.0, skip=0, missing=0, key=b"text"):
    """A count result written by hand: any header, keys and values."""
    out = b"VONACNT2" + struct.pack("<QdB", 64, weight, skip) + bytes([len(key)]) + key
    out += struct.pack("<QQQQ", documents, skipped, missing, len(counts))
    for key, n in counts:
        out += bytes([len(key)]) + key + bytes([n])  # one-byte varints: keys and counts below 128
    out += struct.pack("<Q", len(boosts))
    for key, b in boosts:
        out += bytes([len(key)]) + key + struct.pack("<d", b)
    return out


# Results no count can give: bytes from another machine may be anything.
@pytest.mark.parametrize("results, message", [
    ([count_result(counts=[(b"", 3)])], "count result 0: corrupt count result: an empty key"),
    ([count_result(boosts=[(b"", 0.5)])], "count result 0: corrupt count result: an empty key"),
    ([count_result(), count_result(boosts=[(b"a", float("nan"))])], "count result 1: corrupt count result: a boost is NaN"),
    ([count_result(boosts=[(b"a", -0.5)])], "count result 0: corrupt count result: a boost is not positive"),
    ([count_result(boosts=[(b"a", 0.0)])], "count result 0: corrupt count result: a boost is not positive"),
    ([count_result(boosts=[(b"a", float("inf"))])], "count result 0: corrupt count result: a boost is infinite"),
    ([count_result(weight=0.0, boosts=[(b"a", 0.5)])],
     "count result 0: corrupt count result: boosts from a job without boosting"),
    ([count_result(skipped=1)],
     "count result 0: corrupt count result: skipped documents from a job without secret skipping"),
    ([count_result(documents=0)], "count result 0: corrupt count result: counts without documents"),
    ([count_result(counts=[(b"a", 0)])], "count result 0: corrupt count result: a count is 0"),
    ([count_result(), count_result(), count_result(documents=2**64 - 1)], "count result 2: document tally overflows"),
    ([count_result(skip=1, skipped=2**64 - 1), count_result(skip=1, skipped=2)],
     "count result 1: document tally overflows"),
    ([count_result(missing=5), count_result(missing=2**64 - 5)], "count result 1: document tally overflows"),
    ([count_result(), count_result(weight=0.5)],
     "count result 1: count results of jobs with different parameters cannot be merged"),
    ([count_result(), count_result(key=b"content")],
     "count result 1: count results of jobs with different text keys cannot be merged"),
])
def test_hostile_count_results_are_refused(results, message):
    with pytest.raises(ValueError) as e:
        corpus.merge_counts(results)
    assert str(e.value) == message


def test_extreme_count_results_that_a_count_can_give_are_merged():
    # An infinite weight makes infinite boosts; a huge finite one may too.
    for weight in (float("inf"), 1e300):
        assert corpus.merge_counts([count_result(weight=weight, boosts=[(b"b", float("inf"))])]) == {"a": 1, "b": 2**64 - 1}
    # Tallies up to the largest that fits.
    merged = corpus.merge_counts([count_result(documents=2**64 - 2, missing=3), count_result(documents=1, missing=2**64 - 4)])
    assert (merged.documents, merged.missing) == (2**64 - 1, 2**64 - 1)
    # A shard of lines without the text member alone: a result a count gives.
    assert corpus.merge_counts([count_result(documents=0, counts=(), missing=7)]).missing == 7


def test_results_of_different_jobs_are_not_merged(tmp_path):
    p = write_shard(tmp_path / "a.jsonl.gz", [doc("getValue")])
    with pytest.raises(ValueError, match="different parameters"):
        corpus.merge_counts([corpus.count_shard(p, 0.5), corpus.count_shard(p, 0.25)])
    with pytest.raises(ValueError, match="different parameters"):
        corpus.merge_counts([corpus.count_shard(p, 0.5), corpus.count_shard(p, 0.5, skip_secrets=True)])


def test_secrets_are_found_and_can_be_left_out(tmp_path):
    clean = [doc("def f(x):\n    return x"), doc("fooBar = 1")]
    a = write_shard(tmp_path / "a.jsonl.gz", [clean[0], "", doc(SECRET), '{"id": 2}', clean[1]])
    b = write_shard(tmp_path / "b.jsonl.gz", clean)
    c = write_shard(tmp_path / "c.jsonl.gz", [doc("-----BEGIN RSA PRIVATE KEY-----\nabc")])
    assert corpus.scan_corpus([a, b, c]) == [corpus.Finding(a, 3, "aws_access_key"),
                                             corpus.Finding(c, 1, "private_key_pem")]
    counted = corpus.count_corpus([a, b, c], 1.0, skip_secrets=True)
    assert counted == count_frequencies([b, b], 1.0, 64) and (counted.documents, counted.skipped) == (4, 2)
    report = corpus.encode_corpus([a, c], tmp_path / "out", skip_secrets=True)
    assert [(s.documents, s.skipped) for s in report.shards] == [(2, 1), (0, 1)]
    enc = BPEEncoder(*default_files())
    assert read_outputs(tmp_path / "out", report, 0) == [enc.encode(clean[0][0]), enc.encode(clean[1][0])]


def test_every_gzip_member_of_a_shard_is_read(tmp_path):
    # `cat a.gz b.gz` is one gzip file: a document in the second member is
    # counted, encoded and scanned like any other, by every reader.
    first = [doc("def f(x):\n    return x"), "", '{"id": 2}']
    second = [doc(SECRET), doc("fooBar = 1")]
    a = write_shard(tmp_path / "a.gz", first)
    b = write_shard(tmp_path / "b.gz", second)
    both = tmp_path / "both.jsonl.gz"
    both.write_bytes(open(a, "rb").read() + open(b, "rb").read())
    both = str(both)
    plain = write_shard(tmp_path / "plain.jsonl.gz", first + second)
    texts = [first[0][0], SECRET, "fooBar = 1"]

    assert corpus.scan_corpus([both]) == [corpus.Finding(both, 4, "aws_access_key")]
    assert count_frequencies([both], 1.0, 64) == count_frequencies([plain], 1.0, 64)
    counted = corpus.count_corpus([both], 1.0)
    assert counted == count_frequencies([plain], 1.0, 64) and counted.documents == 3
    assert corpus.merge_counts([corpus.count_shard(both, 1.0)]) == counted
    report = corpus.encode_corpus([both], tmp_path / "out")
    enc = BPEEncoder(*default_files())
    assert read_outputs(tmp_path / "out", report, 0) == [enc.encode(t) for t in texts]
    reader = _corpus.ShardReader(both, "text")
    assert reader.read(2) == [(1, texts[0]), (4, texts[1])]
    assert reader.read(100) == [(5, texts[2])]
    assert reader.read(100) == [] and reader.read(1) == []


def test_shard_reader_batches_and_faults(tmp_path):
    texts = [f"doc {i} " + "x" * (i * 50_000) for i in range(0, 200, 20)]  # up to 9.5 MB each
    path = write_shard(tmp_path / "s.jsonl.gz", [doc(t) for t in texts] + IGNORED_LINES)
    reader = _corpus.ShardReader(path, "text")
    got = []
    while batch := reader.read(3):
        assert 1 <= len(batch) <= 3
        got += batch
    assert got == [(i + 1, t) for i, t in enumerate(texts)]
    # A fault ends the reading: the documents before it, then the fault at every call.
    bad = tmp_path / "bad.jsonl.gz"
    bad.write_bytes(gzip.compress(b'{"text": "a"}\n{"text": "b"}\n{"text": \n'))
    reader = _corpus.ShardReader(bad, "text")
    assert reader.read(2) == [(1, "a"), (2, "b")]
    for _ in range(2):
        with pytest.raises(OSError, match="^shard JSON parse error: EOF while parsing a value at line 3 column 9$"):
            reader.read(2)
    with pytest.raises(OSError, match=r"^No such file or directory \(os error 2\)$"):
        _corpus.ShardReader(tmp_path / "missing.gz", "text").read(1)
    with pytest.raises(ValueError, match="at least 1"):
        _corpus.ShardReader(path, "text").read(0)


@pytest.mark.parametrize("content, reason", [
    (b"not gzip", "not a supported shard format (JSON lines, gzip- or zstd-compressed or plain, or Parquet)"),
    (b"\x1f\x8b", "truncated gzip stream (ends inside member 1 at byte 2)"),
    ("gz:{\n", "shard JSON parse error: "),
    ("gz:\xff", "stream did not contain valid UTF-8"),
    (None, "No such file or directory (os error 2)"),
])
@pytest.mark.parametrize("job", ["encode", "count", "scan"])
def test_a_bad_shard_fails_the_job_naming_it(tmp_path, content, reason, job):
    good = write_shard(tmp_path / "good.jsonl.gz", [doc(t) for t in random_documents(random.Random(1), 50)])
    bad = str(tmp_path / "bad.jsonl.gz")
    if isinstance(content, str):
        with gzip.open(bad, "wb") as f:
            f.write(content[3:].encode("latin-1"))
    elif content is not None:
        open(bad, "wb").write(content)
    out = tmp_path / "out"
    run = {"encode": lambda: corpus.encode_corpus([good, bad, good.replace("good", "good2")], out),
           "count": lambda: corpus.count_corpus([good, bad], 1.0),
           "scan": lambda: corpus.scan_corpus([good, bad])}[job]
    if job == "encode":
        os.link(good, good.replace("good", "good2"))
    with pytest.raises(corpus.CorpusError) as e:
        run()
    assert str(e.value).startswith(f"{bad}: {reason}")
    assert not out.exists()  # the failed job made the folder and removed it again


def test_output_folder_faults_are_clear(tmp_path, shards):
    paths, _ = shards
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(corpus.CorpusError, match=f"cannot create output folder {blocker}"):
        corpus.encode_corpus(paths, blocker)
    with pytest.raises(corpus.CorpusError, match="would write the same output files"):
        corpus.encode_corpus([paths[0], paths[0]], tmp_path / "out")
    with pytest.raises(ValueError, match="separator"):
        corpus.encode_corpus(paths, tmp_path / "out", separator=10**6)


CHILD = textwrap.dedent("""
    import os, resource, signal, sys
    from vona_tokenizer import corpus
    mode, shard, out = sys.argv[1:4]
    if mode == "full":
        # A file-size limit stands in for a full disk: writes fail with EFBIG.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
    try:
        corpus.encode_corpus([shard], out, progress=False)
    except corpus.CorpusError as e:
        print("error:", e)
        sys.exit(3)
    except KeyboardInterrupt:
        print("interrupted")
        sys.exit(4)
""")


def run_child(*args, **kw):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen([sys.executable, "-c", CHILD, *map(str, args)], stdout=subprocess.PIPE, text=True,
                            env=env, cwd="/", **kw)


def test_a_full_disk_is_a_clear_error_and_leaves_nothing(tmp_path):
    rng = random.Random(5)
    shard = write_shard(tmp_path / "big.jsonl.gz", [doc(t) for t in random_documents(rng, 3000, 60)])
    out = tmp_path / "out"
    child = run_child("full", shard, out)
    stdout, _ = child.communicate(timeout=120)
    assert child.returncode == 3, stdout
    assert "error: cannot write" in stdout and "File too large (os error 27)" in stdout
    assert not out.exists()


def test_ctrl_c_stops_a_job_within_a_second(tmp_path):
    fifo = tmp_path / "never-written.jsonl.gz"
    os.mkfifo(fifo)  # a shard whose data never comes
    out = tmp_path / "out"
    child = run_child("wait", fifo, out)
    import time

    deadline = time.monotonic() + 60
    while not out.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)
    child.send_signal(signal.SIGINT)
    start = time.monotonic()
    stdout, _ = child.communicate(timeout=60)
    assert child.returncode == 4 and "interrupted" in stdout
    assert time.monotonic() - start < 5  # a hang guard; it takes well under a second
    assert not out.exists()


def test_cli_jobs(tmp_path, capsys):
    a = write_shard(tmp_path / "a.jsonl.gz", [doc("getValue getValue foo"), doc(SECRET)])
    plain = tmp_path / "plain.txt"
    plain.write_text(SECRET)
    assert main(["encode-corpus", a, "--out", str(tmp_path / "out"), "--separator", "50256", "--skip-secrets"]) == 0
    line = capsys.readouterr().out
    assert "documents: 1" in line and "skipped for credentials: 1" in line
    enc = BPEEncoder(*default_files())
    ids = np.frombuffer(job_files(tmp_path / "out")["a.uint16.bin"], dtype="<u2").tolist()
    assert ids == enc.encode("getValue getValue foo") + [50256]

    counts_file = tmp_path / "counts.json"
    assert main(["count", a, "--boost-weight", "0.5", "--skip-secrets", "--json", str(counts_file)]) == 0
    assert "skipped for credentials: 1" in capsys.readouterr().out
    # Most frequent first, then by token: the same counts give the same bytes.
    assert counts_file.read_text() == '{"getValue": 2, "Value": 1, "foo": 1, "get": 1}\n'
    assert main(["count", a, "--boost-weight", "0.5", "--skip-secrets", "--json", str(counts_file)]) == 0
    assert counts_file.read_text() == '{"getValue": 2, "Value": 1, "foo": 1, "get": 1}\n'
    capsys.readouterr()

    assert main(["scan", a, str(plain)]) == 1
    assert capsys.readouterr().out.splitlines() == [f"{a}:2: aws_access_key", f"{plain}: aws_access_key"]

    assert main(["encode-corpus", str(tmp_path / "missing.jsonl.gz"), "--out", str(tmp_path / "o2")]) == 1
    assert capsys.readouterr().err.strip() == (
        f"vona-tokenizer: error: encoding failed: {tmp_path / 'missing.jsonl.gz'}: "
        "No such file or directory (os error 2)")


def test_native_arguments_are_checked(tmp_path):
    enc = BPEEncoder(*GPT2)
    with pytest.raises(TypeError, match="argument 'encoder'"):
        _corpus.encode_shards(object(), [], [], [], None, False, "text", None, None, None)
    with pytest.raises(ValueError, match="differ in length"):
        _corpus.encode_shards(enc, ["a"], [], [], None, False, "text", None, None, None)
    with pytest.raises(TypeError, match="argument 'progress'"):
        _corpus.scan_shards([], "text", 5)
    merge = _corpus.CountMerge()
    merge.finish()
    with pytest.raises(ValueError, match="finished"):
        merge.add(b"")


# ---- the output folder: one complete job at a time ----------------------------


def tree(folder):
    """Every entry under folder with its bytes (None for a folder, the target
    for a link): what a job that must touch nothing must leave as it was."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            p = os.path.join(root, name)
            rel = os.path.relpath(p, folder)
            found[rel] = (os.readlink(p) if os.path.islink(p) else None if os.path.isdir(p)
                          else open(p, "rb").read() if os.path.isfile(p) else "not a file")
    return found


@pytest.mark.parametrize("rerun", ["fails", "interrupted", "fewer shards"])
def test_a_rerun_leaves_the_previous_job_or_replaces_it_whole(tmp_path, shards, rerun, monkeypatch):
    paths, _ = shards
    out = tmp_path / "out"
    corpus.encode_corpus(paths, out)
    before = tree(out)
    if rerun == "fewer shards":
        corpus.encode_corpus(paths[1:], out)
        assert sorted(job_files(out)) == ["s1.docs.npy", "s1.uint16.bin", "s2.docs.npy", "s2.uint16.bin"]
        return
    if rerun == "fails":
        with pytest.raises(corpus.CorpusError, match="missing.jsonl.gz"):
            corpus.encode_corpus(paths + [str(tmp_path / "missing.jsonl.gz")], out)
    else:
        def interrupt(*args):
            raise KeyboardInterrupt

        monkeypatch.setattr(_corpus, "encode_shards", interrupt)
        with pytest.raises(KeyboardInterrupt):
            corpus.encode_corpus(paths, out)
    assert tree(out) == before  # the lock file and the new job's folder are gone again


def test_a_second_job_into_a_folder_in_use_fails_at_once_and_touches_nothing(tmp_path, shards, capsys):
    import gzip
    import json
    import threading

    paths, _ = shards
    out = tmp_path / "out"
    first = corpus.encode_corpus(paths, out)
    fifo = tmp_path / "held.jsonl.gz"
    os.mkfifo(fifo)  # the running job waits on it until the test writes it
    child = run_child("wait", fifo, out)
    try:
        def running_job_files():  # the running job's temporary files, once it made them
            old = os.path.dirname(first.shards[0].tokens_file)
            return [f for e in os.listdir(out) if e.startswith(corpus.JOB_PREFIX) and e != old
                    for f in os.listdir(out / e) if f.startswith(".vona-tmp-")]

        deadline = time.monotonic() + 60
        while len(running_job_files()) < 2 and time.monotonic() < deadline:
            time.sleep(0.02)
        during = tree(out)
        with pytest.raises(corpus.CorpusError, match=f"output folder {out} is in use by another job"):
            corpus.encode_corpus(paths, out)
        assert main(["encode-corpus", *paths, "--out", str(out)]) == 1
        assert capsys.readouterr().err == (
            f"vona-tokenizer: error: encoding failed: output folder {out} is in use by another job\n")
        assert tree(out) == during
        # Meanwhile the folder's complete job is the first one, whole.
        assert corpus.read_manifest(out).shards == first.shards
        for s in first.shards:
            assert (out / s.tokens_file).exists() and (out / s.docs_file).exists()
        data = gzip.compress(json.dumps({"text": "held back"}).encode() + b"\n")
        threading.Thread(target=lambda: open(fifo, "wb").write(data), daemon=True).start()
        stdout, _ = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
    assert child.returncode == 0, stdout
    files = job_files(out)  # the second job replaced the first, whole
    assert np.frombuffer(files["held.uint16.bin"], "<u2").tolist() == BPEEncoder(*default_files()).encode("held back")


# Shard names whose outputs look like names of the folder's scheme or of
# another shard's temporary file, and files of the user's that do.
LOOKALIKE_STEMS = ["a", "a.uint16.bin.part-1", ".vona-tmp-0123456789abcdef", "vona-job-0123456789abcdef",
                   "manifest", ".vona-lock"]
USER_FILES = ["notes.txt", ".vona-tmp-notes", "vona-job-notes", "a.uint16.bin", "a.uint16.bin.part-1"]


def test_names_that_look_like_the_schemes_are_left_alone(tmp_path):
    enc = BPEEncoder(*default_files())
    (tmp_path / "shards").mkdir()
    paths = [write_shard(tmp_path / "shards" / f"{stem}.jsonl.gz", [doc(f"text of {stem}")])
             for stem in LOOKALIKE_STEMS]
    out = tmp_path / "out"
    out.mkdir()
    for name in USER_FILES:
        (out / name).write_text("mine")
    corpus.encode_corpus(paths, out)
    corpus.encode_corpus(paths, out)  # replaces the first job
    with pytest.raises(corpus.CorpusError):
        corpus.encode_corpus(paths + [str(tmp_path / "missing.jsonl.gz")], out)
    files = job_files(out, keep=USER_FILES)
    for stem in LOOKALIKE_STEMS:
        assert np.frombuffer(files[f"{stem}.uint16.bin"], "<u2").tolist() == enc.encode(f"text of {stem}")
    assert all((out / name).read_text() == "mine" for name in USER_FILES)


@pytest.mark.parametrize("name, planted, error", [
    (corpus.MANIFEST, "symlink", None),
    (corpus.MANIFEST, "fifo", None),
    (corpus.LOCK, "symlink", "cannot lock output folder .*: a symbolic link is in the way"),
    (corpus.LOCK, "fifo", "cannot lock output folder .*: .vona-lock is not a regular file"),
    ("counts.json", "symlink", None),
    ("mapping.json", "symlink", None),
    ("tokenizer.json", "symlink", None),
    # A temporary name, fixed through the helper that writes every file.
    (".vona-tmp-fixed", "symlink", "File exists"),
])
def test_a_planted_name_is_never_written_through(tmp_path, shards, name, planted, error):
    from vona_tokenizer import _files, mapping

    paths, _ = shards
    victim = tmp_path / "victim"
    victim.write_bytes(b"precious")
    out = tmp_path / "out"
    out.mkdir()
    if planted == "symlink":
        (out / name).symlink_to(victim)
    else:
        os.mkfifo(out / name)
    before = tree(out)
    if name in (corpus.MANIFEST, corpus.LOCK):
        run = lambda: corpus.encode_corpus(paths, out)  # noqa: E731
    elif name == "counts.json":
        run = lambda: main(["count", paths[0], "--json", str(out / name)])  # noqa: E731
    elif name.endswith(".json"):
        run = lambda: mapping.build_mapping({"getValue": 5, "value": 3}, 1, GPT2[0], out)  # noqa: E731
    else:
        run = lambda: _files.write_file(out / "dest", "data", temp=name)  # noqa: E731
    if error is None:
        run()
        assert stat_is_regular(out / name)  # the planted entry was replaced, not written through
    else:
        with pytest.raises(OSError, match=error):
            run()
        assert tree(out) == before
    assert victim.read_bytes() == b"precious"


def stat_is_regular(path):
    import stat

    return stat.S_ISREG(os.lstat(path).st_mode)


CRASH_CHILD = textwrap.dedent("""
    import sys
    from vona_tokenizer import corpus
    out, shards = sys.argv[1], sys.argv[2:]
    print("ready", flush=True)
    corpus.encode_corpus(shards, out, progress=False)
""")


def test_a_job_killed_at_any_moment_leaves_one_complete_job(tmp_path):
    """Jobs with two different shard lists (one shard in both) are killed
    at moments spread over a job's run. After each kill, whenever there is a
    manifest it lists exactly the files of its job folder, each the bytes a
    job gives; the next job removes what the killed one left."""
    rng = random.Random(13)
    (tmp_path / "shards").mkdir()
    shard = lambda name, n: write_shard(tmp_path / "shards" / f"{name}.jsonl.gz",  # noqa: E731
                                        [doc(t) for t in random_documents(rng, n, 60)])
    common = shard("common", 1500)
    lists = [[common] + [shard(f"a{k}", 1500) for k in range(3)], [shard("b0", 2000), common]]
    expected = {}
    for k, paths in enumerate(lists):
        corpus.encode_corpus(paths, tmp_path / f"ref{k}")
        expected.update(job_files(tmp_path / f"ref{k}"))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = tmp_path / "out"

    def start(paths):
        child = subprocess.Popen([sys.executable, "-c", CRASH_CHILD, str(out), *paths], stdout=subprocess.PIPE,
                                 text=True, env=env, cwd="/")
        assert child.stdout.readline() == "ready\n"
        return child

    child = start(lists[0])
    t0 = time.monotonic()
    child.wait(timeout=120)
    whole = time.monotonic() - t0  # how long a job runs, from "ready" to its end
    runs = 8
    for i in range(runs):
        child = start(lists[i % 2])
        time.sleep(whole * 1.2 * (i + rng.random()) / runs)
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=60)
        top = os.listdir(out)
        assert set(top) <= {corpus.MANIFEST, corpus.LOCK} | {e for e in top if e.startswith(corpus.JOB_PREFIX)}
        if corpus.MANIFEST in top:
            report = corpus.read_manifest(out)
            listed = [f for s in report.shards for f in (s.tokens_file, s.docs_file)]
            job = os.path.dirname(listed[0])
            assert sorted(os.listdir(out / job)) == sorted(os.path.basename(f) for f in listed)
            for f in listed:
                assert (out / f).read_bytes() == expected[os.path.basename(f)], f
    corpus.encode_corpus(lists[0], out)
    assert job_files(out) == job_files(tmp_path / "ref0")


# Lines that Python's json reads: iter_documents follows the jobs' reader,
# which refuses what is not JSON and reads a lone surrogate as U+FFFD.
@pytest.mark.parametrize("line, documents", [
    ('{"text": NaN}', None),
    ('{"text": -Infinity}', None),
    ('{"text": "a\\ud800b"}', ["fine", "a\ufffdb"]),
    ('{"n": 1e999, "text": "big"}', ["fine", "big"]),
    ("1e999", ["fine"]),
])
def test_iter_documents_reads_as_the_jobs_read(tmp_path, line, documents):
    import json

    json.loads(line)
    shard = write_shard(tmp_path / "s.jsonl.gz", [doc("fine"), line])
    if documents is None:
        with pytest.raises(corpus.CorpusError, match=f"^{shard}: shard JSON parse error: ") as e:
            list(corpus.iter_documents(shard))
        with pytest.raises(corpus.CorpusError) as job:
            corpus.count_corpus([shard])
        assert str(e.value) == str(job.value)
        return
    assert list(corpus.iter_documents(shard)) == documents
    assert corpus.count_corpus([shard]).documents == len(documents)


LONG_MERGE = textwrap.dedent("""
    import sys
    from vona_tokenizer import BPEEncoder, _corpus
    tokenizer, mapping, shard, tokens, docs = sys.argv[1:6]
    enc = BPEEncoder(tokenizer, mapping)
    print("ready", flush=True)
    try:
        _corpus.encode_shards(enc, [shard], [tokens], [docs], None, False, "text", None, None, None)
    except KeyboardInterrupt:
        print("interrupted")
        sys.exit(4)
    print("finished")
""")


def test_ctrl_c_stops_the_merge_of_one_long_word(tmp_path):
    # One document that is a single 64 MiB pre-token: its merge runs for
    # seconds on a pool worker, which must look for the stop meanwhile.
    shard = tmp_path / "word.jsonl.gz"
    write_gzip(shard, [(b'{"text": "', 1), (b"a" * (1 << 20), 64), (b'"}\n', 1)])
    tokens, docs = tmp_path / "w.bin", tmp_path / "w.docs.npy"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", LONG_MERGE, *GPT2, shard, tokens, docs], stdout=subprocess.PIPE,
                             text=True, env=env, cwd="/")
    assert child.stdout.readline() == "ready\n"
    time.sleep(2.0)  # reading and splitting the line take about a second; then the merge
    child.send_signal(signal.SIGINT)
    start = time.monotonic()
    stdout, _ = child.communicate(timeout=120)
    assert (child.returncode, stdout) == (4, "interrupted\n")
    assert time.monotonic() - start < 10  # a hang guard; it takes well under a second
    assert sorted(os.listdir(tmp_path)) == ["word.jsonl.gz"]

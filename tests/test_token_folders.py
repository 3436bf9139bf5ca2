"""Token folders: the manifest's provenance, resumed jobs (after a kill
too), bos and separator ids, and reading a folder back with TokenFiles."""

import dataclasses
import hashlib
import itertools
import json
import re
import os
import random
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from corpus_shards import doc, job_files, parquet_bytes, random_documents, write_shard
from vona_tokenizer import BPEEncoder, _corpus, corpus, default_files
from vona_tokenizer.__main__ import main

HERE = os.path.dirname(__file__)
GPT2 = (os.path.join(HERE, "data", "gpt2", "tokenizer.json"), os.path.join(HERE, "data", "gpt2", "vona_mapping.json"))
EOT = 50256
SECRET = "aws = 'AKIAIOSFODNN7EXAMPLE'"


def make_shards(folder, sizes=(12, 0, 7, 20, 3), seed=5, parquet=()):
    """Gzip shards, those of the indices in parquet written as Parquet."""
    rng = random.Random(seed)
    paths, texts = [], []
    for k, n in enumerate(sizes):
        docs = random_documents(rng, n, words=rng.randint(1, 30))
        if k in parquet:
            path = folder / f"p{k}.parquet"
            path.write_bytes(parquet_bytes([json.dumps({"text": t}) for t in docs], row_group_size=5))
            paths.append(str(path))
        else:
            paths.append(write_shard(folder / f"p{k}.jsonl.gz", [doc(t) for t in docs]))
        texts.append(docs)
    return paths, texts


@pytest.fixture(scope="module")
def shards(tmp_path_factory):
    return make_shards(tmp_path_factory.mktemp("shards"))


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def raw_documents(out_dir, entry, dtype):
    ids = np.fromfile(os.path.join(out_dir, entry.tokens_file), dtype=dtype)
    bounds = np.load(os.path.join(out_dir, entry.docs_file))
    return [ids[bounds[i]:bounds[i + 1]].tolist() for i in range(len(bounds) - 1)]


# ---- the manifest -----------------------------------------------------------


@pytest.mark.parametrize("files", ["default", "gpt2"])
def test_manifest_records_where_the_tokens_came_from(tmp_path, files):
    paths, _ = make_shards(tmp_path, sizes=(4, 0))
    secret_shard = write_shard(tmp_path / "sec.jsonl.gz", [doc(SECRET), doc("fine")])
    paths.append(secret_shard)
    tok = (None, None) if files == "default" else GPT2
    report = corpus.encode_corpus(paths, tmp_path / "out", *tok, separator=EOT, bos=EOT - 1, skip_secrets=True,
                                  progress=False)
    with open(tmp_path / "out" / corpus.MANIFEST, encoding="utf-8") as f:
        m = json.load(f)
    assert set(m) == {"job", "version", "dtype", "vocab_size", "tokenizer", "mapping", "tokenizer_sha256",
                      "mapping_sha256", "text_key", "separator", "bos", "skip_secrets", "documents", "tokens",
                      "skipped", "missing", "shards"}
    # pyproject.toml's version line, read without tomllib (3.11+) so the tests run on 3.10 too.
    with open(os.path.join(HERE, "..", "pyproject.toml"), encoding="utf-8") as f:
        assert m["version"] == re.search(r'(?m)^version = "([^"]+)"', f.read()).group(1)
    hashed = tuple(default_files()) if files == "default" else GPT2
    assert (m["tokenizer_sha256"], m["mapping_sha256"]) == (sha256(hashed[0]), sha256(hashed[1]))
    assert (m["tokenizer"], m["mapping"]) == (("default", "default") if files == "default" else GPT2)
    assert (m["text_key"], m["separator"], m["bos"], m["skip_secrets"]) == ("text", EOT, EOT - 1, True)
    assert m["skipped"] == 1 and m["documents"] == 5
    for entry, path in zip(m["shards"], paths):
        st = os.stat(path)
        assert set(entry) == {"shard", "tokens_file", "docs_file", "documents", "tokens", "skipped", "missing",
                              "path", "size", "mtime_ns"}
        assert (entry["path"], entry["size"], entry["mtime_ns"], entry["missing"]) == (
            os.path.abspath(path), st.st_size, st.st_mtime_ns, 0)
    assert [e["skipped"] for e in m["shards"]] == [0, 0, 1]
    assert [e["documents"] for e in m["shards"]] == [4, 0, 1]
    assert corpus.read_manifest(tmp_path / "out") == dataclasses.replace(report, seconds=0.0, encoded=[])


def test_a_loaded_encoder_is_used_as_it_is(tmp_path, shards):
    paths, _ = shards
    files = [shutil.copyfile(f, tmp_path / os.path.basename(f)) for f in GPT2]
    enc = BPEEncoder(*map(str, files))
    for f in files:
        os.remove(f)  # no load of its own: the job uses the encoder's model
    report = corpus.encode_corpus(paths, tmp_path / "enc", enc, separator=EOT, progress=False)
    by_path = corpus.encode_corpus(paths, tmp_path / "path", *GPT2, separator=EOT, progress=False)
    assert job_files(tmp_path / "enc") == job_files(tmp_path / "path")
    assert [dataclasses.replace(s, tokens_file="", docs_file="") for s in report.shards] == [
        dataclasses.replace(s, tokens_file="", docs_file="") for s in by_path.shards]
    with open(tmp_path / "enc" / corpus.MANIFEST, encoding="utf-8") as f:
        m = json.load(f)
    assert [m[k] for k in ("tokenizer", "mapping", "tokenizer_sha256", "mapping_sha256")] == [None] * 4
    # Without its files nothing can be matched to earlier outputs, and a
    # cluster worker could not load it.
    for kw, message in [({"resume": True}, "resume needs the tokenizer as paths"),
                        ({"client": object()}, "a cluster job needs the tokenizer as paths"),
                        ({"mapping": GPT2[1]}, "a mapping was given with a BPEEncoder")]:
        with pytest.raises(ValueError, match=message):
            corpus.encode_corpus(paths, tmp_path / "enc", enc, progress=False, **kw)
    assert job_files(tmp_path / "enc") == job_files(tmp_path / "path")
    # Nor does a resume by paths take the encoder's outputs for its own.
    again = corpus.encode_corpus(paths, tmp_path / "enc", *GPT2, separator=EOT, resume=True, progress=False)
    assert again.encoded == list(range(len(paths)))


# ---- bos and separator ------------------------------------------------------


@pytest.mark.parametrize("bos, separator", [(None, None), (EOT, None), (None, EOT), (7, EOT), (EOT, EOT)])
def test_bos_goes_before_and_separator_after_each_document(tmp_path, shards, bos, separator):
    paths, texts = shards
    enc = BPEEncoder(*GPT2)
    report = corpus.encode_corpus(paths, tmp_path / "out", *GPT2, bos=bos, separator=separator, progress=False)
    assert report.bos == bos and report.separator == separator
    for k, entry in enumerate(report.shards):
        expected = [([bos] if bos is not None else []) + enc.encode(t) + ([separator] if separator is not None else [])
                    for t in texts[k]]
        assert raw_documents(tmp_path / "out", entry, report.dtype) == expected


@pytest.mark.parametrize("option, value", [("bos", 50257), ("bos", -1), ("bos", True), ("separator", 10**9),
                                           ("separator", 2.0)])
def test_ids_outside_the_vocabulary_are_refused(tmp_path, shards, option, value):
    with pytest.raises(ValueError, match=rf"^{option} .* is not an id of the vocabulary \(size 50257\)$"):
        corpus.encode_corpus(shards[0], tmp_path / "out", GPT2[0], **{option: value})
    assert not (tmp_path / "out").exists()


def test_ids_are_checked_natively_and_on_the_command_line(tmp_path, shards, capsys):
    enc = BPEEncoder(*GPT2)
    with pytest.raises(ValueError, match=r"^bos 50257 is not an id of the vocabulary \(size 50257\)$"):
        _corpus.encode_shards(enc, [], [], [], None, False, "text", None, 50257, None)
    assert main(["encode-corpus", shards[0][0], "--out", str(tmp_path / "o"), "--tokenizer", GPT2[0],
                 "--bos", "50257"]) == 1
    assert capsys.readouterr().err == ("vona-tokenizer: error: bos 50257 is not an id of the vocabulary "
                                       "(size 50257)\n")


# ---- resume -----------------------------------------------------------------


def test_a_resume_of_a_finished_job_encodes_only_changed_shards(tmp_path):
    paths, _ = make_shards(tmp_path, parquet=(2, 3))
    out = tmp_path / "out"
    first = corpus.encode_corpus(paths, out, *GPT2, separator=EOT, progress=False)
    assert first.encoded == list(range(len(paths)))
    again = corpus.encode_corpus(paths, out, *GPT2, separator=EOT, resume=True, progress=False)
    assert again.encoded == []
    assert again.shards != first.shards  # a new job folder...
    files = job_files(out)  # a new job folder holding the same files
    os.utime(paths[3], ns=(1, 1))
    third = corpus.encode_corpus(paths, out, *GPT2, separator=EOT, resume=True, progress=False)
    assert third.encoded == [3]
    assert job_files(out) == files
    fresh = corpus.encode_corpus(paths, tmp_path / "fresh", *GPT2, separator=EOT, progress=False)
    assert job_files(tmp_path / "fresh") == files
    assert [s.tokens for s in third.shards] == [s.tokens for s in fresh.shards]


def test_kept_shards_are_hard_links_of_the_earlier_job(tmp_path):
    paths, _ = make_shards(tmp_path, sizes=(3, 4))
    out = tmp_path / "out"
    corpus.encode_corpus(paths, out, *GPT2, progress=False)
    before = os.stat(out / corpus.read_manifest(out).shards[0].tokens_file).st_ino
    again = corpus.encode_corpus(paths, out, *GPT2, resume=True, progress=False)
    assert os.stat(out / again.shards[0].tokens_file).st_ino == before


def _tweak_tokenizer(tmp_path, paths, kw):
    with open(kw["tokenizer"], "a", encoding="utf-8") as f:
        f.write("\n")  # the same vocabulary, other bytes


def _truncate_one(tmp_path, paths, kw):
    entry = corpus.read_manifest(tmp_path / "out").shards[2]
    os.truncate(tmp_path / "out" / entry.tokens_file, 2)


@pytest.mark.parametrize("change, redone", [
    ({"separator": EOT - 1}, "all"),
    ({"bos": EOT}, "all"),
    ({"skip_secrets": True}, "all"),
    (_tweak_tokenizer, "all"),
    (_truncate_one, [2]),
    ({}, []),
])
def test_a_resume_with_other_settings_redoes_the_shards(tmp_path, change, redone):
    paths, _ = make_shards(tmp_path)
    tok = tmp_path / "tok.json"
    shutil.copyfile(GPT2[0], tok)
    kw = {"tokenizer": str(tok), "mapping": GPT2[1], "separator": EOT, "progress": False}
    corpus.encode_corpus(paths, tmp_path / "out", **kw)
    if callable(change):
        change(tmp_path, paths, kw)
    else:
        kw.update(change)
    report = corpus.encode_corpus(paths, tmp_path / "out", resume=True, **kw)
    assert report.encoded == (list(range(len(paths))) if redone == "all" else redone)
    fresh = corpus.encode_corpus(paths, tmp_path / "fresh", **kw)
    assert job_files(tmp_path / "out") == job_files(tmp_path / "fresh")
    assert fresh.encoded == list(range(len(paths)))


KILLED_JOB = textwrap.dedent("""
    import sys
    from vona_tokenizer import corpus
    out, tok, mapping, *paths = sys.argv[1:]
    corpus.encode_corpus(paths, out, tok, mapping, bos=50256, progress=False)
    print("finished")
""")


def test_a_job_killed_midway_resumes_with_only_the_unfinished_shards(tmp_path):
    paths, _ = make_shards(tmp_path, sizes=(5, 8, 3, 0, 9, 4), parquet=(1, 4))
    out = tmp_path / "out"
    # A FIFO in place of one shard: its job blocks on it until killed, with
    # every other shard finished.
    real = tmp_path / "real.gz"
    os.replace(paths[2], real)
    os.mkfifo(paths[2])
    proc = subprocess.Popen([sys.executable, "-c", KILLED_JOB, str(out), *GPT2, *paths],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=tmp_path)
    try:
        deadline = time.monotonic() + 60
        while True:
            records = [p for p in out.glob("vona-job-*/*" + corpus.SHARD_RECORD_SUFFIX)] if out.exists() else []
            if len(records) == len(paths) - 1 or time.monotonic() > deadline or proc.poll() is not None:
                break
            time.sleep(0.02)
        assert len(records) == len(paths) - 1, proc.poll()
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=60)
    assert not (out / corpus.MANIFEST).exists()
    os.unlink(paths[2])
    os.replace(real, paths[2])
    report = corpus.encode_corpus(paths, out, *GPT2, bos=EOT, resume=True, progress=False)
    assert report.encoded == [2]
    corpus.encode_corpus(paths, tmp_path / "fresh", *GPT2, bos=EOT, progress=False)
    # The killed job's folder is gone; the files are those of a job never killed.
    assert job_files(out) == job_files(tmp_path / "fresh")
    # Killed again after the resume's commit would be nothing to redo.
    assert corpus.encode_corpus(paths, out, *GPT2, bos=EOT, resume=True, progress=False).encoded == []


def test_resume_on_the_command_line(tmp_path, shards, capsys):
    args = ["encode-corpus", *shards[0], "--out", str(tmp_path / "o"), "--bos", str(EOT)]
    assert main(args) == 0
    capsys.readouterr()
    assert main([*args, "--resume"]) == 0
    assert f"({len(shards[0])} carried over from an earlier job)" in capsys.readouterr().out


# ---- reading a folder back --------------------------------------------------


@pytest.fixture(scope="module")
def folder(tmp_path_factory, shards):
    out = tmp_path_factory.mktemp("folder") / "out"
    corpus.encode_corpus(shards[0], out, *GPT2, bos=EOT, separator=EOT - 1, progress=False)
    return out


def test_token_files_give_each_document_as_encode_does(folder, shards):
    enc = BPEEncoder(*GPT2)
    texts = [t for docs in shards[1] for t in docs]
    files = corpus.TokenFiles(folder)
    assert len(files) == len(texts)
    assert files.tokens == sum(len(enc.encode(t)) + 2 for t in texts)
    for i, t in enumerate(texts):
        ids = files[i]
        assert ids.tolist() == [EOT, *enc.encode(t), EOT - 1]
        assert files[i - len(texts)].tolist() == ids.tolist()
        assert files.decode(i, enc) == enc.decode([EOT]) + t + enc.decode([EOT - 1])
    view = files[0]
    assert not view.flags.owndata and not view.flags.writeable  # a view into the mapped file
    for bad in (len(texts), -len(texts) - 1):
        with pytest.raises(IndexError):
            files[bad]
    with pytest.raises(TypeError):
        files["0"]


def test_windows_are_reproducible_slices_of_the_whole_stream(folder):
    files = corpus.TokenFiles(folder)
    report = corpus.read_manifest(folder)
    stream = np.concatenate([np.fromfile(folder / s.tokens_file, dtype=np.uint16) for s in report.shards])
    ends = np.cumsum([s.tokens for s in report.shards])[:-1]
    block = 37
    windows = list(files.windows(block, seed=11, count=300))
    assert len(windows) == 300
    starts = np.random.default_rng(11).integers(0, stream.size - block, size=300)
    crossing = 0
    for w, s in zip(windows, starts):
        assert w.tolist() == stream[s:s + block + 1].tolist()
        crossing += any(s < e < s + block + 1 for e in ends)
    assert crossing > 0  # some windows run across files
    assert [w.tolist() for w in files.windows(block, seed=11, count=300)] == [w.tolist() for w in windows]
    assert [w.tolist() for w in files.windows(block, seed=12, count=5)] != [w.tolist() for w in windows[:5]]
    endless = files.windows(block, seed=11)
    assert len(list(itertools.islice(endless, 1000))) == 1000
    whole = files.windows(files.tokens - 1, seed=0, count=2)
    assert [w.tolist() for w in whole] == [stream.tolist()] * 2
    for bad in (files.tokens, 0):
        with pytest.raises(ValueError):
            next(files.windows(bad))


def _no_manifest(out):
    os.unlink(out / corpus.MANIFEST)


def _missing_file(out):
    os.unlink(out / corpus.read_manifest(out).shards[2].docs_file)


def _truncated_tokens(out):
    os.truncate(out / corpus.read_manifest(out).shards[0].tokens_file, 4)


def _damaged_bounds(out):
    path = out / corpus.read_manifest(out).shards[0].docs_file
    data = bytearray(path.read_bytes())
    data[-8:] = (10**6).to_bytes(8, "little")
    path.write_bytes(bytes(data))


def _forged_count(out):
    m = json.loads((out / corpus.MANIFEST).read_text())
    m["shards"][0]["tokens"] = -2
    (out / corpus.MANIFEST).write_text(json.dumps(m))


@pytest.mark.parametrize("damage, message", [
    (_forged_count, r"manifest\.json: not a manifest of encode_corpus \(shard "),
    (_no_manifest, r"manifest\.json: No such file or directory"),
    (_missing_file, r"p2\.docs\.npy: No such file or directory \(the folder does not hold what its manifest lists\)"),
    (_truncated_tokens, r"p0\.uint16\.bin: 4 bytes, the manifest says \d+: not the file the job wrote"),
    (_damaged_bounds, r"p0\.docs\.npy: its boundaries do not describe"),
])
def test_a_folder_that_is_not_what_its_manifest_says_is_refused(tmp_path, shards, damage, message):
    out = tmp_path / "out"
    corpus.encode_corpus(shards[0], out, *GPT2, progress=False)
    damage(out)
    with pytest.raises(corpus.CorpusError, match=message) as e:
        corpus.TokenFiles(out)
    assert "\n" not in str(e.value)

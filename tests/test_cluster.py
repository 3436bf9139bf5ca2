"""The corpus jobs on a Dask cluster (a LocalCluster of two worker
processes): the same results as on this machine, bit for bit, also when a
worker dies in the middle of a job."""

import json
import logging
import os
import random
import signal
import threading
import time

import pytest

from corpus_shards import boost_shards, doc, job_files, parquet_bytes, random_documents, write_shard
from vona_tokenizer import corpus, count_frequencies
from vona_tokenizer.__main__ import main

distributed = pytest.importorskip("distributed")

SECRET = "token = 'ghp_" + "a" * 36 + "'"


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                       silence_logs=logging.CRITICAL)
    c = distributed.Client(cluster)
    yield c
    c.close()
    cluster.close()


@pytest.fixture(scope="module")
def shards(tmp_path_factory):
    folder = tmp_path_factory.mktemp("cluster-shards")
    rng = random.Random(11)
    paths = [write_shard(folder / f"p{k:02d}.jsonl.gz", [doc(t) for t in random_documents(rng, 40 + 10 * k)] +
                         ([doc(SECRET), ""] if k % 3 == 0 else []))
             for k in range(8)]
    paths.append(write_shard(folder / "empty.jsonl.gz", []))
    return paths


def manifest_without_job(folder):
    import json

    doc = json.loads((folder / corpus.MANIFEST).read_text())
    job = doc.pop("job")
    for s in doc["shards"]:
        for key in ("tokens_file", "docs_file"):
            assert s[key].startswith(job + "/")
            s[key] = s[key][len(job) + 1:]
    return doc


@pytest.mark.parametrize("skip_secrets, bos", [(False, None), (True, 50255)])
def test_encode_on_the_cluster_writes_the_local_files(tmp_path, client, shards, skip_secrets, bos):
    kw = {"separator": 50256, "bos": bos, "skip_secrets": skip_secrets}
    local = corpus.encode_corpus(shards, tmp_path / "local", **kw)
    remote = corpus.encode_corpus(shards, tmp_path / "remote", client=client, **kw)
    assert [(s.shard, s.documents, s.tokens) for s in remote.shards] == [
        (s.shard, s.documents, s.tokens) for s in local.shards]
    assert job_files(tmp_path / "remote") == job_files(tmp_path / "local")
    assert manifest_without_job(tmp_path / "remote") == manifest_without_job(tmp_path / "local")
    # A resume on the cluster encodes only the shard that changed.
    os.utime(shards[1], ns=(os.stat(shards[1]).st_atime_ns, os.stat(shards[1]).st_mtime_ns + 1))
    again = corpus.encode_corpus(shards, tmp_path / "remote", client=client, resume=True, **kw)
    assert again.encoded == [1]
    assert job_files(tmp_path / "remote") == job_files(tmp_path / "local")


@pytest.mark.parametrize("weight", [0.25, 0.1, 0.37])
def test_counts_on_the_cluster_are_the_local_counts(tmp_path, client, weight):
    paths = boost_shards(tmp_path, count=10)
    expected = count_frequencies(paths, weight, 64)
    counted = corpus.count_corpus(paths, weight, 64, client=client)
    assert counted == expected
    assert counted.documents == corpus.count_corpus(paths, weight, 64).documents


def test_scan_and_skip_on_the_cluster(client, shards):
    assert corpus.scan_corpus(shards, client=client) == corpus.scan_corpus(shards)
    local = corpus.count_corpus(shards, 1.0, skip_secrets=True)
    remote = corpus.count_corpus(shards, 1.0, skip_secrets=True, client=client)
    assert remote == local and (remote.documents, remote.skipped) == (local.documents, local.skipped) != (0, 0)


def replaced_pids(client, old):
    # The nanny restarts the worker it lost; until the new one is registered
    # a call to all workers may meet the dead one's closed connection.
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            client.wait_for_workers(2, timeout=30)
            now = client.run(os.getpid)
            if len(now) == 2:
                return set(now.values()) != set(old.values())
        except (OSError, distributed.comm.core.CommClosedError):
            pass
        time.sleep(0.2)
    return False


def feed(fifo, data):
    """Writes data into the FIFO once a reader has opened it."""
    with open(fifo, "wb") as f:
        f.write(data)


def test_a_worker_killed_mid_job_changes_nothing(tmp_path, client):
    import gzip
    import json

    rng = random.Random(5)
    paths = [write_shard(tmp_path / f"p{k:02d}.jsonl.gz", [doc(t) for t in random_documents(rng, 200, 50)])
             for k in range(6)]
    # The first shard is a FIFO: its task waits for data until the test
    # writes it, so the worker running it can be killed mid-task for sure.
    fifo = tmp_path / "held.jsonl.gz"
    os.mkfifo(fifo)
    data = gzip.compress("".join(json.dumps({"text": t}) + "\n" for t in random_documents(rng, 100)).encode())
    paths = [str(fifo)] + paths
    feeder = threading.Thread(target=feed, args=(fifo, data), daemon=True)
    feeder.start()
    local = corpus.encode_corpus(paths, tmp_path / "local")
    feeder.join(60)
    pids = client.run(os.getpid)
    killed = []

    def kill_the_waiting_worker():
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            holders = [w for w, keys in client.processing().items() if any("-0-" in str(k) for k in keys)]
            if holders:
                os.kill(pids[holders[0]], signal.SIGKILL)
                killed.append(holders[0])
                break
            time.sleep(0.01)
        # Data written while the dying process still held the FIFO open
        # would go down with it: wait until the scheduler has seen it go.
        while killed and killed[0] in client.scheduler_info()["workers"] and time.monotonic() < deadline:
            time.sleep(0.01)
        feed(fifo, data)  # read by the task's second run, on another worker

    killer = threading.Thread(target=kill_the_waiting_worker, daemon=True)
    killer.start()
    remote = corpus.encode_corpus(paths, tmp_path / "remote", client=client)
    killer.join(60)
    assert killed and replaced_pids(client, pids)  # the worker really died mid-task and was replaced
    assert job_files(tmp_path / "remote") == job_files(tmp_path / "local")  # no stray temporary files
    expected_counts = count_frequencies(paths[1:], 0.37, 64)
    assert corpus.count_corpus(paths[1:], 0.37, 64, client=client) == expected_counts


@pytest.mark.parametrize("job", ["encode", "count", "scan"])
def test_a_bad_shard_fails_with_the_local_message(tmp_path, client, shards, job):
    bad = tmp_path / "bad.jsonl.gz"
    bad.write_bytes(b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff\x00garbage")
    missing = tmp_path / "missing.jsonl.gz"
    for broken in (bad, missing):
        paths = shards[:3] + [str(broken)] + shards[3:]
        run = {"encode": lambda **kw: corpus.encode_corpus(paths, tmp_path / "out", **kw),
               "count": lambda **kw: corpus.count_corpus(paths, 1.0, **kw),
               "scan": lambda **kw: corpus.scan_corpus(paths, **kw)}[job]
        with pytest.raises(corpus.CorpusError) as here:
            run()
        with pytest.raises(corpus.CorpusError) as there:
            run(client=client)
        assert str(there.value) == str(here.value)
        assert str(there.value).startswith(f"{broken}: ")
        assert not (tmp_path / "out").exists()


def http_server():
    import http.server

    server = http.server.HTTPServer(("127.0.0.1", 0), http.server.SimpleHTTPRequestHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1], server.shutdown


def silent_listener(greeting=b""):
    """A TCP port that accepts connections and says nothing more than the
    greeting (an SSH server says "SSH-2.0-..." first), nor closes them."""
    import socket

    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen()
    held = []

    def accept():
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            conn.sendall(greeting)
            held.append(conn)

    threading.Thread(target=accept, daemon=True).start()

    def stop():
        sock.close()
        for c in held:
            c.close()

    return sock.getsockname()[1], stop


@pytest.mark.parametrize("peer, reason", [
    ("nothing", "Connection refused"),
    ("http", "no answer from the server there (not a Dask scheduler?)"),
    ("silent", "no answer from the server there (not a Dask scheduler?)"),
    ("greeting", "the server there is not a Dask scheduler (it sent b'SSH-2.0-'"),
])
def test_a_port_without_a_scheduler_is_a_prompt_one_line_error(tmp_path, capsys, shards, peer, reason):
    port, stop = {"nothing": lambda: (9, lambda: None), "http": http_server, "silent": silent_listener,
                  "greeting": lambda: silent_listener(b"SSH-2.0-OpenSSH_9.6\r\n")}[peer]()
    try:
        start = time.monotonic()
        status = main(["count", shards[0], "--scheduler", f"tcp://127.0.0.1:{port}"])
        assert status == 1 and time.monotonic() - start < 60  # a hang guard: it gives up after 10 s
    finally:
        stop()
    err = capsys.readouterr().err
    assert err.startswith(f"vona-tokenizer: error: cannot reach the Dask scheduler at tcp://127.0.0.1:{port} "
                          f"within 10 s: {reason}"), err
    assert err.count("\n") == 1


def test_ctrl_c_with_a_scheduler_is_one_line(tmp_path, client):
    from test_interrupt import interrupt_cli

    assert interrupt_cli(tmp_path, "--scheduler", client.scheduler.address) == (130, "vona-tokenizer: interrupted\n")


def test_relative_paths_are_the_callers_on_the_cluster(tmp_path, client, shards, monkeypatch, capsys):
    """The workers' working folder is not the caller's: shards, the output
    folder and the tokenizer files are given relative to the caller's."""
    import shutil

    from vona_tokenizer import default_files

    here = tmp_path / "elsewhere"
    (here / "in").mkdir(parents=True)
    for p in shards[:3]:
        shutil.copy(p, here / "in")
    for f in default_files():
        shutil.copy(f, here / os.path.basename(f))
    local = corpus.encode_corpus(shards[:3], tmp_path / "local", *default_files())
    monkeypatch.chdir(here)
    names = [os.path.join("in", os.path.basename(p)) for p in shards[:3]]
    assert main(["encode-corpus", *names, "--out", "rel-out", "--tokenizer", "tokenizer.json",
                 "--mapping", "mapping.json", "--scheduler", client.scheduler.address]) == 0
    assert job_files(here / "rel-out") == job_files(tmp_path / "local")
    counted = corpus.count_corpus(names, 0.5, client=client)
    assert counted == corpus.count_corpus(shards[:3], 0.5)
    assert [s.documents for s in local.shards] == [s.documents for s in corpus.read_manifest("rel-out").shards]


def test_cli_runs_on_a_scheduler(tmp_path, client, shards, capsys):
    address = client.scheduler.address
    assert main(["encode-corpus", *shards, "--out", str(tmp_path / "remote"), "--scheduler", address]) == 0
    corpus.encode_corpus(shards, tmp_path / "local")
    assert job_files(tmp_path / "remote") == job_files(tmp_path / "local")
    assert main(["scan", *shards, "--scheduler", address]) == 1
    assert f"{shards[0]}:41: github_pat" in capsys.readouterr().out


def test_every_format_and_a_text_key_on_the_cluster(tmp_path, client, capsys):
    """The cluster's tasks read zstd, plain and Parquet shards and the named
    member as the local run does, and report their text for the progress line."""
    zstandard = pytest.importorskip("zstandard")
    rng = random.Random(5)
    lines = [json.dumps({"content": t}) for t in random_documents(rng, 30)] + [json.dumps({"content": SECRET}), "{}"]
    data = "".join(line + "\n" for line in lines).encode()
    paths = [tmp_path / "a.jsonl.zst", tmp_path / "b.jsonl", tmp_path / "c.parquet"]
    paths[0].write_bytes(zstandard.ZstdCompressor().compress(data))
    paths[1].write_bytes(data)
    paths[2].write_bytes(parquet_bytes(lines))
    kw = {"text_key": "content"}
    local = corpus.encode_corpus(paths, tmp_path / "local", **kw)
    corpus.encode_corpus(paths, tmp_path / "remote", client=client, **kw)
    assert job_files(tmp_path / "remote") == job_files(tmp_path / "local") and local.missing == 3
    assert manifest_without_job(tmp_path / "remote") == manifest_without_job(tmp_path / "local")
    capsys.readouterr()
    remote = corpus.count_corpus(paths, 1.0, client=client, progress=True, **kw)
    assert remote == corpus.count_corpus(paths, 1.0, **kw) and (remote.documents, remote.missing) == (93, 3)
    text = 3 * sum(len(json.loads(line).get("content", "").encode()) for line in lines)
    progress = capsys.readouterr().err.split("\r")[-1]
    assert f"{text / 1024:.1f}kB" in progress and "93 documents, shards 3/3" in progress, progress
    assert corpus.scan_corpus(paths, client=client, **kw) == corpus.scan_corpus(paths, **kw) != []
    with pytest.raises(corpus.CorpusError, match='no document has a string "text" member'):
        corpus.count_corpus(paths, client=client)

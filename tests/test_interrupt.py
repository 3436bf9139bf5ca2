"""Ctrl-C during a long batch call: KeyboardInterrupt, no result, the pool
still works. Each case runs in a child process that is sent SIGINT."""

import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

DATA = Path(__file__).parent / "data" / "gpt2"

# The child builds a batch that takes a few seconds (calibrated on a small
# part of it), says "ready" with the CPU seconds the whole batch took, and runs
# it again; the parent interrupts it.
CHILD = textwrap.dedent(
    r"""
    import gzip, json, os, sys, time
    from vona_tokenizer import _accel

    call, data, tmp = sys.argv[1], sys.argv[2], sys.argv[3]
    stdlib = os.path.dirname(os.__file__)
    text = "".join(
        open(os.path.join(stdlib, name), encoding="utf-8").read()
        for name in ("typing.py", "argparse.py", "inspect.py")
    )
    enc = _accel.BPEEncoder(os.path.join(data, "tokenizer.json"), os.path.join(data, "vona_mapping.json"))
    words = {"self": "\ue000", "return": "\ue001", "import": "\ue002", "value": "\ue003"}
    pm = _accel.PreparedMapping(words, {v: k for k, v in words.items()})
    shard = os.path.join(tmp, "shard.jsonl.gz")
    with gzip.open(shard, "wt", encoding="utf-8") as f:
        for line in text.splitlines():
            f.write(json.dumps({"text": line}) + "\n")
    if call == "count_corpus_parquet":  # the batches come from pyarrow, under the interpreter lock
        import pyarrow as pa, pyarrow.parquet as pq
        from vona_tokenizer import corpus
        pq.write_table(pa.table({"text": text.splitlines()}), os.path.join(tmp, "shard.parquet"), row_group_size=500)

    unit, run = {
        "encode_batch": ([text] * 4, enc.encode_batch),
        "encode": (text, enc.encode),  # one long text, in parts on the pool
        "decode_batch": ([enc.encode(text)] * 4, enc.decode_batch),
        "pretokenize_batch": ([text] * 4, lambda b: _accel.pretokenize_batch(b, pm)),
        "reverse_pua_batch": ([_accel.pretokenize_to_string(text, pm)] * 4, lambda b: _accel.reverse_pua_batch(b, pm)),
        "count_frequencies": ([shard] * 4, lambda b: _accel.count_frequencies(b, 0.5, 64)),
        "count_corpus_parquet": ([tmp + "/shard.parquet"] * 4, lambda b: corpus.count_corpus(b, progress=False)),
    }[call]
    run(unit)  # warm-up
    t0 = time.process_time()
    run(unit)
    cost = max(time.process_time() - t0, 1e-4)  # CPU seconds of one unit
    # About 4 CPU seconds of work, at most about 600 MB of input.
    size = sum(len(x) for x in unit) if call not in ("count_frequencies", "count_corpus_parquet") else 1
    # One text: at most 64 MB (its ids become a list of ints).
    k = max(1, min(int(4.0 / cost), (64_000_000 if call == "encode" else 600_000_000) // size))
    batch = unit * k
    # The whole batch once, uninterrupted: the measure for the share below
    # (at this size, copying the input and building the results weigh in too).
    t0 = time.process_time()
    run(batch)
    whole = time.process_time() - t0
    start = time.process_time()
    try:
        print("ready", f"{whole:.3f}", flush=True)
        result = run(batch)
        print("completed", len(result), flush=True)
    except KeyboardInterrupt:
        # The share of the batch's work done before the call stopped.
        print("interrupted", f"{(time.process_time() - start) / whole:.3f}", flush=True)
    # The pool serves the next call normally.
    small = [text[:5000], "", "x = 1\n"]
    ok = enc.encode_batch(small) == [enc.encode(s) for s in small]
    ok = ok and _accel.pretokenize_batch(small, pm) == [_accel.pretokenize_to_string(s, pm) for s in small]
    print("pool ok" if ok else "pool broken", flush=True)
    """
)


@pytest.mark.parametrize(
    "call", ["encode", "encode_batch", "decode_batch", "pretokenize_batch", "reverse_pua_batch", "count_frequencies",
             "count_corpus_parquet"]
)
def test_sigint_stops_a_long_batch(tmp_path, call):
    script = tmp_path / "child.py"
    script.write_text(CHILD, encoding="utf-8")
    child = subprocess.Popen(
        [sys.executable, str(script), call, str(DATA), str(tmp_path)],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        word, whole = child.stdout.readline().split()
        assert word == "ready"
        # Well inside the call: fast calls meet the input size cap before
        # they take seconds, so wait a tenth of the batch's time at most
        # (its CPU time is spread over the cores).
        time.sleep(min(0.2, float(whole) / 20))
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=300)  # a hang guard only
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    lines = out.split("\n")
    assert lines[0].startswith("interrupted ") and lines[1] == "pool ok", (out, err)
    # The call stopped early instead of finishing its work first (measured as
    # the process's CPU time, which does not depend on how busy the machine is).
    assert float(lines[0].split()[1]) < 0.5, out
    assert child.returncode == 0, err


def test_interrupt_in_a_forked_child_after_parent_used_the_pool(tmp_path):
    # The parent's pool is gone in the child; the rebuilt one is interruptible too.
    script = tmp_path / "fork.py"
    script.write_text(
        textwrap.dedent(
            r"""
            import os, signal, sys, threading, time
            from vona_tokenizer import _accel
            words = {"self": "\ue000"}
            pm = _accel.PreparedMapping(words, {"\ue000": "self"})
            text = "self.value = other_self + self\n" * 20000
            assert _accel.pretokenize_batch([text] * 8, pm) == [_accel.pretokenize_to_string(text, pm)] * 8
            pid = os.fork()
            if pid == 0:
                t0 = time.perf_counter()
                _accel.pretokenize_batch([text] * 4, pm)
                n = max(1, min(int(4.0 / max(time.perf_counter() - t0, 1e-4)), 4000)) * 4
                threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
                try:
                    _accel.pretokenize_batch([text] * n, pm)
                    os._exit(3)
                except KeyboardInterrupt:
                    ok = _accel.pretokenize_batch([text] * 2, pm) == [_accel.pretokenize_to_string(text, pm)] * 2
                    os._exit(0 if ok else 4)
            _, status = os.waitpid(pid, 0)
            print(os.waitstatus_to_exitcode(status))
            """
        ),
        encoding="utf-8",
    )
    r = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "0", (r.stdout, r.stderr)


def interrupt_cli(tmp_path, *extra):
    """Runs encode-corpus on a shard whose data never comes, sends SIGINT
    once the job is under way and returns (status, standard error)."""
    fifo = tmp_path / "never-written.jsonl.gz"
    os.mkfifo(fifo)
    out = tmp_path / "out"
    child = subprocess.Popen([sys.executable, "-m", "vona_tokenizer", "encode-corpus", str(fifo), "--out", str(out),
                              *extra], cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        # Under way: the job's folder holds the files being written.
        while time.monotonic() < deadline and not any(
                os.listdir(out / e) for e in (os.listdir(out) if out.is_dir() else []) if e.startswith("vona-job-")):
            time.sleep(0.05)
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=60)  # a hang guard only
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        try:  # a cluster's task still waits on the FIFO: let it end
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass
    assert not out.exists()  # the job made the folder and removed it again
    return child.returncode, err


def test_ctrl_c_in_the_command_line_tool_is_one_line(tmp_path):
    assert interrupt_cli(tmp_path) == (130, "vona-tokenizer: interrupted\n")

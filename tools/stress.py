#!/usr/bin/env python3
"""Concurrency stress run of the native module.

    python tools/stress.py [--seconds N] [--threads T] [--forks F]

T Python threads call every entry point for N seconds, all on one shared
BPEEncoder (with PUA words and added tokens) and one shared PreparedMapping,
and compare each result with the answer computed on one thread before the
threads started. In the middle of the run one thread forks a few times; each
child runs batch calls, checks them and leaves with status 0 or 1, and a child
that does not finish in time counts as a hang. A watchdog prints every
thread's stack and exits non-zero when the run takes more than N + 60 s.

Exit status 0 only when every check passed.
"""

from __future__ import annotations

import argparse
import faulthandler
import gzip
import json
import os
import pathlib
import random
import signal
import sys
import sysconfig
import tempfile
import threading
import time
import traceback

from vona_tokenizer import (
    BPEEncoder,
    PreparedMapping,
    count_frequencies,
    count_in_text,
    has_secret,
    is_identifier,
    is_pua_char,
    iter_token_strings,
    pretokenize_batch,
    pretokenize_to_string,
    reverse_pua_batch,
    reverse_pua_substitute,
    split_identifier,
    vona_split_text,
)

REPO = pathlib.Path(__file__).resolve().parent.parent
GPT2 = REPO / "tests" / "data" / "gpt2" / "tokenizer.json"
PROSE = REPO / "tests" / "data" / "prose_multiscript.txt"

EOT = "<|endoftext|>"
ADDED = [("<|pad|>", 50257), ("[MASK]", 50258), ("<tool>", 50259)]
WORDS = ["self", "return", "value", "get", "Value", "def", "import", "the", "token", "count",
         "parse", "JSON", "init", "data", "über", "日本", "->", "x"]
WORD_TO_PUA = {w: chr(0xE000 + k) for k, w in enumerate(WORDS)}
WORD_TO_PUA["format"] = chr(0xF0000)  # a supplementary-plane character as well
PUA_TO_WORD = {c: w for w, c in WORD_TO_PUA.items()}
IDENTIFIERS = ["getValue", "XMLHttpRequest", "__init__", "snake_case_name", "_", "___", "a1B2c3",
               "HTTPServer_v2", "x" * 300, "parseJSONValue_fromData", "ALLCAPS", "9lives"]
SECRET_TEXTS = ["key = AKIAIOSFODNN7EXAMPLE", "token ghp_" + "a" * 36, "no secret here", "sk- " * 50]


def build_texts() -> list[str]:
    texts = ["", "   \n\t ", "a", EOT, "hello" + EOT + "world<|pad|> [MASK]<tool>x"]
    stdlib = pathlib.Path(sysconfig.get_paths()["stdlib"])
    for name in ("textwrap.py", "json/encoder.py", "argparse.py", "string.py", "dataclasses.py", "heapq.py"):
        try:
            source = (stdlib / name).read_text(encoding="utf-8")
        except OSError:
            continue
        texts += [source[:6000], source[6000:7500]]
    if PROSE.exists():
        texts += [p for p in PROSE.read_text(encoding="utf-8").split("\n") if p]
    texts += [
        "Το γρήγορο καφέ αλεπού — 日本語のテキストと中文文本。 한국어 문장도 있습니다.",
        "مرحبا بالعالم، هذه جملة عربية. שלום עולם. नमस्ते दुनिया। Привет, мир!",
        "emoji: 👍🏽 👨‍👩‍👧‍👦 🇩🇪🇫🇷 ❤️‍🔥 1️⃣ ©® 🔥🔥🔥 ℹx",
        "PUA already here: \ue000\ue001 \U000f0000 \U0010fffd \uf8ff mixed with get_value",
        "def get_value(self): return self.value  # init __init__ parseJSON data->x",
        "x--y a->b a::b .... <<= !== 3.14 rc1.2 x² don't e\u0301 \u24b6 \u24c2",
        "\x00\x01 control \x7f and \u00ad soft hyphen \ufeff bom \U0010ffff",
        "getValue " * 200,
        "über Über ÜBER über_alles parseÜber 日本_語",
    ]
    texts += SECRET_TEXTS
    return texts


def write_tokenizer(tmp: pathlib.Path) -> BPEEncoder:
    doc = json.loads(GPT2.read_text(encoding="utf-8"))
    doc["added_tokens"] = [{"id": 50256, "content": EOT, "special": True}] + [
        {"id": i, "content": c, "special": True} for c, i in ADDED
    ]
    (tmp / "tokenizer.json").write_text(json.dumps(doc), encoding="utf-8")
    mapping = {"word_to_codepoint": {w: ord(c) for w, c in WORD_TO_PUA.items()}}
    (tmp / "vona_mapping.json").write_text(json.dumps(mapping), encoding="utf-8")
    return BPEEncoder(str(tmp / "tokenizer.json"), str(tmp / "vona_mapping.json"))


def write_shards(tmp: pathlib.Path, texts: list[str]) -> tuple[list[str], str]:
    paths = []
    for k in range(6):
        lines = [json.dumps({"text": t}) for t in texts[k::6]] + ['{"id": 3}', ""]
        path = tmp / f"shard{k}.jsonl.gz"
        path.write_bytes(gzip.compress("\n".join(lines).encode()))
        paths.append(str(path))
    bad = tmp / "plain.jsonl.gz"
    bad.write_bytes(b'{"text": "not compressed"}\n')
    return paths, str(bad)


class Failures:
    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.items: list[str] = []

    def add(self, text: str) -> None:
        with self.lock:
            self.items.append(text)

    def __bool__(self) -> bool:
        return bool(self.items)


def build_ops(enc, pm, texts, shard_paths, bad_shard):
    """Every call with its precomputed answer: a list of (name, thunk, expected)."""
    ops = []

    def op(name, fn, *args, **kwargs):
        ops.append((name, lambda: fn(*args, **kwargs), fn(*args, **kwargs)))

    ids = [enc.encode(t) for t in texts]
    for t, i in zip(texts, ids):
        op("encode", enc.encode, t)
        op("decode", enc.decode, i)
        op("iter_token_strings", iter_token_strings, t)
        op("has_secret", has_secret, t)
        op("count_in_text", count_in_text, t, 0.5, 64)
        op("vona_split_text", vona_split_text, t, pm)
        op("pretokenize_to_string", pretokenize_to_string, t, pm)
        op("reverse_pua_substitute", reverse_pua_substitute, t, pm)
    for ident in IDENTIFIERS:
        op("split_identifier", split_identifier, ident)
        op("is_identifier", is_identifier, ident)
    for s in ["\ue000", "\U0010fffd", "\uf900", "", "ab", "\U0010ffff"]:
        op("is_pua_char", is_pua_char, s)
    op("vocab_size", enc.vocab_size)
    op("len", len, pm)
    op("repr", repr, pm)

    # Batches: the whole list, and slices; each must equal the single calls.
    pre = [pretokenize_to_string(t, pm) for t in texts]
    for lo, hi in [(0, len(texts)), (0, 1), (3, 17), (5, 5)]:
        op("encode_batch", enc.encode_batch, texts[lo:hi])
        op("decode_batch", enc.decode_batch, ids[lo:hi])
        op("pretokenize_batch", pretokenize_batch, texts[lo:hi], pm)
        op("reverse_pua_batch", reverse_pua_batch, pre[lo:hi], pm)
    op("encode_batch", enc.encode_batch, texts * 8)
    op("count_frequencies", count_frequencies, shard_paths, 0.375, 32)
    op("count_frequencies", count_frequencies, shard_paths[:2] + shard_paths[:2], 0.0, 100)
    op("count_frequencies", count_frequencies, [], 1.0, 10)

    # Calls that must fail, with the failure they must give.
    def raising(name, exc_type, fn, *args):
        def thunk():
            try:
                fn(*args)
            except exc_type as exc:
                return (exc_type.__name__, str(exc))
            return "no exception"

        ops.append((name, thunk, thunk()))

    raising("encode(bytes)", TypeError, enc.encode, b"bytes")
    raising("decode(-1)", OverflowError, enc.decode, [1, -1])
    raising("encode_batch(str)", TypeError, enc.encode_batch, "not a list")
    raising("pretokenize(dict)", TypeError, pretokenize_to_string, "x", {})
    raising("count_in_text(-1)", OverflowError, count_in_text, "x", 1.0, -1)
    raising("count_frequencies(bad)", OSError, count_frequencies, shard_paths + [bad_shard], 0.5, 10)
    raising("surrogate", UnicodeEncodeError, iter_token_strings, "a\ud800b")
    for _, _, expected in ops[-7:]:
        assert expected != "no exception", expected
    return ops


def sanity_checks(enc, pm, texts):
    """The answers are computed by the module itself; check a few properties
    that tie them to the inputs, so that a wrong answer is not taken as truth."""
    for t in texts:
        if not any(is_pua_char(c) for c in t):
            assert enc.decode(enc.encode(t)) == t, t[:60]
            assert reverse_pua_substitute(pretokenize_to_string(t, pm), pm) == t, t[:60]
        assert "".join(vona_split_text(t, pm)) == pretokenize_to_string(t, pm)
    assert enc.encode(EOT) == [50256] and enc.encode("<|pad|>") == [50257]
    assert pretokenize_to_string("get_value self", pm) == "\ue003_\ue002 \ue000"
    assert has_secret(SECRET_TEXTS[0]) == "aws_access_key" and has_secret(SECRET_TEXTS[-1]) is None


def child_checks(enc, pm, texts, expected) -> int:
    """Runs in a forked child: batch calls on a pool that must be rebuilt."""
    try:
        ok = enc.encode_batch(texts) == expected["encode"]
        ok = ok and enc.decode_batch(expected["encode"]) == expected["decode"]
        ok = ok and pretokenize_batch(texts, pm) == expected["pre"]
        ok = ok and reverse_pua_batch(expected["pre"], pm) == expected["rev"]
        ok = ok and count_frequencies(expected["shards"], 0.375, 32) == expected["counts"]
        ok = ok and enc.encode_batch([]) == []
        return 0 if ok else 1
    except BaseException:  # noqa: BLE001 - any failure is status 1
        return 1


def fork_and_wait(enc, pm, texts, expected, failures, timeout=60.0) -> None:
    pid = os.fork()
    if pid == 0:
        os._exit(child_checks(enc, pm, texts, expected))
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            code = os.waitstatus_to_exitcode(status)
            if code != 0:
                failures.add(f"forked child {pid} failed with status {code}")
            return
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            failures.add(f"forked child {pid} hung for {timeout:.0f} s and was killed")
            return
        time.sleep(0.02)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--forks", type=int, default=3)
    args = parser.parse_args()

    # A deadlock shows as a run that does not end: print the stacks and leave.
    faulthandler.dump_traceback_later(args.seconds + 60, exit=True)

    with tempfile.TemporaryDirectory(prefix="vona-stress-") as tmpdir:
        tmp = pathlib.Path(tmpdir)
        texts = build_texts()
        enc = write_tokenizer(tmp)
        pm = PreparedMapping(WORD_TO_PUA, PUA_TO_WORD)
        shard_paths, bad_shard = write_shards(tmp, texts)
        sanity_checks(enc, pm, texts)
        ops = build_ops(enc, pm, texts, shard_paths, bad_shard)
        ids = enc.encode_batch(texts)
        pre = pretokenize_batch(texts, pm)
        fork_expected = {
            "encode": ids,
            "decode": [enc.decode(i) for i in ids],
            "pre": pre,
            "rev": [reverse_pua_substitute(p, pm) for p in pre],
            "shards": shard_paths,
            "counts": count_frequencies(shard_paths, 0.375, 32),
        }

        failures = Failures()
        calls = [0] * args.threads
        forks = [0]
        start = time.monotonic()
        end = start + args.seconds
        fork_times = [start + args.seconds * (k + 1) / (args.forks + 1) for k in range(args.forks)]

        def worker(k: int) -> None:
            rng = random.Random(k)
            pending_forks = list(fork_times) if k == 0 else []
            while time.monotonic() < end:
                if pending_forks and time.monotonic() >= pending_forks[0]:
                    pending_forks.pop(0)
                    fork_and_wait(enc, pm, texts, fork_expected, failures)
                    forks[0] += 1
                name, thunk, expected = ops[rng.randrange(len(ops))]
                try:
                    got = thunk()
                except BaseException:  # noqa: BLE001 - reported
                    failures.add(f"thread {k}: {name} raised\n{traceback.format_exc()}")
                    return
                calls[k] += 1
                if got != expected:
                    failures.add(f"thread {k}: {name} gave a wrong result")
                    return

        threads = [threading.Thread(target=worker, args=(k,), name=f"stress-{k}") for k in range(args.threads)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - start

    faulthandler.cancel_dump_traceback_later()
    print(f"threads: {args.threads}  duration: {elapsed:.1f} s  calls: {sum(calls)}  "
          f"forks: {forks[0]}  distinct calls: {len(ops)}")
    for text in failures.items[:20]:
        print("FAIL:", text, file=sys.stderr)
    if failures or forks[0] != args.forks:
        print(f"stress: {len(failures.items)} failure(s), {forks[0]}/{args.forks} forks", file=sys.stderr)
        return 1
    print("stress: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Every entry point, called thousands of times with good and bad arguments,
keeps the reference counts of its arguments, creates no lasting Python
objects or traced memory, and does not grow the resident set.

The calls run in a child process (this file run as a script), so that the
resident set is not disturbed by the rest of the suite."""

import array
import gc
import gzip
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import tracemalloc
from collections import OrderedDict

import pytest

from vona_tokenizer import _accel, _corpus
from byte_alphabet import write_tokenizer

HERE = pathlib.Path(__file__).resolve().parent

WARMUP = 300
ROUNDS = 3000
SLACK_OBJECTS = 8  # gc-tracked objects a case may leave behind (caches warming up)
SLACK_TRACED = 32 * 1024  # bytes of tracemalloc-traced memory
SLACK_RSS = 1024 * 1024  # bytes of resident memory, after the warm-up


class Str(str):
    pass


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class BadIter:
    """A sequence whose iteration fails half-way."""

    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i == 2:
            raise RuntimeError("boom")
        if i > 2:
            raise IndexError
        return "text"


class BadFloat:
    def __float__(self):
        raise ValueError("no float")


class BadPath:
    def __fspath__(self):
        raise RuntimeError("no path")


def build_cases(tmp):
    """(name, callable, args, kwargs, expected exception or None)."""
    w2p = {"value": "\ue000", "get": "\ue001", "init": "\U000f0000"}
    p2w = {c: w for w, c in w2p.items()}
    pm = _accel.PreparedMapping(w2p, p2w)
    tok, mp = write_tokenizer(
        tmp, added=[("<|end|>", 300, True), ("<x>", 301)], mapping={w: ord(c) for w, c in w2p.items()}
    )
    enc = _accel.BPEEncoder(tok, mp)
    (tmp / "a.json").write_text('{"added_tokens": [], "model": {"type": "BPE", "vocab": {"a": 0}, "merges": []}}')
    (tmp / "empty.json").write_text('{"word_to_codepoint": {}}')
    only_a = _accel.BPEEncoder(str(tmp / "a.json"), str(tmp / "empty.json"))

    def put(name, data):
        p = tmp / name
        p.write_bytes(data)
        return str(p)

    lines = [json.dumps({"text": "getValue get_value x->y 日本語 🔥"}), '{"id": 1}', ""] * 20
    shard = put("s.gz", gzip.compress("\n".join(lines).encode()))
    bad_json = put("j.gz", gzip.compress(b'{"text": "ok"}\n{"text": \n'))
    deep = put("d.gz", gzip.compress(b"[" * 200))
    bad_utf8 = put("u.gz", gzip.compress(b'{"text": "\xff"}\n'))
    plain = put("p.gz", b'{"text": "plain"}\n')
    truncated = put("t.gz", gzip.compress(b'{"text": "x"}\n' * 100)[:-20])
    # Parquet, through pyarrow and the buffers handed to the native reader.
    # pyarrow on malloc: its own allocator keeps freed memory resident for a
    # while, which would show as growth in whatever case runs then.
    os.environ["ARROW_DEFAULT_MEMORY_POOL"] = "system"
    from corpus_shards import parquet_bytes

    parquet = put("s.parquet", parquet_bytes(lines, row_group_size=16))
    bad_parquet = put("b.parquet", parquet_bytes(lines)[:-30])
    bad_tok = put("bad_tok.json", b'{"added_tokens": [], "model": {"type": "BPE", "vocab": {"a": 1.5}, "merges": []}}')
    bad_map = put("bad_map.json", b'{"word_to_codepoint": {"w": 55296}}')
    missing = str(tmp / "missing.json")

    text = "def get_value(self): return self.value  # 日本語 🔥 <|end|> \ue000 AKIAIOSFODNN7EXAMPLE " * 5
    texts = [text, "", "getValue", Str("x->y"), "<x>" * 3] * 4
    ids = enc.encode(text)
    id_lists = [ids, [], [104, 105], [Index(65), True]] * 3
    surrogate = "a\ud800b"

    C = []

    def case(name, fn, *args, raises=None, **kwargs):
        C.append((name, fn, args, kwargs, raises))

    # the classes
    case("PreparedMapping", _accel.PreparedMapping, w2p, p2w)
    case("PreparedMapping OrderedDict", _accel.PreparedMapping, OrderedDict(w2p), OrderedDict(p2w))
    case("PreparedMapping list", _accel.PreparedMapping, [], p2w, raises=TypeError)
    case("PreparedMapping int value", _accel.PreparedMapping, {"a": "\ue000", "b": 1}, {}, raises=TypeError)
    case("PreparedMapping two chars", _accel.PreparedMapping, {"a": "\ue000", "b": "ab"}, {}, raises=ValueError)
    case("PreparedMapping empty key", _accel.PreparedMapping, w2p, {"": "x"}, raises=ValueError)
    case("PreparedMapping surrogate", _accel.PreparedMapping, {"a": surrogate}, {}, raises=UnicodeEncodeError)
    case("PreparedMapping missing arg", _accel.PreparedMapping, w2p, raises=TypeError)
    case("len/repr", lambda m: (len(m), repr(m)), pm)
    case("BPEEncoder", _accel.BPEEncoder, tok, mp)
    case("BPEEncoder keywords", _accel.BPEEncoder, tokenizer_json=tok, vona_mapping_json=mp)
    case("BPEEncoder missing file", _accel.BPEEncoder, missing, mp, raises=OSError)
    case("BPEEncoder bad tokenizer", _accel.BPEEncoder, bad_tok, mp, raises=OSError)
    case("BPEEncoder bad mapping", _accel.BPEEncoder, tok, bad_map, raises=OSError)
    case("BPEEncoder path object", _accel.BPEEncoder, pathlib.Path(tok), mp, raises=TypeError)
    case("BPEEncoder unknown keyword", _accel.BPEEncoder, tok, mp, extra=1, raises=TypeError)
    case("encode", enc.encode, text)
    case("encode str subclass", enc.encode, Str(text))
    case("encode bytes", enc.encode, b"bytes", raises=TypeError)
    case("encode surrogate", enc.encode, surrogate, raises=UnicodeEncodeError)
    case("encode missing byte", only_a.encode, "ab", raises=BaseException)
    case("encode_batch", enc.encode_batch, texts)
    case("encode_batch tuple", enc.encode_batch, tuple(texts))
    case("encode_batch iterator failure", enc.encode_batch, BadIter(), raises=RuntimeError)
    case("encode_batch bad item late", enc.encode_batch, texts + [None], raises=TypeError)
    case("encode_batch str", enc.encode_batch, "abc", raises=TypeError)
    case("encode_batch missing byte", only_a.encode_batch, ["a", "b", "a"], raises=BaseException)
    case("decode", enc.decode, ids)
    case("decode index objects", enc.decode, [Index(65), Index(10**6), True])
    case("decode negative", enc.decode, ids + [-1], raises=OverflowError)
    case("decode too large", enc.decode, [1, 2**32], raises=OverflowError)
    case("decode str item", enc.decode, [1, "2"], raises=TypeError)
    case("decode array", enc.decode, array.array("I", ids * 20))  # the in-place reading of a held buffer
    case("decode strided array", enc.decode, memoryview(array.array("q", ids * 20))[::2])
    case("decode array too large", enc.decode, array.array("q", ids * 20 + [2**32]), raises=OverflowError)
    case("decode_batch", enc.decode_batch, id_lists)
    case("decode_batch arrays", enc.decode_batch, [array.array("H", ids), ids, array.array("q", [-1])],
         raises=OverflowError)
    case("decode_batch bad inner", enc.decode_batch, id_lists + [[1, None]], raises=TypeError)
    case("decode_batch not lists", enc.decode_batch, [1, 2], raises=TypeError)
    case("vocab_size", enc.vocab_size)
    case("vocab_size extra", enc.vocab_size, 1, raises=TypeError)
    # text analysis
    case("iter_token_strings", _accel.iter_token_strings, text)
    case("iter_token_strings int", _accel.iter_token_strings, 5, raises=TypeError)
    case("is_identifier", _accel.is_identifier, "get_value")
    case("is_identifier None", _accel.is_identifier, None, raises=TypeError)
    case("split_identifier", _accel.split_identifier, "parseJSONValue_fromXMLHttp2")
    case("split_identifier surrogate", _accel.split_identifier, surrogate, raises=UnicodeEncodeError)
    case("is_pua_char", _accel.is_pua_char, "\ue000")
    case("is_pua_char bytes", _accel.is_pua_char, b"x", raises=TypeError)
    case("vona_split_text", _accel.vona_split_text, text, pm)
    case("vona_split_text dict", _accel.vona_split_text, text, w2p, raises=TypeError)
    case("pretokenize_to_string", _accel.pretokenize_to_string, text, pm)
    case("pretokenize_to_string keywords", _accel.pretokenize_to_string, text=text, prepared=pm)
    case("pretokenize_to_string twice", _accel.pretokenize_to_string, text, pm, text=text, raises=TypeError)
    case("pretokenize_batch", _accel.pretokenize_batch, texts, pm)
    case("pretokenize_batch bad item", _accel.pretokenize_batch, texts + [3], pm, raises=TypeError)
    case("pretokenize_batch bad mapping", _accel.pretokenize_batch, texts, None, raises=TypeError)
    case("reverse_pua_substitute", _accel.reverse_pua_substitute, "\ue000 \ue001_\U000f0000 \ue005", pm)
    case("reverse_pua_batch", _accel.reverse_pua_batch, ["\ue000", "x", "\U000f0000" * 9] * 5, pm)
    case("reverse_pua_batch surrogate", _accel.reverse_pua_batch, ["\ue000", surrogate], pm,
         raises=UnicodeEncodeError)
    case("count_in_text", _accel.count_in_text, text, 0.5, 64)
    case("count_in_text index limit", _accel.count_in_text, text, 1, Index(5))
    case("count_in_text negative", _accel.count_in_text, text, 0.5, -1, raises=OverflowError)
    case("count_in_text bad weight", _accel.count_in_text, text, "0.5", 10, raises=TypeError)
    case("count_in_text failing float", _accel.count_in_text, text, BadFloat(), 10, raises=ValueError)
    case("has_secret", _accel.has_secret, text)
    case("has_secret none", _accel.has_secret, "nothing here")
    case("has_secret list", _accel.has_secret, [], raises=TypeError)
    # shards
    case("count_frequencies", _accel.count_frequencies, [shard, pathlib.Path(shard)], 0.5, 64)
    case("count_frequencies empty", _accel.count_frequencies, [], 0.5, 64)
    case("count_frequencies missing", _accel.count_frequencies, [shard, missing], 0.5, 64, raises=OSError)
    case("count_frequencies plain", _accel.count_frequencies, [plain, shard], 0.5, 64, raises=OSError)
    case("count_frequencies truncated", _accel.count_frequencies, [truncated], 0.5, 64, raises=OSError)
    case("count_frequencies json", _accel.count_frequencies, [bad_json], 0.5, 64, raises=OSError)
    case("count_frequencies deep", _accel.count_frequencies, [deep], 0.5, 64, raises=OSError)
    case("count_frequencies utf8", _accel.count_frequencies, [bad_utf8], 0.5, 64, raises=OSError)
    case("count_frequencies nul", _accel.count_frequencies, ["a\0b"], 0.5, 64, raises=OSError)
    case("count_frequencies bytes path", _accel.count_frequencies, [shard, b"x"], 0.5, 64, raises=TypeError)
    case("count_frequencies bad fspath", _accel.count_frequencies, [BadPath()], 0.5, 64, raises=RuntimeError)
    case("count_frequencies str", _accel.count_frequencies, shard, 0.5, 64, raises=TypeError)
    # the corpus jobs' native work
    shard_enc = _accel.BPEEncoder(tok, mp)
    out = [str(tmp / "o.bin")], [str(tmp / "o.npy")]
    result = _corpus.count_shard_result(shard, 0.5, 64, False, "text", None)

    def merge(*results):
        m = _corpus.CountMerge()
        for r in results:
            m.add(r)
        return m.finish()

    record = [str(tmp / "o.shard.json")]
    case("encode_shards", _corpus.encode_shards, shard_enc, [shard], *out, 7, True, "text", lambda b, d, n: None, 5,
         record)
    case("encode_shards bad shard", _corpus.encode_shards, shard_enc, [truncated], *out, None, False, "text", None,
         None, None, raises=OSError)
    case("encode_shards bad separator", _corpus.encode_shards, shard_enc, [shard], *out, 10**6, False, "text", None,
         None, None, raises=ValueError)
    case("encode_shards bad bos", _corpus.encode_shards, shard_enc, [shard], *out, None, False, "text", None, 10**6,
         record, raises=ValueError)
    case("count_shards", _corpus.count_shards, [shard, shard], 0.5, 64, True, "text", None)
    case("count_shards bad shard", _corpus.count_shards, [shard, bad_json], 0.5, 64, False, "text", None, raises=OSError)
    case("count_shard_result", _corpus.count_shard_result, shard, 0.5, 64, False, "text", None)
    case("count_shards parquet", _corpus.count_shards, [parquet, shard], 0.5, 64, True, "text", lambda b, d, n: None)
    case("scan_shards parquet", _corpus.scan_shards, [parquet], "content", None, raises=None)
    case("scan_shards bad parquet", _corpus.scan_shards, [bad_parquet], "text", None, raises=OSError)
    case("CountMerge", merge, result, result)
    case("CountMerge corrupt", merge, result[:-1], raises=ValueError)
    case("CountMerge str", merge, "x", raises=TypeError)
    case("scan_shards", _corpus.scan_shards, [shard, shard], "text", None)
    case("scan_shards missing", _corpus.scan_shards, [missing], "text", None, raises=OSError)
    return C


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def call(fn, args, kwargs, raises):
    if raises is None:
        fn(*args, **kwargs)
        return
    try:
        fn(*args, **kwargs)
    except raises:
        return
    raise AssertionError("no exception")


def watched(args, kwargs):
    """The argument objects and the objects inside the argument containers,
    and the singletons that results and failures may hand out."""
    out = [None, True, False]
    for a in list(args) + list(kwargs.values()):
        out.append(a)
        if isinstance(a, (list, tuple)):
            out.extend(a)
        elif isinstance(a, dict):
            out.extend(a.keys())
            out.extend(a.values())
    return out


def shared(o, count):
    # Small ints are cached singletons that the whole interpreter uses (and,
    # before 3.12, counts); their counts drift with its own work.
    small_int = type(o) is int and -5 <= o <= 256
    return o is None or o is True or o is False or small_int or count >= 10**9


def measure(case):
    name, fn, args, kwargs, raises = case
    for _ in range(WARMUP):
        call(fn, args, kwargs, raises)
    objs = watched(args, kwargs)
    # Garbage left by earlier cases (a cycle through one of these objects)
    # is collected before the counts are taken, or its collection would show
    # as a reference lost by this case.
    gc.collect()
    refs = [sys.getrefcount(o) for o in objs]
    live0, traced0, rss0 = len(gc.get_objects()), tracemalloc.get_traced_memory()[0], rss()
    for _ in range(ROUNDS):
        call(fn, args, kwargs, raises)
    gc.collect()
    live1, traced1, rss1 = len(gc.get_objects()), tracemalloc.get_traced_memory()[0], rss()
    problems = []
    after = [sys.getrefcount(o) for o in objs]  # counted exactly as before the calls
    # Objects shared with the interpreter (None, True, False, and the strings
    # it allocates statically, such as "value" and "get", whose counts start
    # near 10**9) move a little with the interpreter's own use; a reference lost
    # or kept per call moves them by ROUNDS.
    changed = [
        f"{type(o).__name__} {r0}->{r1}"
        for o, r0, r1 in zip(objs, refs, after)
        if (abs(r1 - r0) > ROUNDS // 10 if shared(o, r0) else r1 != r0)
    ]
    if changed:
        problems.append("reference counts changed: " + ", ".join(changed[:5]))
    if live1 - live0 > SLACK_OBJECTS:
        problems.append(f"live objects {live0} -> {live1}")
    # Under the sanitizer runtime the interpreter's own allocations differ;
    # LeakSanitizer judges leaks there (tools/leak_check.sh).
    if traced1 - traced0 > SLACK_TRACED and not os.environ.get("VONA_SANITIZER_RUN"):
        problems.append(f"traced memory +{traced1 - traced0} bytes")
    # The sanitizer keeps freed blocks in quarantine: resident memory says nothing there.
    if rss1 - rss0 > SLACK_RSS and not os.environ.get("VONA_SANITIZER_RUN"):
        # The allocator's arenas of the worker threads may settle a little
        # higher once, depending on which thread ran what; a leak grows again
        # in every further round of calls.
        for _ in range(ROUNDS):
            call(fn, args, kwargs, raises)
        gc.collect()
        rss2 = rss()
        if rss2 - rss1 > SLACK_RSS:
            problems.append(f"resident memory +{(rss1 - rss0) // 1024} KiB, then +{(rss2 - rss1) // 1024} KiB")
    return problems


def child_main():
    tracemalloc.start()
    with tempfile.TemporaryDirectory() as d:
        cases = build_cases(pathlib.Path(d))
        report = {}
        for case in cases:
            try:
                report[case[0]] = measure(case)
            except BaseException as exc:  # noqa: BLE001 - reported to the parent
                report[case[0]] = [f"{type(exc).__name__}: {exc}"]
    # Frees the tracer's own records, which a leak checker would otherwise
    # report as leaks of whatever call was running when they were made.
    tracemalloc.stop()
    print(json.dumps(report))


def test_no_call_leaks(tmp_path):
    # The child imports the same package as this process.
    package_root = str(pathlib.Path(_accel.__file__).resolve().parent.parent)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [package_root, os.environ.get("PYTHONPATH")])))
    out = subprocess.run(
        [sys.executable, str(pathlib.Path(__file__).resolve())],
        capture_output=True, text=True, timeout=600, cwd=tmp_path, env=env,
    )
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    assert len(report) > 50 and "count_frequencies deep" in report  # every case ran
    assert {name: problems for name, problems in report.items() if problems} == {}


if __name__ == "__main__":
    child_main()

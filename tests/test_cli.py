"""The command-line tool, run as a process."""

import gzip
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from vona_tokenizer import default_files

DATA = Path(__file__).parent / "data"
GPT2 = (DATA / "gpt2" / "tokenizer.json", DATA / "gpt2" / "vona_mapping.json")


def run(tmp_path, *args, stdin=None):
    # cwd is the temporary folder so that the installed package is the one imported.
    return subprocess.run(
        [sys.executable, "-m", "vona_tokenizer", *map(str, args)],
        input=stdin, capture_output=True, text=True, cwd=tmp_path, timeout=120,
    )


def test_help_lists_every_command(tmp_path):
    out = run(tmp_path, "--help")
    assert out.returncode == 0
    for command in ("tokens", "split-identifier", "scan", "pretokenize", "encode", "decode", "count", "demo"):
        assert command in out.stdout


def test_tokens_of_files_and_stdin(tmp_path):
    f = tmp_path / "a.py"
    f.write_text("x->y  # done\n", encoding="utf-8")
    out = run(tmp_path, "tokens", f, "-", stdin="foo_bar-baz qux")
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["x", "->", "y", "#", "done", "foo_bar-baz", "qux"]


def test_split_identifier(tmp_path):
    out = run(tmp_path, "split-identifier", "getJSONValue", "snake_case_name")
    assert out.returncode == 0
    assert out.stdout.splitlines() == ["get JSON Value", "snake case name"]


@pytest.mark.parametrize(
    "command",
    [
        ("tokens", "missing.txt"),
        ("scan", "missing.txt"),
        ("pretokenize", "--mapping", "missing.json", "-"),
        ("pretokenize", "--mapping", GPT2[1], "missing.txt"),
        ("encode", "--tokenizer", "missing.json", "--mapping", "missing.json"),
        ("encode", "--tokenizer", GPT2[0], "--mapping", "missing.json"),
        ("encode", "--tokenizer", GPT2[0], "--mapping", GPT2[1], "missing.txt"),
        ("decode", "--tokenizer", "missing.json", "--mapping", GPT2[1], "1"),
        ("count", "missing.jsonl.gz"),
    ],
)
def test_missing_file_is_a_one_line_error(tmp_path, command):
    out = run(tmp_path, *command, stdin="")
    assert out.returncode == 1
    assert out.stderr.startswith("vona-tokenizer: error: ")
    assert len(out.stderr.splitlines()) == 1
    assert "No such file or directory" in out.stderr
    assert "Traceback" not in out.stderr


def test_scan_exit_status(tmp_path):
    clean = tmp_path / "clean.txt"
    clean.write_text("nothing to see here\n")
    leaky = tmp_path / "leaky.env"
    leaky.write_text("AWS_KEY=AKIA" + "ABCDEFGHIJKLMNOP" + "\n")
    out = run(tmp_path, "scan", clean)
    assert (out.returncode, out.stdout) == (0, "")
    out = run(tmp_path, "scan", clean, leaky)
    assert out.returncode == 1
    assert out.stdout == f"{leaky}: aws_access_key\n"


def test_pretokenize_with_mapping(tmp_path):
    mapping = tmp_path / "map.json"
    mapping.write_text(json.dumps({"word_to_codepoint": {"value": 0xE000}}))
    src = tmp_path / "src.py"
    src.write_text("get_value = value\n")
    out = run(tmp_path, "pretokenize", "--mapping", mapping, src)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "get_\ue000 = \ue000\n"


@pytest.mark.parametrize("files", [GPT2, default_files()], ids=["gpt2", "default"])
def test_encode_decode_round_trip(tmp_path, files):
    tok, mapping = files
    text = "def hello(**kwargs):\n    return isinstance(kwargs, dict)  # caf\u00e9\n"
    src = tmp_path / "src.py"
    src.write_text(text, encoding="utf-8")
    for source in ({"args": [src]}, {"args": [], "stdin": text}):
        enc = run(tmp_path, "encode", "--tokenizer", tok, "--mapping", mapping, *source["args"],
                  stdin=source.get("stdin"))
        assert enc.returncode == 0, enc.stderr
        ids = enc.stdout.split()
        assert ids and all(i.isdigit() for i in ids)
    for ids_in in ({"args": ids}, {"args": [], "stdin": " ".join(ids) + "\n"}):
        dec = run(tmp_path, "decode", "--tokenizer", tok, "--mapping", mapping, *ids_in["args"],
                  stdin=ids_in.get("stdin"))
        assert dec.returncode == 0, dec.stderr
        assert dec.stdout == text


def write(tmp_path, name, content):
    path = tmp_path / name
    path.write_bytes(content if isinstance(content, bytes) else content.encode("utf-8"))
    return path


ENCODE = ("encode", "--tokenizer", "{tok}", "--mapping", "{map}", "{src}")
DECODE = ("decode", "--tokenizer", "{tok}", "--mapping", "{map}")
PRETOKENIZE = ("pretokenize", "--mapping", "{map}", "{src}")


@pytest.mark.parametrize(
    "command, tokenizer, mapping, message",
    [
        (ENCODE, "{", None, "cannot load tokenizer: tokenizer.json parse error: "
                            "EOF while parsing an object at line 1 column 1"),
        (DECODE, '{"added_tokens": []}', None, "cannot load tokenizer: tokenizer.json parse error: "
                                               "missing field `model` at line 1 column 20"),
        (ENCODE, None, "{}", "cannot load tokenizer: vona_mapping.json parse: "
                             "missing field `word_to_codepoint` at line 1 column 2"),
        (DECODE, None, '{"word_to_codepoint": {"foo": 55296}}',
         'cannot load tokenizer: invalid codepoint U+D800 for word "foo"'),
        (PRETOKENIZE, None, "{", "map.json: not a word_to_codepoint mapping file ("),
        (PRETOKENIZE, None, '{"word_to_codepoint": []}', "map.json: not a word_to_codepoint mapping file ("),
        (PRETOKENIZE, None, '{"word_to_codepoint": {"foo": 55296}}', 'map.json: invalid codepoint U+D800 for word "foo"'),
        (PRETOKENIZE, None, '{"word_to_codepoint": {"foo": 1114112}}', 'map.json: invalid codepoint U+110000 for word "foo"'),
        (PRETOKENIZE, None, '{"word_to_codepoint": {"foo": true}}', 'map.json: code point of "foo" is not a whole number'),
        (PRETOKENIZE, None, '{"word_to_codepoint": {"foo": 65.0}}', 'map.json: code point of "foo" is not a whole number'),
        (PRETOKENIZE, None, '{"word_to_codepoint": {"\\ud800": 57344}}', 'map.json: word "\\ud800" is not valid Unicode text'),
        (PRETOKENIZE, None, b'{"word_to_codepoint": {"\xff": 57344}}', "map.json: not a word_to_codepoint mapping file ("),
    ],
)
def test_malformed_tokenizer_or_mapping_is_a_one_line_error(tmp_path, command, tokenizer, mapping, message):
    # Files written here are named relative to the working folder, as a user would.
    tok = write(tmp_path, "tokenizer.json", tokenizer).name if tokenizer is not None else GPT2[0]
    map_path = write(tmp_path, "map.json", mapping).name if mapping is not None else GPT2[1]
    src = write(tmp_path, "src.py", "get_foo = 1\n").name
    args = [a.format(tok=tok, map=map_path, src=src) for a in command]
    out = run(tmp_path, *args, stdin="1 2\n")
    assert out.returncode == 1
    assert out.stderr.startswith("vona-tokenizer: error: " + message), out.stderr
    assert len(out.stderr.splitlines()) == 1
    assert "Traceback" not in out.stderr


@pytest.mark.parametrize(
    "command, status, message",
    [
        (("tokens", "{bin}"), 1, "bin.txt: not valid UTF-8 (byte 1)"),
        (("scan", "{dir}"), 1, "Is a directory"),
        (("decode", "--tokenizer", GPT2[0], "--mapping", GPT2[1], "12", "x1"), 1, "not a token id: 'x1'"),
        (("decode", "--tokenizer", GPT2[0], "--mapping", GPT2[1], "4294967296"), 1,
         "token id out of range: 4294967296"),
        (("count", "{dir}"), 1, "counting failed: {dir}: Is a directory (os error 21)"),
        (("count", "{bin}", "--top", "-1"), 2, "must not be negative: -1"),
        (("demo", "--shards", "0"), 2, "must be above 0: 0"),
        (("frobnicate",), 2, "invalid choice: 'frobnicate'"),
    ],
)
def test_other_user_errors(tmp_path, command, status, message):
    write(tmp_path, "bin.txt", b"a\xffb")
    (tmp_path / "folder").mkdir()
    args = [str(a).format(bin=tmp_path / "bin.txt", dir=tmp_path / "folder") for a in command]
    out = run(tmp_path, *args)
    assert out.returncode == status
    assert message.format(dir=tmp_path / "folder") in out.stderr
    assert "Traceback" not in out.stderr
    assert out.stdout == ""


def test_pretokenize_from_stdin_and_split_identifier_of_odd_names(tmp_path):
    mapping = write(tmp_path, "map.json", json.dumps({"word_to_codepoint": {"init": 0xE002, "->": 0xE003}}))
    out = run(tmp_path, "pretokenize", "--mapping", mapping, "-", stdin="def __init__(self) -> None:\n")
    assert out.returncode == 0, out.stderr
    assert out.stdout == "def __\ue002__(self) \ue003 None:\n"
    out = run(tmp_path, "split-identifier", "__", "x1y", "HTTPServer")
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n") == ["", "x 1 y", "HTTP Server", ""]


def test_count_prints_top_tokens_and_summary(tmp_path):
    shard = tmp_path / "s.jsonl.gz"
    with gzip.open(shard, "wt", encoding="utf-8") as f:
        f.write(json.dumps({"text": "a b a"}) + "\n" + json.dumps({"text": "a c"}) + "\n")
    out_json = tmp_path / "counts.json"
    out = run(tmp_path, "count", shard, "--top", "2", "--json", out_json)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].split() == ["'a'", "3"]
    assert lines[1].split() == ["'b'", "1"]
    assert lines[2].startswith("shards: 1  bytes read: ")
    assert json.loads(out_json.read_text()) == {"a": 3, "b": 1, "c": 1}


def test_count_bad_shard_is_a_one_line_error(tmp_path):
    binary = tmp_path / "x.bin"
    binary.write_bytes(b"\x00\x01binary")
    out = run(tmp_path, "count", binary)
    assert out.returncode == 1
    assert out.stderr == (f"vona-tokenizer: error: counting failed: {binary}: "
                          "not a supported shard format (JSON lines, gzip- or zstd-compressed or plain, or Parquet)\n")


MEMORY_CHILD = """
import resource, sys
from vona_tokenizer import corpus
from vona_tokenizer.__main__ import main
small, big = sys.argv[1:3]
corpus.count_corpus([small])  # the worker pool is up before memory runs short
with open("/proc/self/statm") as f:
    in_use = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (in_use + 40_000_000, resource.RLIM_INFINITY))
sys.exit(main(sys.argv[3:]))
"""


@pytest.mark.skipif(bool(os.environ.get("VONA_SANITIZER_RUN")), reason="address-space limits do not mix with ASan")
@pytest.mark.parametrize("command, with_small", [("count", True), ("encode-corpus", True), ("scan", True)])
def test_running_out_of_memory_is_one_line_naming_the_shard(tmp_path, command, with_small):
    small = tmp_path / "small.jsonl.gz"
    with gzip.open(small, "wt") as f:
        f.write('{"text": "a"}\n')
    big = tmp_path / "big.jsonl.gz"  # one line of 120 MB: the reader must hold it whole
    with gzip.open(big, "wb", compresslevel=1) as f:
        f.write(b'{"text": "')
        for _ in range(120):
            f.write(b"ab " * 333_334)
        f.write(b'"}\n')
    # Among several shards the one that ran out is named too.
    args = [command, *([small] if with_small else []), big] + (
        ["--out", tmp_path / "out"] if command == "encode-corpus" else [])
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, small, big, *map(str, args)],
                         capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert (out.returncode, out.stderr) == (1, f"vona-tokenizer: error: out of memory reading {big}\n")
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("missing", ["tokenizer", "mapping"])
def test_a_missing_tokenizer_file_is_named(tmp_path, missing):
    shard = tmp_path / "s.jsonl.gz"
    with gzip.open(shard, "wt") as f:
        f.write('{"text": "a"}\n')
    files = {"tokenizer": GPT2[0], "mapping": GPT2[1], missing: tmp_path / "gone.json"}
    for command in (["encode-corpus", shard, "--out", tmp_path / "out"], ["encode", "-"]):
        out = run(tmp_path, *command, "--tokenizer", files["tokenizer"], "--mapping", files["mapping"], stdin="")
        assert out.returncode == 1
        assert f"cannot load tokenizer: {tmp_path / 'gone.json'}: No such file or directory\n" in out.stderr
        assert len(out.stderr.splitlines()) == 1
    assert not (tmp_path / "out").exists()

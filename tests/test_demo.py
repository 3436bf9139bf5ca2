"""The embedded default tokenizer files and the demo command."""

import argparse
import json
import re
import subprocess
import sys
from pathlib import Path

import pytest

import vona_tokenizer
from vona_tokenizer import BPEEncoder, DefaultFiles, _demo, default_files, has_secret, is_pua_char

GPT2 = Path(__file__).parent / "data" / "gpt2"
PROSE = Path(__file__).parent / "data" / "prose_multiscript.txt"
HEADINGS = [
    "== 1. Plain GPT-2 encoding of Python source",
    "== 2. The same source with the default word mapping",
    "== 3. Identifiers split into word parts",
    "== 4. Token frequencies over gzip JSON-lines shards",
    "== 5. Credential search",
]


def run_cli(tmp_path, *args):
    # cwd is the temporary folder so that the installed package is the one imported.
    return subprocess.run(
        [sys.executable, "-m", "vona_tokenizer", *args],
        capture_output=True, text=True, cwd=tmp_path, timeout=120,
    )


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    return run_cli(tmp_path_factory.mktemp("demo"), "demo")


@pytest.fixture(scope="module")
def default_encoder():
    return BPEEncoder(*default_files())


@pytest.fixture(scope="module")
def mapping():
    return json.loads(Path(default_files().mapping).read_text(encoding="utf-8"))["word_to_codepoint"]


@pytest.fixture(scope="module")
def gpt2():
    return BPEEncoder(str(GPT2 / "tokenizer.json"), str(GPT2 / "vona_mapping.json"))


# ---- default files -----------------------------------------------------


def test_default_files_are_exported_and_exist():
    files = default_files()
    assert isinstance(files, DefaultFiles)
    assert {"default_files", "DefaultFiles"} <= set(vona_tokenizer.__all__)
    assert Path(files.tokenizer).name == "tokenizer.json" and Path(files.tokenizer).is_file()
    assert Path(files.mapping).name == "mapping.json" and Path(files.mapping).is_file()


def test_default_tokenizer_keeps_the_gpt2_numbering():
    ours = json.loads(Path(default_files().tokenizer).read_text(encoding="utf-8"))
    base = json.loads((GPT2 / "tokenizer.json").read_text(encoding="utf-8"))
    assert ours["added_tokens"] == base["added_tokens"]
    vocab = ours["model"]["vocab"]
    assert all(vocab.get(token) == i for token, i in base["model"]["vocab"].items())
    added = {token: i for token, i in vocab.items() if token not in base["model"]["vocab"]}
    assert added and min(added.values()) == 50257
    assert sorted(added.values()) == list(range(50257, 50257 + len(added)))  # no gaps, no repeats
    assert ours["model"]["merges"][: len(base["model"]["merges"])] == base["model"]["merges"]


def test_each_mapped_character_is_one_token(default_encoder, mapping):
    assert len(set(mapping.values())) == len(mapping)  # otherwise decoding would lose words
    for word, cp in mapping.items():
        ch = chr(cp)
        assert is_pua_char(ch), word
        ids = default_encoder.encode(ch)
        assert len(ids) == 1 and ids[0] >= 50257, word
        assert default_encoder.encode(word) == ids, word
        assert len(default_encoder.encode(" " + ch)) == 1, word
        assert default_encoder.decode(ids) == word


def test_without_the_mapping_the_default_tokenizer_is_gpt2(tmp_path, gpt2):
    empty = tmp_path / "empty.json"
    empty.write_text('{"word_to_codepoint": {}}', encoding="utf-8")
    plain = BPEEncoder(default_files().tokenizer, str(empty))
    # The new entries are reached only through private-use characters.
    prose = "".join(ch for ch in PROSE.read_text(encoding="utf-8") if not is_pua_char(ch))
    for text in (_demo.SNIPPET, prose, Path(_demo.__file__).read_text(encoding="utf-8")):
        assert plain.encode(text) == gpt2.encode(text)


def test_default_mapping_round_trips_and_saves_tokens(default_encoder, gpt2):
    sources = [Path(m.__file__).read_text(encoding="utf-8") for m in (argparse, json, subprocess)]
    for text in sources:
        ids = default_encoder.encode(text)
        assert default_encoder.decode(ids) == text
        assert len(ids) < len(gpt2.encode(text))


# ---- the demo command --------------------------------------------------


def test_demo_runs_every_step(demo):
    assert demo.returncode == 0, demo.stderr
    assert demo.stderr == ""
    positions = [demo.stdout.find(h) for h in HEADINGS]
    assert -1 not in positions and positions == sorted(positions)
    assert demo.stdout.count("round trip: ok") == 2
    assert "FAILED" not in demo.stdout
    assert demo.stdout.rstrip().endswith("demo finished: all steps ok")


def test_demo_token_counts_are_real(demo, default_encoder, gpt2):
    m = re.search(r"tokens: (\d+) plain GPT-2, (\d+) with the mapping \((\d+) fewer", demo.stdout)
    assert m, demo.stdout
    before, after, fewer = map(int, m.groups())
    assert before == len(gpt2.encode(_demo.SNIPPET))
    assert after == len(default_encoder.encode(_demo.SNIPPET))
    assert after < before and fewer == before - after
    assert f"{before} token ids" in demo.stdout


@pytest.mark.parametrize("pattern", [
    r"getJSONValue +-> +get JSON Value\n",
    r"HTTPServerError +-> +HTTP Server Error\n",
    r"XMLParser_v2 +-> +XML Parser v 2\n",
    r"-> github_pat\n",
    r"-> nothing found\n",
    r"counted \d+ tokens \(\d+ distinct\) in [\d.]+ s: \d+ MB/s of text\n",
    r"same counts as count_in_text file by file: ok\n",
])
def test_demo_shows(demo, pattern):
    assert re.search(pattern, demo.stdout), pattern


def test_demo_help_explains_each_step(tmp_path):
    out = run_cli(tmp_path, "demo", "--help")
    assert out.returncode == 0
    for words in ("plain GPT-2", "round trip", "word", "identifiers", "shards", "throughput", "credentials"):
        assert words in out.stdout


def test_demo_without_stdlib_sources_skips_the_count(monkeypatch, capsys):
    monkeypatch.setattr(_demo, "_stdlib_folder", lambda: None)
    args = argparse.Namespace(corpus_mb=1.0, shards=2, top=3)
    assert _demo.run(args, RuntimeError) == 0
    out = capsys.readouterr().out
    assert "were not found: step skipped" in out
    assert "demo finished: all steps ok" in out


def test_demo_source_holds_no_credential():
    # The made-up token is assembled at run time, so scanning the package stays quiet.
    assert has_secret(Path(_demo.__file__).read_text(encoding="utf-8")) is None

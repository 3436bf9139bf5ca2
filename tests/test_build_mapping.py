"""build_mapping and the build-mapping command: which words are chosen, what
the written files hold and promise, the held-out figures, bad input, and that
a failed run leaves no complete-looking files. The base is the GPT-2 fixture;
corpora are a few source-like texts written into tmp_path."""

import gzip
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from vona_tokenizer import BPEEncoder, _accel, mapping
from vona_tokenizer.__main__ import main
from vona_tokenizer.mapping import MappingError, build_mapping, byte_level

ROOT = Path(__file__).resolve().parent.parent
GPT2 = Path(__file__).parent / "data" / "gpt2"
GPT2_TOKENIZER = str(GPT2 / "tokenizer.json")
EMPTY_MAPPING = str(GPT2 / "vona_mapping.json")

CORPUS = [
    """class VoxelOctree:
    def __init__(self, voxelSize, octreeDepth):
        self.voxel_size = voxelSize
        self.octree_depth = octreeDepth
        self.voxels = []

    def insertVoxel(self, voxel):
        self.voxels.append(voxel)
        return self.octree_depth
""",
    """def slerp_quaternion(quaternionA, quaternionB, t):
    dot = quaternionA.dot(quaternionB)
    return Quaternion.slerp(quaternionA, quaternionB, t)

def quaternion_from_euler(euler):
    return Quaternion.fromEuler(euler)
""",
    """struct MeshNormals {
    std::vector<Vec3> normals;
    std::vector<Vec3> vertices;
};
void tessellateMesh(MeshNormals& meshNormals, int tessellationLevel) {
    for (auto& vertex : meshNormals.vertices) { vertex = tessellate(vertex, tessellationLevel); }
}
""",
    """function serializeChunk(chunk, serializer) {
  const chunkData = serializer.serialize(chunk);
  return deserializeChunk(chunkData, serializer);
}
""",
]

HELD_OUT = [
    "q = Quaternion.fromEuler(euler)\nvoxels = octree.voxels\n",
    "const normals = meshNormals.normals; // tessellate later\n",
]

# Equal scores (each word is 3 GPT-2 tokens, count 2), words that score 0
# (one token, or count 0) and keys that are not identifier parts.
HAND_COUNTS = {"voxel": 2, "Tessellation": 2, "quaternion": 2, "slerp": 2, "serializer": 3, "self": 900,
               "Quaternion": 0, "getValue": 50, "octree_depth": 40, "(": 300, "x2": 7, "__init__": 5}


@pytest.fixture(scope="module")
def gpt2():
    return BPEEncoder(GPT2_TOKENIZER, EMPTY_MAPPING)


@pytest.fixture(scope="module")
def corpus_counts(tmp_path_factory):
    shard = tmp_path_factory.mktemp("shard") / "corpus.jsonl.gz"
    with gzip.open(shard, "wt", encoding="utf-8") as f:
        for text in CORPUS:
            f.write(json.dumps({"text": text}) + "\n")
    return _accel.count_frequencies([str(shard)], 1.0, 64)


@pytest.fixture(scope="module")
def built(tmp_path_factory, corpus_counts):
    out = tmp_path_factory.mktemp("built") / "out"
    report = build_mapping(corpus_counts, 6, GPT2_TOKENIZER, out, sample=HELD_OUT)
    return report, BPEEncoder(str(out / "tokenizer.json"), str(out / "mapping.json"))


def expected_ranking(counts, encoder):
    """(score, word) of every identifier part that saves tokens, best first."""
    parts = [w for w in counts if _accel.is_identifier(w) and _accel.split_identifier(w) == [w]]
    spent = encoder.encode_batch(parts)
    scored = [(counts[w] * (len(ids) - 1), w) for w, ids in zip(parts, spent)]
    return sorted(((s, w) for s, w in scored if s > 0), key=lambda sw: (-sw[0], sw[1]))


def load_json(path):
    return json.loads(Path(path).read_text(encoding="utf-8"))


# ---- which words ---------------------------------------------------------


@pytest.mark.parametrize("source", ["corpus", "hand"])
@pytest.mark.parametrize("words", [1, 4, 1000])
def test_chooses_the_best_scoring_identifier_parts(tmp_path, gpt2, corpus_counts, source, words):
    counts = corpus_counts if source == "corpus" else HAND_COUNTS
    ranking = expected_ranking(counts, gpt2)
    assert len(ranking) > 4  # the fixture must leave some out at 4
    if source == "hand":  # ties must be there for the word order to show
        assert len({s for s, _ in ranking}) < len(ranking)
    report = build_mapping(counts, words, GPT2_TOKENIZER, tmp_path / "out")
    best = ranking[:words]
    assert [(c.score, c.word) for c in report.chosen] == best
    assert [c.codepoint for c in report.chosen] == list(range(0xE000, 0xE000 + len(best)))
    assert report.estimated_saving == sum(s for s, _ in best)
    assert report.candidates == len(ranking)
    assert load_json(tmp_path / "out" / "mapping.json") == {
        "word_to_codepoint": {w: 0xE000 + i for i, (_, w) in enumerate(best)}}


def test_counts_file_and_dict_give_the_same_files(tmp_path, corpus_counts):
    counts_file = tmp_path / "counts.json"
    counts_file.write_text(json.dumps(corpus_counts), encoding="utf-8")
    build_mapping(corpus_counts, 5, GPT2_TOKENIZER, tmp_path / "a")
    build_mapping(counts_file, 5, GPT2_TOKENIZER, tmp_path / "b")
    for name in ("tokenizer.json", "mapping.json"):
        assert (tmp_path / "a" / name).read_bytes() == (tmp_path / "b" / name).read_bytes()


# ---- what the files hold -------------------------------------------------


def test_written_tokenizer_extends_the_base(built):
    report, _ = built
    base = load_json(GPT2_TOKENIZER)
    ours = load_json(report.tokenizer_path)
    assert {k: v for k, v in ours.items() if k != "model"} == {k: v for k, v in base.items() if k != "model"}
    vocab, base_vocab = ours["model"]["vocab"], base["model"]["vocab"]
    assert all(vocab[t] == i for t, i in base_vocab.items())
    new_ids = [i for t, i in vocab.items() if t not in base_vocab]
    taken = set(base_vocab.values()) | {t["id"] for t in base["added_tokens"]}
    assert new_ids and min(new_ids) > max(taken) and len(set(new_ids)) == len(new_ids)
    merges = ours["model"]["merges"]
    assert merges[: len(base["model"]["merges"])] == base["model"]["merges"]
    # Each new entry is the join of a merge that came with it.
    assert sorted(a + b for a, b in merges[len(base["model"]["merges"]):]) == sorted(
        t for t in vocab if t not in base_vocab)


def test_each_new_character_is_one_token(built):
    report, enc = built
    assert len(report.chosen) == 6
    for c in report.chosen:
        ch = chr(c.codepoint)
        ids = enc.encode(ch)
        assert len(ids) == 1 and len(enc.encode(" " + ch)) == 1, c.word
        assert enc.encode(c.word) == ids and enc.decode(ids) == c.word


def test_mapped_encoding_round_trips_and_is_shorter(built, gpt2):
    report, enc = built
    for text in CORPUS:
        ids = enc.encode(text)
        assert enc.decode(ids) == text
        assert len(ids) < len(gpt2.encode(text))
    # Without the word mapping, the new tokenizer is the base on text without private-use characters.
    plain = BPEEncoder(str(report.tokenizer_path), EMPTY_MAPPING)
    assert plain.encode_batch(CORPUS + HELD_OUT) == gpt2.encode_batch(CORPUS + HELD_OUT)


def test_sample_figures_are_measured(built, gpt2, tmp_path, corpus_counts):
    report, enc = built
    s = report.sample
    assert s.documents == len(HELD_OUT) and s.round_trip_failures == ()
    assert s.base_tokens == sum(len(gpt2.encode(t)) for t in HELD_OUT)
    assert s.mapped_tokens == sum(len(enc.encode(t)) for t in HELD_OUT)
    assert s.mapped_tokens < s.base_tokens
    # A text that already holds a character now given to a word cannot come back.
    raw = "x = '" + chr(report.chosen[0].codepoint) + "'\n"
    again = build_mapping(corpus_counts, 6, GPT2_TOKENIZER, tmp_path / "out", sample=[HELD_OUT[0], raw, ""])
    assert again.sample.round_trip_failures == (1,)
    assert again.sample.documents == 3
    assert build_mapping(corpus_counts, 6, GPT2_TOKENIZER, tmp_path / "out").sample is None


def test_base_mapping_and_taken_ids_and_characters_are_respected(tmp_path, corpus_counts, gpt2):
    # A base that already holds U+E001 in its vocabulary, an added token far
    # above the vocabulary, and a mapping that gives the best word U+E000.
    base = load_json(GPT2_TOKENIZER)
    base["model"]["vocab"][byte_level("\ue001")] = 50257
    base["added_tokens"].append(dict(base["added_tokens"][0], id=50300, content="<|pad|>"))
    base_path = tmp_path / "base.json"
    base_path.write_text(json.dumps(base, ensure_ascii=False), encoding="utf-8")
    top = expected_ranking(corpus_counts, gpt2)[0][1]
    base_mapping = tmp_path / "base_mapping.json"
    base_mapping.write_text(json.dumps({"word_to_codepoint": {top: 0xE000}}), encoding="utf-8")

    report = build_mapping(corpus_counts, 3, base_path, tmp_path / "out", base_mapping=base_mapping)

    assert top not in [c.word for c in report.chosen]
    assert [c.codepoint for c in report.chosen] == [0xE002, 0xE003, 0xE004]
    written = load_json(report.mapping_path)["word_to_codepoint"]
    assert written == {top: 0xE000, **{c.word: c.codepoint for c in report.chosen}}
    ours = load_json(report.tokenizer_path)
    new = {t: i for t, i in ours["model"]["vocab"].items() if t not in base["model"]["vocab"]}
    assert new and min(new.values()) == 50301 and len(set(new.values())) == len(new)
    new_merges = ours["model"]["merges"][len(base["model"]["merges"]):]
    assert sorted(a + b for a, b in new_merges) == sorted(new)
    enc = BPEEncoder(str(report.tokenizer_path), str(report.mapping_path))
    for c in report.chosen:
        assert len(enc.encode(c.word)) == 1 and len(enc.encode(" " + chr(c.codepoint))) == 1
    for text in CORPUS:
        assert enc.decode(enc.encode(text)) == text


# ---- a failed run ----------------------------------------------------------


def leftovers(folder):
    return sorted(p.name for p in Path(folder).iterdir()) if Path(folder).is_dir() else []


def test_output_folder_that_is_a_file(tmp_path, corpus_counts):
    blocker = tmp_path / "out"
    blocker.write_text("not a folder")
    for out in (blocker, blocker / "sub"):
        with pytest.raises(MappingError, match="out"):
            build_mapping(corpus_counts, 3, GPT2_TOKENIZER, out)
    assert blocker.read_text() == "not a folder"


def _no_new_entries(vocab, merges, chars, next_id, ranks=None):
    return next_id


@pytest.mark.parametrize("failure", ["check", "interrupt", "last rename"])
def test_failed_run_leaves_no_complete_looking_files(tmp_path, monkeypatch, corpus_counts, failure):
    out = tmp_path / "out"
    build_mapping(HAND_COUNTS, 2, GPT2_TOKENIZER, out)  # an earlier run's files
    before = {name: (out / name).read_bytes() for name in leftovers(out)}
    assert sorted(before) == ["mapping.json", "tokenizer.json"]
    expected_error = MappingError
    if failure == "check":  # a tokenizer in which the new characters are not one token
        monkeypatch.setattr(mapping, "add_single_tokens", _no_new_entries)
    elif failure == "interrupt":
        def interrupted(*args):
            raise KeyboardInterrupt
        monkeypatch.setattr(mapping, "check_single_tokens", interrupted)
        expected_error = KeyboardInterrupt
    else:
        real_replace, calls = os.replace, []

        def replace(src, dst):
            calls.append(dst)
            if Path(dst).name == "mapping.json":
                raise OSError(28, "No space left on device")
            real_replace(src, dst)
        monkeypatch.setattr(os, "replace", replace)
    with pytest.raises(expected_error):
        build_mapping(corpus_counts, 5, GPT2_TOKENIZER, out)
    if failure == "last rename":
        assert len(calls) == 2  # the tokenizer was already in place when the mapping failed
        assert leftovers(out) == []
    else:  # nothing was renamed: the earlier pair is untouched
        assert {name: (out / name).read_bytes() for name in leftovers(out)} == before


# ---- the command -----------------------------------------------------------


def run_cli(cwd, *args):
    # cwd outside the repository, so that the installed package is the one imported.
    return subprocess.run([sys.executable, "-m", "vona_tokenizer", *args],
                          capture_output=True, text=True, cwd=cwd, timeout=120)


@pytest.fixture
def cli_files(tmp_path):
    shard = tmp_path / "corpus.jsonl.gz"
    with gzip.open(shard, "wt", encoding="utf-8") as f:
        for text in CORPUS:
            f.write(json.dumps({"text": text}) + "\n")
    held_shard = tmp_path / "held.jsonl.gz"
    with gzip.open(held_shard, "wt", encoding="utf-8") as f:
        f.write(json.dumps({"text": HELD_OUT[0]}) + "\n")
        f.write("\n")
        f.write(json.dumps({"id": 7}) + "\n")
        f.write(json.dumps({"text": HELD_OUT[1]}) + "\n")
    held_text = tmp_path / "held.txt"
    held_text.write_text(CORPUS[0], encoding="utf-8")
    return shard, held_shard, held_text


def test_cli_counts_then_builds(tmp_path, capsys, gpt2, cli_files):
    shard, held_shard, held_text = cli_files
    counts = tmp_path / "counts.json"
    assert main(["count", str(shard), "--boost-weight", "1", "--json", str(counts)]) == 0
    capsys.readouterr()
    out = tmp_path / "out"
    assert main(["build-mapping", str(counts), "--words", "5", "--base", GPT2_TOKENIZER,
                 "--sample", str(held_shard), "--sample", str(held_text), "--out", str(out)]) == 0
    printed = capsys.readouterr().out

    full = expected_ranking(load_json(counts), gpt2)
    ranking = full[:5]
    assert f"chosen: 5 words of {len(full)} candidates" in printed
    assert f"estimated saving: {sum(s for s, _ in ranking)} tokens" in printed
    enc = BPEEncoder(str(out / "tokenizer.json"), str(out / "mapping.json"))
    sample = HELD_OUT + [CORPUS[0]]
    x = sum(len(gpt2.encode(t)) for t in sample)
    y = sum(len(enc.encode(t)) for t in sample)
    assert (f"held-out sample: 3 documents, {x} tokens with the base, {y} with the mapping "
            f"({100 * (x - y) / x:.1f}% fewer)") in printed
    assert "round trip: ok" in printed
    assert f"wrote {out / 'tokenizer.json'}" in printed and f"wrote {out / 'mapping.json'}" in printed
    assert set(load_json(out / "mapping.json")["word_to_codepoint"]) == {w for _, w in ranking}


def test_cli_reports_a_failed_round_trip(tmp_path, capsys):
    held = tmp_path / "held.txt"
    held.write_text("s = '\ue000'\n", encoding="utf-8")
    counts = tmp_path / "counts.json"
    counts.write_text(json.dumps(HAND_COUNTS), encoding="utf-8")
    status = main(["build-mapping", str(counts), "--words", "2", "--base", GPT2_TOKENIZER,
                   "--sample", str(held), "--out", str(tmp_path / "out")])
    assert status == 1
    assert re.search(r"round trip: FAILED for 1 of 1 documents, first .*held\.txt", capsys.readouterr().out)


def test_cli_help_states_the_rule(tmp_path):
    done = run_cli(tmp_path, "build-mapping", "--help")
    assert done.returncode == 0
    text = " ".join(done.stdout.split())
    assert "scores its count times (the tokens the base tokenizer spends on it - 1)" in text
    assert "build-mapping" in run_cli(tmp_path, "--help").stdout


BAD_INPUT = [
    # (case, files to write, extra arguments, words in the message)
    ("counts missing", {}, ["--words", "3"], "missing.json"),
    ("counts not JSON", {"counts.json": "{'a': 1}"}, ["--words", "3"], "counts.json: not a JSON object"),
    ("counts a list", {"counts.json": "[1, 2]"}, ["--words", "3"], "found list"),
    ("negative count", {"counts.json": '{"voxel": -1}'}, ["--words", "3"], '"voxel" is not a whole number >= 0'),
    ("count a string", {"counts.json": '{"voxel": "7"}'}, ["--words", "3"], '"voxel" is not a whole number >= 0'),
    ("count true", {"counts.json": '{"voxel": true}'}, ["--words", "3"], '"voxel" is not a whole number >= 0'),
    ("no words", {}, ["--words", "0"], "--words must be at least 1"),
    ("base missing", {}, ["--words", "3", "--base", "nope.json"], "nope.json"),
    ("base not a tokenizer", {"base.json": '{"model": {}}'}, ["--words", "3", "--base", "base.json"],
     "base.json: not a tokenizer.json"),
    ("base the engine refuses", {"base.json": '{"added_tokens": [], "model": {"type": "BPE", '
                                              '"vocab": {"a": 4294967295}, "merges": []}}'},
     ["--words", "3", "--base", "base.json"], "cannot load the base tokenizer base.json: tokenizer.json"),
    ("base mapping missing", {}, ["--words", "3", "--base-mapping", "nomap.json"], "nomap.json"),
    ("base mapping code point", {"m.json": '{"word_to_codepoint": {"x": 55296}}'},
     ["--words", "3", "--base-mapping", "m.json"], "invalid codepoint U+D800"),
    ("sample missing", {}, ["--words", "3", "--sample", "gone.txt"], "gone.txt"),
    ("sample not UTF-8", {"s.txt": b"ok \xff"}, ["--words", "3", "--sample", "s.txt"], "s.txt: not valid UTF-8"),
    ("sample not gzip", {"s.gz": b"\x1f\x8bplain text"}, ["--words", "3", "--sample", "s.gz"], "s.gz: invalid gzip header"),
    # A held-out shard is read by the shard rules: a line that is not JSON fails it.
    ("sample line not JSON", {"s.gz": gzip.compress(b'{"text": "a"}\nnot json\n')},
     ["--words", "3", "--sample", "s.gz"], "s.gz: shard JSON parse error: "),
    ("out is a file", {"out": "x"}, ["--words", "3"], "out"),
]


@pytest.mark.parametrize("case, files, extra, message", BAD_INPUT, ids=[c[0] for c in BAD_INPUT])
def test_cli_bad_input_is_one_line(tmp_path, case, files, extra, message):
    work = tmp_path / "work"
    work.mkdir()
    (work / "counts.json").write_text(json.dumps(HAND_COUNTS), encoding="utf-8")
    for name, content in files.items():
        (work / name).write_bytes(content.encode() if isinstance(content, str) else content)
    counts = "missing.json" if case == "counts missing" else "counts.json"
    args = ["build-mapping", counts, "--base", GPT2_TOKENIZER, "--out", "out", *extra]
    done = run_cli(work, *args)
    assert done.returncode == 1, done.stdout + done.stderr
    assert done.stdout == ""
    assert done.stderr.startswith("vona-tokenizer: error: ") and done.stderr.count("\n") == 1, done.stderr
    assert message in done.stderr
    out = work / "out"
    assert not out.is_dir() or leftovers(out) == []


def test_demo_file_tool_still_runs_on_the_package_helpers(tmp_path):
    # The tool imports its byte-level helpers from the package.
    done = subprocess.run([sys.executable, str(ROOT / "tools" / "make_demo_files.py"), "--help"],
                          capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert done.returncode == 0, done.stderr

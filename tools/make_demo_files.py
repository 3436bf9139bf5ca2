"""Writes the embedded default tokenizer files in vona_tokenizer/data/.

    PYTHONPATH=build/dev/python python3 tools/make_demo_files.py [--words 256]

The default is the GPT-2 vocabulary (tests/data/gpt2/tokenizer.json, ids below
50257 unchanged) extended with one private-use character per common identifier
part of Python source, and the word mapping that ties those parts to the
characters. The parts are chosen on the running interpreter's standard library:
every identifier part is counted with split_identifier and weighed by the tokens
it would save, since mapping a part that GPT-2 already holds as one token saves
nothing. Each character gets the vocabulary entries that make the merge loop
reach it as one token, bare and after a blank, so " name" stays one token too.

The results are committed, so that installs do not depend on the machine that
ran this; rerun it only to change the word list.
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import sys
import sysconfig
import tempfile
from pathlib import Path

from vona_tokenizer import _accel
from vona_tokenizer.mapping import add_single_tokens, first_free_id, write_files

ROOT = Path(__file__).resolve().parent.parent
GPT2 = ROOT / "tests" / "data" / "gpt2"
OUT = ROOT / "vona_tokenizer" / "data"
FIRST_CODEPOINT = 0xE000
# Generated tables and test suites would skew the counts towards their own words.
SKIP_DIRS = {"__pycache__", "site-packages", "test", "tests", "idlelib", "lib2to3", "encodings",
             "pydoc_data", "turtledemo", "ensurepip"}


def stdlib_sources() -> list[tuple[str, str]]:
    root = sysconfig.get_paths()["stdlib"]
    out = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS)
        for name in sorted(files):
            if name.endswith(".py"):
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    out.append((path, f.read()))
    return out


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--words", type=int, default=256, help="how many identifier parts to map")
    ap.add_argument("--candidates", type=int, default=1500, help="most frequent parts to weigh")
    args = ap.parse_args(argv)

    sources = stdlib_sources()
    texts = [text for _, text in sources]
    print(f"stdlib: {len(texts)} files, {sum(len(t.encode()) for t in texts) / 1e6:.1f} MB")

    parts: collections.Counter[str] = collections.Counter()
    for text in texts:
        for token in _accel.iter_token_strings(text):
            if _accel.is_identifier(token):
                parts.update(_accel.split_identifier(token))
    candidates = [w for w, _ in parts.most_common() if len(w) >= 3][: args.candidates]

    doc = json.loads((GPT2 / "tokenizer.json").read_text(encoding="utf-8"))
    gpt2_vocab = dict(doc["model"]["vocab"])
    vocab, merges = dict(gpt2_vocab), list(doc["model"]["merges"])
    first_new = len(merges)

    # Tokens each candidate would save: one trial character stands for it, with its entries.
    trial = {word: chr(FIRST_CODEPOINT + i) for i, word in enumerate(candidates)}
    add_single_tokens(vocab, merges, trial.values(), first_free_id(doc))
    with tempfile.TemporaryDirectory() as tmp:
        tok_path, empty_path = Path(tmp) / "tokenizer.json", Path(tmp) / "empty.json"
        model = dict(doc["model"], vocab=vocab, merges=merges)
        tok_path.write_text(json.dumps(dict(doc, model=model), ensure_ascii=False), encoding="utf-8")
        empty_path.write_text('{"word_to_codepoint": {}}', encoding="utf-8")
        enc = _accel.BPEEncoder(str(tok_path), str(empty_path))
        lines_with: dict[str, list[str]] = collections.defaultdict(list)
        for text in texts:
            for line in text.splitlines(keepends=True):
                for token in set(_accel.iter_token_strings(line)):
                    if _accel.is_identifier(token):
                        for part in set(_accel.split_identifier(token)):
                            if part in trial:
                                lines_with[part].append(line)
        saving = {}
        for word, ch in trial.items():
            lines = lines_with[word]
            pm = _accel.PreparedMapping({word: ch}, {ch: word})
            before = sum(map(len, enc.encode_batch(lines)))
            after = sum(map(len, enc.encode_batch(_accel.pretokenize_batch(lines, pm))))
            saving[word] = before - after
    chosen = sorted((w for w in candidates if saving[w] > 0), key=lambda w: -saving[w])[: args.words]
    print(f"mapping {len(chosen)} of {len(candidates)} candidates; "
          f"estimated saving {sum(saving[w] for w in chosen)} tokens")

    # The real files: characters in order of saving, entries numbered from 50257
    # (<|endoftext|> holds 50256).
    vocab, merges = dict(gpt2_vocab), list(doc["model"]["merges"])
    mapping = {word: FIRST_CODEPOINT + i for i, word in enumerate(chosen)}
    add_single_tokens(vocab, merges, map(chr, mapping.values()), first_free_id(doc))
    assert all(vocab[t] == i for t, i in gpt2_vocab.items())
    print(f"vocabulary: {len(vocab)} entries ({len(vocab) - len(gpt2_vocab)} new), "
          f"merges: {len(merges)} ({len(merges) - first_new} new)")

    # Written only once the engine has loaded them and found each character one token.
    model = dict(doc["model"], vocab=vocab, merges=merges)
    tok_out, map_out, enc = write_files(OUT, dict(doc, model=model), mapping, check=mapping)
    sample = texts[: len(texts) // 4]
    plain = _accel.BPEEncoder(str(GPT2 / "tokenizer.json"), str(GPT2 / "vona_mapping.json"))
    before = sum(map(len, plain.encode_batch(sample)))
    after = sum(map(len, enc.encode_batch(sample)))
    assert enc.decode_batch(enc.encode_batch(sample)) == sample
    print(f"tokens on {len(sample)} stdlib files: {before} plain, {after} mapped "
          f"({100 * (before - after) / before:.1f}% fewer)")
    print(f"wrote {tok_out} and {map_out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

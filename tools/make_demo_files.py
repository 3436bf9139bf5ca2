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

ROOT = Path(__file__).resolve().parent.parent
GPT2 = ROOT / "tests" / "data" / "gpt2"
OUT = ROOT / "vona_tokenizer" / "data"
FIRST_CODEPOINT = 0xE000
# Generated tables and test suites would skew the counts towards their own words.
SKIP_DIRS = {"__pycache__", "site-packages", "test", "tests", "idlelib", "lib2to3", "encodings",
             "pydoc_data", "turtledemo", "ensurepip"}


def byte_to_char() -> dict[int, str]:
    """The byte-level alphabet: printable Latin-1 bytes stand for themselves,
    the others are moved to U+0100 and up, in byte order."""
    keep = set(range(0x21, 0x7F)) | set(range(0xA1, 0xAD)) | set(range(0xAE, 0x100))
    table, extra = {}, 0
    for b in range(256):
        table[b] = chr(b) if b in keep else chr(0x100 + extra)
        extra += b not in keep
    return table


B2C = byte_to_char()


def byte_level(text: str) -> str:
    return "".join(B2C[b] for b in text.encode("utf-8"))


def merge_path(vocab: dict[str, int], piece: str) -> list[str]:
    """The symbols that the id-priority merge loop ends with. Every alphabet
    character has an id below any merge, so working on characters gives the
    same path as working on bytes."""
    symbols = list(piece)
    while len(symbols) > 1:
        best, at = None, -1
        for i in range(len(symbols) - 1):
            rank = vocab.get(symbols[i] + symbols[i + 1])
            if rank is not None and (best is None or rank < best):
                best, at = rank, i
        if best is None:
            break
        symbols[at:at + 2] = [symbols[at] + symbols[at + 1]]
    return symbols


def make_single_token(vocab: dict[str, int], merges: list[list[str]], piece: str) -> None:
    """Adds entries (new ids at the end) until piece merges to one token."""
    while True:
        symbols = merge_path(vocab, piece)
        if len(symbols) == 1:
            return
        joined = symbols[0] + symbols[1]
        vocab[joined] = len(vocab)  # ids are dense, so this is the next one
        merges.append([symbols[0], symbols[1]])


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
    assert sorted(vocab.values()) == list(range(50256)) and doc["added_tokens"][0]["id"] == 50256
    vocab["<|endoftext|>"] = 50256  # hold the special token's id while new entries are numbered
    first_new = len(merges)

    # Tokens each candidate would save: one trial character stands for it, with its entries.
    trial = {}
    for i, word in enumerate(candidates):
        ch = chr(FIRST_CODEPOINT + i)
        trial[word] = ch
        for piece in (byte_level(ch), "Ġ" + byte_level(ch)):
            make_single_token(vocab, merges, piece)
    with tempfile.TemporaryDirectory() as tmp:
        tok_path, empty_path = Path(tmp) / "tokenizer.json", Path(tmp) / "empty.json"
        model = dict(doc["model"], vocab={t: i for t, i in vocab.items() if t != "<|endoftext|>"},
                     merges=merges)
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

    # The real files: characters in order of saving, entries numbered from 50257.
    vocab, merges = dict(gpt2_vocab), list(doc["model"]["merges"])
    vocab["<|endoftext|>"] = 50256
    mapping = {}
    for i, word in enumerate(chosen):
        ch = chr(FIRST_CODEPOINT + i)
        mapping[word] = ord(ch)
        for piece in (byte_level(ch), "Ġ" + byte_level(ch)):
            make_single_token(vocab, merges, piece)
    del vocab["<|endoftext|>"]
    assert all(vocab[t] == i for t, i in gpt2_vocab.items())
    print(f"vocabulary: {len(vocab)} entries ({len(vocab) - len(gpt2_vocab)} new), "
          f"merges: {len(merges)} ({len(merges) - first_new} new)")

    OUT.mkdir(exist_ok=True)
    model = dict(doc["model"], vocab=vocab, merges=merges)
    with open(OUT / "tokenizer.json", "w", encoding="utf-8") as f:
        json.dump(dict(doc, model=model), f, ensure_ascii=False, separators=(",", ":"))
        f.write("\n")
    with open(OUT / "mapping.json", "w", encoding="utf-8") as f:
        json.dump({"word_to_codepoint": mapping}, f, indent=1)
        f.write("\n")

    # Check what the files promise with the engine itself.
    enc = _accel.BPEEncoder(str(OUT / "tokenizer.json"), str(OUT / "mapping.json"))
    for word, cp in mapping.items():
        assert len(enc.encode(chr(cp))) == 1 and len(enc.encode(" " + chr(cp))) == 1, word
    sample = texts[: len(texts) // 4]
    plain = _accel.BPEEncoder(str(GPT2 / "tokenizer.json"), str(GPT2 / "vona_mapping.json"))
    before = sum(map(len, plain.encode_batch(sample)))
    after = sum(map(len, enc.encode_batch(sample)))
    assert enc.decode_batch(enc.encode_batch(sample)) == sample
    print(f"tokens on {len(sample)} stdlib files: {before} plain, {after} mapped "
          f"({100 * (before - after) / before:.1f}% fewer)")
    print(f"wrote {OUT / 'tokenizer.json'} and {OUT / 'mapping.json'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

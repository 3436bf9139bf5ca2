"""A typed tour of the vona_tokenizer API: a small corpus-preparation script.

It checks cleanly under ``mypy --strict`` and runs as a script:

    python examples/typed_usage.py [TOKENIZER_JSON MAPPING_JSON]

Without arguments it writes a tiny byte-level tokenizer (the 256 byte
characters plus a few merged tokens) and a word mapping into a temporary
directory and uses those.
"""

from __future__ import annotations

import gzip
import json
import sys
import tempfile
from collections import Counter, defaultdict
from collections.abc import Sequence
from pathlib import Path

import vona_tokenizer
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

# Words that get one private-use character each, before BPE sees them.
WORDS: dict[str, str] = {"value": "\ue000", "self": "\ue001"}


def byte_level_alphabet() -> dict[int, str]:
    """The byte-level character of each byte: printable Latin-1 bytes stand for
    themselves, the other 68 take U+0100 onwards in byte order."""
    keep = set(range(0x21, 0x7F)) | set(range(0xA1, 0xAD)) | set(range(0xAE, 0x100))
    table: dict[int, str] = {}
    extra = 0
    for b in range(256):
        if b in keep:
            table[b] = chr(b)
        else:
            table[b] = chr(0x100 + extra)
            extra += 1
    return table


def write_tiny_tokenizer(folder: Path) -> tuple[str, str]:
    """Writes tokenizer.json and vona_mapping.json; returns their paths."""
    alphabet = byte_level_alphabet()
    vocab: dict[str, int] = {ch: b for b, ch in alphabet.items()}
    space = alphabet[ord(" ")]
    # A merge joins two neighbours whose concatenation is a token, lowest id
    # first, so every longer token needs a chain of shorter ones below it.
    merged = ["de", "def", "re", "tu", "rn", "ret", "turn", "return", space + "return"]
    for pua in WORDS.values():  # mapped words reach BPE as one character
        chars = "".join(alphabet[b] for b in pua.encode("utf-8"))
        merged += [chars[:2], chars]
    for token in merged:
        vocab.setdefault(token, len(vocab))
    tokenizer = {"added_tokens": [], "model": {"type": "BPE", "vocab": vocab, "merges": []}}
    mapping = {"word_to_codepoint": {w: ord(c) for w, c in WORDS.items()}}
    tok, mp = folder / "tokenizer.json", folder / "vona_mapping.json"
    tok.write_text(json.dumps(tokenizer), encoding="utf-8")
    mp.write_text(json.dumps(mapping), encoding="utf-8")
    return str(tok), str(mp)


def encode_round_trip(enc: BPEEncoder, texts: Sequence[str]) -> list[list[int]]:
    ids: list[int] = enc.encode(texts[0])
    assert enc.decode(ids) == texts[0]
    batches: list[list[int]] = enc.encode_batch(texts)
    assert batches[0] == ids
    assert enc.decode_batch(batches) == list(texts)
    assert all(i < enc.vocab_size() for batch in batches for i in batch)
    # The same ids as two flat buffers, no int object per id; a buffer of
    # ids decodes like the list.
    flat, offsets = vona_tokenizer.encode_batch_flat(enc, texts)
    first: memoryview = flat[offsets[0] : offsets[1]]
    assert first.tolist() == ids and len(offsets) == len(texts) + 1
    assert enc.decode(first) == texts[0]
    assert vona_tokenizer.encode_flat(enc, texts[0]).tolist() == ids
    return batches


def pua_round_trip(texts: list[str]) -> None:
    prepared = PreparedMapping(WORDS, {c: w for w, c in WORDS.items()})
    size: int = len(prepared)
    assert size == len(WORDS)
    pieces: list[str] = vona_split_text(texts[0], prepared)
    substituted: str = pretokenize_to_string(texts[0], prepared)
    assert "".join(pieces) == substituted
    assert any(is_pua_char(ch) for ch in substituted)
    assert reverse_pua_substitute(substituted, prepared) == texts[0]
    assert reverse_pua_batch(pretokenize_batch(texts, prepared), prepared) == texts


def token_statistics(texts: list[str], folder: Path) -> Counter[str]:
    # One text at a time, merged into a counter and a default-dict ...
    counts: Counter[str] = Counter()
    boosts: defaultdict[str, float] = defaultdict(float)
    for text in texts:
        counter_delta, boost_delta = count_in_text(text, 0.5, 64)
        counts.update(counter_delta)
        for part, weight in boost_delta.items():
            boosts[part] += weight
    # ... or the same texts as a gzip JSON-lines shard, counted natively.
    shard = folder / "shard-000.jsonl.gz"
    shard.write_bytes(gzip.compress("\n".join(json.dumps({"text": t}) for t in texts).encode()))
    totals: dict[str, int] = count_frequencies([shard], 0.5, 64)
    for token, n in counts.items():
        assert totals[token] >= n  # shard totals add the rounded boosts
    return counts


def main(argv: list[str]) -> int:
    texts = [
        "def get_value(self): return self.value",
        "class XMLParser_v2: pass",
        "key = AKIAIOSFODNN7EXAMPLE",
    ]
    tokens: list[str] = iter_token_strings(texts[0])
    identifiers = [t for t in tokens if is_identifier(t)]
    parts: list[list[str]] = [split_identifier(t) for t in identifiers]
    print(vona_tokenizer.__build_tag__, "tokens:", tokens)
    print("identifier parts:", parts)

    secrets: dict[str, str | None] = {t: has_secret(t) for t in texts}
    print("credentials:", {t: kind for t, kind in secrets.items() if kind is not None})

    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        tok, mp = (argv[0], argv[1]) if len(argv) == 2 else write_tiny_tokenizer(folder)
        enc = BPEEncoder(tok, mp)
        print("ids:", encode_round_trip(enc, texts))
        pua_round_trip(texts)
        print("most common:", token_statistics(texts, folder).most_common(3))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

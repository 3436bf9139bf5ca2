"""The BPE encoders on PyPI that we measure against, each loaded with the GPT-2
tokenizer.json of the tests, behind one small interface.

Each peer offers encode(text), encode_batch(texts), decode(ids) and
decode_batch(lists) the way a user of that library would call them to get
the same thing from it as from ours: lists of ids, and the text back.
Where a library's plain call gives something else, the adapter says what it
does about it. Peers with a flat batch call (ids in one buffer, offsets in
another) offer it as encode_batch_flat(texts) -> (ids, offsets), both
wrapped as numpy arrays without a copy.
"""

import json
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
GPT2 = ROOT / "tests" / "data" / "gpt2"
TOKENIZER = str(GPT2 / "tokenizer.json")
MAPPING = str(GPT2 / "vona_mapping.json")
GPT2_PATTERN = r"""'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"""


class Peer:
    name = "?"

    def encode(self, text):
        raise NotImplementedError

    def encode_batch(self, texts):
        raise NotImplementedError

    def decode(self, ids):
        raise NotImplementedError

    def decode_batch(self, lists):
        raise NotImplementedError


class Ours(Peer):
    name = "vona_tokenizer"

    def __init__(self):
        from vona_tokenizer._accel import BPEEncoder

        enc = BPEEncoder(TOKENIZER, MAPPING)
        self.encode, self.encode_batch = enc.encode, enc.encode_batch
        self.decode, self.decode_batch = enc.decode, enc.decode_batch
        self.enc = enc

    def encode_batch_flat(self, texts):
        import numpy as np
        from vona_tokenizer import encode_batch_flat

        ids, offsets = encode_batch_flat(self.enc, texts)
        return np.asarray(ids), np.asarray(offsets)


def byte_level_alphabet():
    """GPT-2's byte-level alphabet: the character that stands for each byte."""
    from vona_tokenizer.mapping import byte_to_char

    return byte_to_char()


class Tiktoken(Peer):
    """tiktoken has no tokenizer.json reader: an Encoding from the same ranks
    (the byte-level strings turned back into bytes) and GPT-2's pattern."""

    name = "tiktoken"

    def __init__(self):
        import tiktoken

        doc = json.loads(Path(TOKENIZER).read_text(encoding="utf-8"))
        to_byte = {c: b for b, c in byte_level_alphabet().items()}
        ranks = {bytes(to_byte[c] for c in t): i for t, i in doc["model"]["vocab"].items()}
        special = {t["content"]: t["id"] for t in doc["added_tokens"]}
        e = tiktoken.Encoding("gpt2_bench", pat_str=GPT2_PATTERN, mergeable_ranks=ranks, special_tokens=special)
        self.encode, self.encode_batch = e.encode_ordinary, e.encode_ordinary_batch
        self.decode, self.decode_batch = e.decode, e.decode_batch


class Tokenizers(Peer):
    """Hugging Face tokenizers: ids are read from the Encoding objects."""

    name = "tokenizers"

    def __init__(self):
        import tokenizers

        self.t = tokenizers.Tokenizer.from_file(TOKENIZER)
        self.decode, self.decode_batch = self.t.decode, self.t.decode_batch

    def encode(self, text):
        return self.t.encode(text, add_special_tokens=False).ids

    def encode_batch(self, texts):
        return [e.ids for e in self.t.encode_batch(texts, add_special_tokens=False)]


class Splintr(Peer):
    name = "splintr-rs"

    def __init__(self):
        import splintr

        t = splintr.from_json(TOKENIZER)
        self.encode, self.encode_batch = t.encode, t.encode_batch
        self.decode, self.decode_batch = t.decode, t.decode_batch


class Tokie(Peer):
    """tokie: ids are read from the Encoding objects."""

    name = "tokie"

    def __init__(self):
        import tokie

        self.t = tokie.Tokenizer.from_json(TOKENIZER)
        self.decode, self.decode_batch = self.t.decode, self.t.decode_batch

    def encode(self, text):
        return self.t.encode(text, False).ids

    def encode_batch(self, texts):
        return [e.ids for e in self.t.encode_batch(texts, False)]


class Kitoken(Peer):
    """kitoken decodes to bytes; they are timed as they come (turning them
    into str would add the cost of a UTF-8 decode to its side)."""

    name = "kitoken"

    def __init__(self):
        import kitoken

        t = kitoken.Kitoken.from_tokenizers_file(TOKENIZER)
        self.encode, self.encode_batch = t.encode, t.encode_all
        self.decode, self.decode_batch = t.decode, t.decode_all
        self.bytes_out = True


class Fastokens(Peer):
    """fastokens: ids are read from the Encoding objects; its flat call gives
    little-endian bytes, wrapped as uint32 and uint64 arrays."""

    name = "fastokens"

    def __init__(self):
        import fastokens

        self.t = fastokens.Tokenizer.from_file(TOKENIZER)
        self.decode, self.decode_batch = self.t.decode, self.t.decode_batch

    def encode(self, text):
        return self.t.encode(text).ids

    def encode_batch(self, texts):
        return [e.ids for e in self.t.encode_batch(texts)]

    def encode_batch_flat(self, texts):
        import numpy as np

        ids, offsets = self.t.encode_batch_flat(texts)
        return np.frombuffer(ids, dtype="<u4"), np.frombuffer(offsets, dtype="<u8")


ALL = [Ours, Tiktoken, Tokenizers, Splintr, Tokie, Kitoken, Fastokens]


def load_all():
    """The peers that are installed, ours first; prints those that are not."""
    out = []
    for cls in ALL:
        try:
            out.append(cls())
        except ImportError as e:
            print(f"  ({cls.name} not installed: {e}; pip install '.[bench]')")
    return out

"""Word mappings and the tokenizers that go with them.

A tokenizer.json is extended with the vocabulary entries that make the merge
loop reach each new private-use character as one token, bare and after a
blank (" name" stays one token too); ids of the base stay as they were.
"""

from __future__ import annotations

import json
import os
import secrets
from pathlib import Path
from typing import Any, Iterable, Iterator, Mapping, Union

from . import _accel

PathArg = Union[str, "os.PathLike[str]"]

# The private-use blocks, in the order characters are handed out.
PUA_RANGES = ((0xE000, 0xF8FF), (0xF0000, 0xFFFFD), (0x100000, 0x10FFFD))

TOKENIZER_NAME = "tokenizer.json"
MAPPING_NAME = "mapping.json"


class MappingError(ValueError):
    """Files that cannot be written or do not keep their promise.
    The message is one line and names the file at fault."""


# ---- byte-level BPE helpers ----------------------------------------------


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
BLANK = B2C[0x20]  # "Ġ"


def byte_level(text: str) -> str:
    return "".join(B2C[b] for b in text.encode("utf-8"))


def merge_path(vocab: Mapping[str, int], piece: str) -> list[str]:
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


def make_single_token(vocab: dict[str, int], merges: list[Any], piece: str, next_id: int) -> int:
    """Adds entries until piece merges to one token and returns the next free id.

    New entries take the ids next_id, next_id + 1, ...: above every existing id,
    so they merge after everything the base already merges, and the base's
    encoding of any other text is unchanged. Each new entry also adds its merge
    as a [left, right] pair."""
    while True:
        symbols = merge_path(vocab, piece)
        if len(symbols) == 1:
            return next_id
        vocab[symbols[0] + symbols[1]] = next_id
        merges.append([symbols[0], symbols[1]])
        next_id += 1


def add_single_tokens(vocab: dict[str, int], merges: list[Any], chars: Iterable[str], next_id: int) -> int:
    """make_single_token for each character, bare and after a blank; returns
    the next free id."""
    for ch in chars:
        for piece in (byte_level(ch), BLANK + byte_level(ch)):
            next_id = make_single_token(vocab, merges, piece, next_id)
    return next_id


def first_free_id(doc: Mapping[str, Any]) -> int:
    """One above the highest id of a tokenizer.json, vocabulary and added
    tokens both: an added token may sit above the vocabulary (GPT-2's
    <|endoftext|> is 50256) and its id must not be handed out again."""
    ids = list(doc["model"]["vocab"].values())
    ids.extend(token["id"] for token in doc.get("added_tokens") or ())
    return max(ids, default=-1) + 1


def pua_chars(taken: Iterable[int]) -> Iterator[str]:
    """Private-use characters, lowest first, skipping the code points in taken."""
    taken = set(taken)
    for first, last in PUA_RANGES:
        for cp in range(first, last + 1):
            if cp not in taken:
                yield chr(cp)


# ---- writing the files -----------------------------------------------------


def dump_tokenizer(doc: Mapping[str, Any]) -> str:
    return json.dumps(doc, ensure_ascii=False, separators=(",", ":")) + "\n"


def dump_mapping(word_to_codepoint: Mapping[str, int]) -> str:
    return json.dumps({"word_to_codepoint": dict(word_to_codepoint)}, indent=1) + "\n"


def check_single_tokens(encoder: _accel.BPEEncoder, word_to_codepoint: Mapping[str, int]) -> None:
    """Raises MappingError unless each word's character, and the word itself,
    is one token, and the character after a blank is one token too."""
    for word, cp in word_to_codepoint.items():
        ch = chr(cp)
        ids = encoder.encode(ch)
        if len(ids) != 1 or len(encoder.encode(" " + ch)) != 1 or encoder.encode(word) != ids:
            raise MappingError(f"U+{cp:04X} for {json.dumps(word)} is not one token in the written tokenizer")


def _create_temp(folder: Path, name: str) -> Path:
    # Not mkstemp: its files are private (0600), and these are meant to be
    # shared like any file the user writes.
    while True:
        path = folder / f".{name}.{secrets.token_hex(6)}.part"
        try:
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
            return path
        except FileExistsError:
            continue


def _write_file(path: Path, text: str) -> None:
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())


def write_files(out_dir: PathArg, tokenizer_doc: Mapping[str, Any], word_to_codepoint: Mapping[str, int],
                check: Mapping[str, int]) -> tuple[Path, Path, _accel.BPEEncoder]:
    """Writes tokenizer.json and mapping.json into out_dir, loads them and
    checks that every entry of check is one token (check_single_tokens).

    Both files are written under temporary names and renamed only once the
    check passed: a failed or interrupted run leaves the previous files or
    none, never a new-looking pair. An older mapping.json goes first and the
    new one comes last, so whenever mapping.json is there, so is the
    tokenizer.json written with it.

    Returns the two paths and the encoder loaded from them."""
    folder = Path(out_dir)
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise MappingError(f"{folder}: cannot create the output folder: {e.strerror or e}") from None
    if not folder.is_dir():  # mkdir passes over a symlink to a file
        raise MappingError(f"{folder}: not a folder")
    tok_path, map_path = folder / TOKENIZER_NAME, folder / MAPPING_NAME
    temps: list[Path] = []
    placed: list[Path] = []
    try:
        try:
            tok_temp = _create_temp(folder, TOKENIZER_NAME)
            temps.append(tok_temp)
            map_temp = _create_temp(folder, MAPPING_NAME)
            temps.append(map_temp)
            _write_file(tok_temp, dump_tokenizer(tokenizer_doc))
            _write_file(map_temp, dump_mapping(word_to_codepoint))
        except OSError as e:
            raise MappingError(f"{folder}: cannot write: {e.strerror or e}") from None
        try:
            encoder = _accel.BPEEncoder(str(tok_temp), str(map_temp))
        except OSError as e:
            raise MappingError(f"the written files do not load: {e}") from None
        check_single_tokens(encoder, check)
        try:
            if map_path.exists() or map_path.is_symlink():
                os.unlink(map_path)
            os.replace(tok_temp, tok_path)
            temps.remove(tok_temp)
            placed.append(tok_path)
            os.replace(map_temp, map_path)
            temps.remove(map_temp)
        except OSError as e:
            raise MappingError(f"{folder}: cannot write: {e.strerror or e}") from None
    except BaseException:
        # A tokenizer.json already renamed belongs to this failed run: without
        # its mapping.json it would only mislead.
        for path in temps + placed:
            try:
                os.unlink(path)
            except OSError:
                pass
        raise
    return tok_path, map_path, encoder

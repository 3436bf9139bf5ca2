"""Building a word mapping, and the tokenizer that goes with it, from corpus counts.

A word is worth mapping when it is frequent and the base tokenizer spends
several tokens on it: after mapping it costs one. So each identifier part of
the counts is scored frequency x (tokens the base spends on it - 1), and the
best ones get a private-use character each. The base tokenizer.json is
extended with the vocabulary entries that make the merge loop reach each new
character as one token, bare and after a blank (" name" stays one token too);
ids of the base stay as they were.

    report = build_mapping("counts.json", 256, "tokenizer.json", "out/")
    enc = BPEEncoder(str(report.tokenizer_path), str(report.mapping_path))

The same from the command line: ``vona-tokenizer build-mapping``.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import tempfile
import zlib
from pathlib import Path
from typing import Any, Iterable, Iterator, Mapping, Sequence, Union

from . import _accel, _files

PathArg = Union[str, "os.PathLike[str]"]

# The private-use blocks, in the order characters are handed out.
PUA_RANGES = ((0xE000, 0xF8FF), (0xF0000, 0xFFFFD), (0x100000, 0x10FFFD))

TOKENIZER_NAME = "tokenizer.json"
MAPPING_NAME = "mapping.json"


class MappingError(ValueError):
    """Bad input to build_mapping, or files that do not keep their promise.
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


def merge_path(vocab: Mapping[str, int], piece: str, ranks: Mapping[tuple[str, str], int] | None = None) -> list[str]:
    """The symbols that the merge loop ends with. ranks: None when the ids
    decide (every alphabet character has an id below any merge, so working on
    characters gives the same path as working on bytes); else the merges list
    as pair -> position, where only listed pairs merge."""
    symbols = list(piece)
    while len(symbols) > 1:
        best, at = None, -1
        for i in range(len(symbols) - 1):
            if ranks is None:
                rank = vocab.get(symbols[i] + symbols[i + 1])
            else:
                rank = ranks.get((symbols[i], symbols[i + 1]))
            if rank is not None and (best is None or rank < best):
                best, at = rank, i
        if best is None:
            break
        symbols[at:at + 2] = [symbols[at] + symbols[at + 1]]
    return symbols


APPENDED_RANK = 1 << 40  # above the place of any listed merge


def merge_ranks(doc: Mapping[str, Any]) -> dict[tuple[str, str], int] | None:
    """The merges list as pair -> position when it decides the order of
    merges for the engine, None when the ids do: a file that declares a
    pre_tokenizer, whose merges do not build their tokens in id order, or
    that leaves a token of two or more alphabet characters to no merge, or
    an alphabet character out of the vocabulary."""
    if doc.get("pre_tokenizer") is None:
        return None
    # Tokens that share their id with a special added token take no part in
    # merging.
    special = {t["id"] for t in doc.get("added_tokens") or () if t.get("special")}
    vocab = {t: i for t, i in doc["model"]["vocab"].items() if i not in special}
    pairs = [_merge_parts(m) for m in doc["model"]["merges"]]
    ranks = {pair: i for i, pair in enumerate(pairs)}  # a repeated pair keeps its last place
    if any(B2C[b] not in vocab for b in range(256)):
        return ranks
    last, results = -1, set()
    for left, right in pairs:
        joined = vocab.get(left + right)
        if left not in vocab or right not in vocab or joined is None or joined <= last:
            return ranks
        last = joined
        results.add(joined)
    alphabet = set(B2C.values())
    for token, i in vocab.items():
        if len(token) >= 2 and i not in results and all(c in alphabet for c in token):
            return ranks
    return None


def _merge_parts(merge: Any) -> tuple[str, str]:
    left, right = merge.split(" ") if isinstance(merge, str) else merge
    return left, right


def make_single_token(vocab: dict[str, int], merges: list[Any], piece: str, next_id: int,
                      ranks: dict[tuple[str, str], int] | None = None) -> int:
    """Adds entries until piece merges to one token and returns the next free id.

    New entries take the ids next_id, next_id + 1, ...: above every existing id,
    so they merge after everything the base already merges, and the base's
    encoding of any other text is unchanged. Each new entry also adds its merge
    as a [left, right] pair (and to ranks, after every listed merge, when the
    list decides)."""
    while True:
        symbols = merge_path(vocab, piece, ranks)
        if len(symbols) == 1:
            return next_id
        vocab[symbols[0] + symbols[1]] = next_id
        merges.append([symbols[0], symbols[1]])
        if ranks is not None:
            ranks[(symbols[0], symbols[1])] = APPENDED_RANK + len(merges)
        next_id += 1


def add_single_tokens(vocab: dict[str, int], merges: list[Any], chars: Iterable[str], next_id: int,
                      ranks: dict[tuple[str, str], int] | None = None) -> int:
    """make_single_token for each character, bare and after a blank; returns
    the next free id."""
    for ch in chars:
        for piece in (byte_level(ch), BLANK + byte_level(ch)):
            next_id = make_single_token(vocab, merges, piece, next_id, ranks)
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
            # Created exclusively under unpredictable names, synced (one helper writes every file).
            tok_temp = Path(_files.stage(str(folder), dump_tokenizer(tokenizer_doc)))
            temps.append(tok_temp)
            map_temp = Path(_files.stage(str(folder), dump_mapping(word_to_codepoint)))
            temps.append(map_temp)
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
            _files.place(str(tok_temp), str(tok_path))
            temps.remove(tok_temp)
            placed.append(tok_path)
            _files.place(str(map_temp), str(map_path))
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


# ---- reading the inputs ----------------------------------------------------


def _read_json(path: PathArg, what: str) -> Any:
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise MappingError(f"{os.fspath(path)}: {e.strerror or e}") from None
    try:
        return json.loads(data)
    except (ValueError, RecursionError) as e:
        raise MappingError(f"{os.fspath(path)}: not {what} ({e})") from None


def _valid_text(s: str) -> bool:
    try:
        s.encode("utf-8")
    except UnicodeEncodeError:  # a lone surrogate written as a \u escape
        return False
    return True


def load_counts(counts: Mapping[str, int] | PathArg) -> dict[str, int]:
    """The counts as a dict, checked: str keys, whole non-negative values."""
    if isinstance(counts, Mapping):
        source, doc = "counts", counts
    else:
        source, doc = os.fspath(counts), _read_json(counts, "a JSON object of counts")
        if not isinstance(doc, dict):
            raise MappingError(f"{source}: not a JSON object of counts (found {type(doc).__name__})")
    for token, n in doc.items():
        if not isinstance(token, str) or not _valid_text(token):
            raise MappingError(f"{source}: key {token!r} is not valid text")
        # bool is an int subclass, and true/false are no counts.
        if type(n) is not int or n < 0:
            raise MappingError(f"{source}: count of {json.dumps(token)} is not a whole number >= 0: "
                               f"{json.dumps(n, default=repr)}")
    return dict(doc)


def load_word_mapping(path: PathArg) -> dict[str, int]:
    doc = _read_json(path, "a word_to_codepoint mapping file")
    entries = doc.get("word_to_codepoint") if isinstance(doc, dict) else None
    if not isinstance(entries, dict):
        raise MappingError(f"{os.fspath(path)}: not a word_to_codepoint mapping file")
    for word, cp in entries.items():
        if type(cp) is not int:
            raise MappingError(f"{os.fspath(path)}: code point of {json.dumps(word)} is not a whole number")
    return dict(entries)


def load_tokenizer_doc(path: PathArg) -> dict[str, Any]:
    doc = _read_json(path, "a tokenizer.json")
    model = doc.get("model") if isinstance(doc, dict) else None
    added = doc.get("added_tokens", []) if isinstance(doc, dict) else None
    if (not isinstance(model, dict) or not isinstance(model.get("vocab"), dict)
            or not isinstance(model.get("merges"), list) or not isinstance(added, list)
            or not all(isinstance(t, dict) and type(t.get("id")) is int and isinstance(t.get("content"), str)
                       for t in added)):
        raise MappingError(f"{os.fspath(path)}: not a tokenizer.json with model.vocab, model.merges "
                           f"and added_tokens")
    return dict(doc)


# ---- building --------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class ChosenWord:
    word: str
    codepoint: int
    frequency: int
    base_tokens: int  # what the base tokenizer spends on the word alone
    score: int  # frequency * (base_tokens - 1)


@dataclasses.dataclass(frozen=True)
class SampleFigures:
    documents: int
    base_tokens: int
    mapped_tokens: int
    round_trip_failures: tuple[int, ...]  # indices of texts that did not decode to themselves

    @property
    def percent_fewer(self) -> float | None:
        if self.base_tokens == 0:
            return None
        return 100.0 * (self.base_tokens - self.mapped_tokens) / self.base_tokens


@dataclasses.dataclass(frozen=True)
class MappingReport:
    chosen: tuple[ChosenWord, ...]  # best score first
    candidates: int  # identifier parts of the counts that would save tokens
    estimated_saving: int  # sum of the chosen scores
    sample: SampleFigures | None
    tokenizer_path: Path
    mapping_path: Path


def _rank(counts: Mapping[str, int], base: _accel.BPEEncoder, mapped: Mapping[str, int]) -> list[ChosenWord]:
    """Every identifier part that would save tokens, best first (the word breaks ties)."""
    words = [w for w, n in counts.items()
             if n > 0 and w not in mapped and _accel.is_identifier(w) and _accel.split_identifier(w) == [w]]
    scored = []
    for word, ids in zip(words, base.encode_batch(words)):
        score = counts[word] * (len(ids) - 1)
        if score > 0:
            scored.append(ChosenWord(word, 0, counts[word], len(ids), score))
    scored.sort(key=lambda c: (-c.score, c.word))
    return scored


def build_mapping(counts: Mapping[str, int] | PathArg, words: int, base_tokenizer: PathArg, out_dir: PathArg, *,
                  base_mapping: PathArg | None = None, sample: Sequence[str] | None = None) -> MappingReport:
    """Maps the `words` identifier parts of `counts` that save the most tokens
    and writes mapping.json and tokenizer.json into out_dir.

    counts: token -> count, or the path of such a JSON file (what
    ``vona-tokenizer count --boost-weight 1 --json`` writes). A candidate is a
    key that is a whole identifier part and not mapped by base_mapping; its
    score is count x (tokens the base spends on it - 1), and candidates scoring
    0 are left out. Characters are the lowest private-use code points that
    neither base_mapping, the base vocabulary nor an added token's text uses,
    in order of score.
    sample: held-out texts to measure the new files on.

    Raises MappingError for bad input or files that fail their check."""
    if type(words) is not int or words < 1:
        raise MappingError(f"the number of words must be a whole number >= 1, not {words!r}")
    counts = load_counts(counts)
    if sample is not None:
        sample = list(sample)
        for i, text in enumerate(sample):
            if not isinstance(text, str) or not _valid_text(text):
                raise MappingError(f"sample text {i} is not valid text")

    base_path = os.fspath(base_tokenizer)
    base_doc = load_tokenizer_doc(base_path)
    base_words = load_word_mapping(base_mapping) if base_mapping is not None else {}
    with tempfile.TemporaryDirectory() as tmp:
        if base_mapping is None:
            mapping_path = os.path.join(tmp, "empty.json")
            with open(mapping_path, "w", encoding="utf-8") as f:
                f.write('{"word_to_codepoint": {}}')
        else:
            mapping_path = os.fspath(base_mapping)
        try:
            base = _accel.BPEEncoder(base_path, mapping_path)
        except OSError as e:
            raise MappingError(f"cannot load the base tokenizer {base_path}"
                               f"{'' if base_mapping is None else ' with ' + mapping_path}: {e}") from None

    ranked = _rank(counts, base, base_words)
    vocab = dict(base_doc["model"]["vocab"])
    added = base_doc.get("added_tokens") or []
    # A character inside an added token's text could be matched as part of
    # that token; one the vocabulary already holds would not be a new token.
    taken = set(base_words.values())
    taken.update(ord(ch) for token in added for ch in token["content"])
    chars = (ch for ch in pua_chars(taken) if byte_level(ch) not in vocab)
    chosen = tuple(dataclasses.replace(c, codepoint=ord(ch)) for c, ch in zip(ranked[:words], chars))

    merges: list[Any] = []
    ranks = merge_ranks(base_doc)
    chars = (chr(c.codepoint) for c in chosen)
    if ranks is None:
        add_single_tokens(vocab, merges, chars, first_free_id(base_doc))
    else:
        add_single_tokens(vocab, merges, chars, first_free_id(base_doc), ranks)
    # The new merges in the layout of the base's ("left right" strings or
    # pairs): a reader may take the list in one layout only.
    base_merges = base_doc["model"]["merges"]
    if base_merges and all(isinstance(m, str) for m in base_merges):
        merges = [f"{left} {right}" for left, right in merges]
    model = dict(base_doc["model"], vocab=vocab, merges=base_merges + merges)
    new_words = {c.word: c.codepoint for c in chosen}
    tok_path, map_path, encoder = write_files(out_dir, dict(base_doc, model=model), {**base_words, **new_words},
                                              new_words)

    figures = None
    if sample is not None:
        mapped_ids = encoder.encode_batch(sample)
        decoded = encoder.decode_batch(mapped_ids)
        figures = SampleFigures(
            documents=len(sample),
            base_tokens=sum(map(len, base.encode_batch(sample))),
            mapped_tokens=sum(map(len, mapped_ids)),
            round_trip_failures=tuple(i for i, (a, b) in enumerate(zip(sample, decoded)) if a != b),
        )
    return MappingReport(chosen, len(ranked), sum(c.score for c in chosen), figures, tok_path, map_path)


# ---- command line ------------------------------------------------------------

HELP = "choose identifier parts worth a private-use character and write a mapping and tokenizer for them"

DESCRIPTION = """\
Build a word mapping and its tokenizer from token counts.

Each identifier part in COUNTS (a JSON object token -> count, as written by
`count --boost-weight 1 --json`) scores its count times (the tokens the base
tokenizer spends on it - 1); the N best get private-use characters. DIR
receives mapping.json (the base mapping's entries plus the new ones) and
tokenizer.json (the base, plus the entries that make each new character one
token).
"""


def read_sample(paths: Sequence[str], text_key: str = "text") -> tuple[list[str], list[str]]:
    """Held-out documents and a name for each: a shard (corpus.is_shard: gzip
    or zstd, or plain JSON lines with the text member) gives the text_key
    member of each line that has one, any other file is one UTF-8 document.
    Raises MappingError for a file that cannot be read."""
    from .corpus import is_shard, iter_documents

    texts: list[str] = []
    names: list[str] = []
    for path in paths:
        try:
            if is_shard(path, text_key):
                # The documents the corpus jobs see in the shard, by the same rules.
                try:
                    for k, text in enumerate(iter_documents(path, text_key), 1):
                        if _valid_text(text):
                            texts.append(text)
                            names.append(f"{path} document {k}")
                except (ValueError, UnicodeDecodeError) as e:
                    raise MappingError(f"{path}: not a JSON-lines shard ({e})") from None
            else:
                with open(path, "rb") as f:
                    data = f.read()
                try:
                    texts.append(data.decode("utf-8"))
                except UnicodeDecodeError as e:
                    raise MappingError(f"{path}: not valid UTF-8 (byte {e.start})") from None
                names.append(path)
        except OSError as e:
            raise MappingError(f"{path}: {e.strerror or e}") from None
        except (EOFError, zlib.error) as e:  # a cut or corrupt gzip stream
            raise MappingError(f"{path}: not a readable gzip file ({e})") from None
    return texts, names


def _whole_number(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None


def add_subcommand(subparsers: Any, user_error_type: type[Exception]) -> argparse.ArgumentParser:
    """Registers build-mapping; bad input is raised as user_error_type."""
    p: argparse.ArgumentParser = subparsers.add_parser(
        "build-mapping", help=HELP, description=DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("counts", metavar="COUNTS", help="JSON file of token counts")
    p.add_argument("--words", type=_whole_number, required=True, metavar="N", help="how many words to map")
    p.add_argument("--base", required=True, metavar="TOKENIZER", help="the base tokenizer.json")
    p.add_argument("--base-mapping", metavar="M",
                   help="the base word_to_codepoint file, whose entries are kept (default: none)")
    p.add_argument("--sample", nargs="+", action="extend", metavar="FILE",
                   help="held-out files to measure on: JSON-lines shards (gzip, zstd or plain) or UTF-8 text files")
    p.add_argument("--text-key", default="text", metavar="NAME",
                   help='the member of each JSON line of a --sample shard that holds the document (default: "text")')
    p.add_argument("--out", required=True, metavar="DIR", help="folder for mapping.json and tokenizer.json")
    p.set_defaults(run=lambda args: run(args, user_error_type))
    return p


def run(args: argparse.Namespace, user_error_type: type[Exception]) -> int:
    try:
        if args.words < 1:  # before anything is read
            raise MappingError(f"--words must be at least 1, not {args.words}")
        texts, names = read_sample(args.sample, args.text_key) if args.sample else (None, [])
        report = build_mapping(args.counts, args.words, args.base, args.out,
                               base_mapping=args.base_mapping, sample=texts)
    except MappingError as e:
        raise user_error_type(str(e)) from None

    print(f"chosen: {len(report.chosen)} words of {report.candidates} candidates that would save tokens")
    for c in report.chosen[:10]:
        print(f"  U+{c.codepoint:04X}  {c.word!r}: {c.frequency} x {c.base_tokens - 1} = {c.score}")
    if len(report.chosen) > 10:
        print(f"  ... and {len(report.chosen) - 10} more")
    print(f"estimated saving: {report.estimated_saving} tokens")
    status = 0
    s = report.sample
    if s is not None:
        pct = s.percent_fewer
        change = ("no tokens" if pct is None else f"{pct:.1f}% fewer" if pct >= 0 else f"{-pct:.1f}% more")
        print(f"held-out sample: {s.documents} documents, {s.base_tokens} tokens with the base, "
              f"{s.mapped_tokens} with the mapping ({change})")
        if s.round_trip_failures:
            status = 1
            print(f"round trip: FAILED for {len(s.round_trip_failures)} of {s.documents} documents, "
                  f"first {names[s.round_trip_failures[0]]} (a private-use character now mapped?)")
        else:
            print("round trip: ok")
    print(f"wrote {report.tokenizer_path}")
    print(f"wrote {report.mapping_path}")
    return status

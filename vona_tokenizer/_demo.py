"""``vona-tokenizer demo``: a guided tour of the package on built-in data.

Each step prints a short heading and what it computed. A step that checks
something (a round trip, a detection) says "ok" or "FAILED"; any failure makes
the exit status 1. A step that lacks its input (no standard-library sources)
says so and is skipped.
"""

from __future__ import annotations

import argparse
import gzip
import json
import os
import sys
import sysconfig
import tempfile
import textwrap
import time
from pathlib import Path
from typing import Callable

from . import _accel, default_files

DESCRIPTION = """\
Walk through what vona_tokenizer does, on built-in data (no arguments needed).

steps:
  1  encode a snippet of Python source with plain GPT-2 ids (no word mapping)
     and decode it back; the round trip is checked
  2  encode the same snippet with the embedded default tokenizer, whose word
     mapping gives common identifier parts one private-use character and one
     token each: the substitution, the token counts before and after, and the
     decode round trip
  3  split a few identifiers (camelCase, snake_case, acronyms, digits) into
     their word parts
  4  write part of this interpreter's standard-library sources as gzip
     JSON-lines shards to a temporary folder, count token frequencies over
     them in parallel, show the top tokens and the throughput, and delete the
     folder (skipped if the sources cannot be found)
  5  look for credentials in a sample holding a made-up access token and in a
     clean sample
"""

SNIPPET = '''\
def load_settings(path, encoding="utf-8", **kwargs):
    """Read key=value lines; lines starting with '#' are comments."""
    settings = {}
    with open(path, encoding=encoding) as fileobj:
        for lineno, line in enumerate(fileobj, 1):
            if line.startswith("#") or not line.strip():
                continue
            key, sep, value = line.partition("=")
            if not sep:
                raise ValueError(f"{path}:{lineno}: expected key=value")
            settings[key.strip()] = value.strip()
    defaults = kwargs.get("defaults")
    if isinstance(defaults, dict):
        return {**defaults, **settings}
    return settings
'''

IDENTIFIERS = ("getJSONValue", "snake_case_name", "HTTPServerError", "XMLParser_v2", "utf8Decoder2", "__init__")

PUA_RANGES = ((0xE000, 0xF8FF), (0xF0000, 0xFFFFD), (0x100000, 0x10FFFD))

SKIP_DIRS = {"__pycache__", "site-packages", "dist-packages"}


class StepFailed(Exception):
    """A step could not do its work; its message is printed instead."""


def _positive(kind: type) -> Callable[[str], float]:
    def parse(text: str):
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
        if not value > 0:
            raise argparse.ArgumentTypeError(f"must be above 0: {text}")
        return value

    return parse


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--corpus-mb", type=_positive(float), default=16.0, metavar="MB",
                        help="standard-library source to count, in MB (default 16)")
    parser.add_argument("--shards", type=_positive(int), default=4, metavar="N",
                        help="how many shards to split it into (default 4)")
    parser.add_argument("--top", type=_positive(int), default=10, metavar="K",
                        help="how many of the most frequent tokens to show (default 10)")


def _out(line: str = "") -> None:
    sys.stdout.write(line + "\n")


def _heading(number: int, title: str) -> None:
    _out()
    _out(f"== {number}. {title}")
    _out()


def _check(label: str, ok: bool) -> bool:
    _out(f"{label}: {'ok' if ok else 'FAILED'}")
    return ok


def _is_pua(ch: str) -> bool:
    cp = ord(ch)
    return any(lo <= cp <= hi for lo, hi in PUA_RANGES)


def _show_pua(text: str) -> str:
    """The text with each private-use character written as its code point."""
    return "".join(f"<U+{ord(ch):04X}>" if _is_pua(ch) else ch for ch in text)


def _indent(text: str) -> str:
    return textwrap.indent(text.rstrip("\n"), "    ")


def _token_strings(encoder, ids: list[int]) -> str:
    return " ".join(repr(encoder.decode([i])) for i in ids)


def _load_mapping(path: str) -> dict[str, str]:
    with open(path, encoding="utf-8") as f:
        return {word: chr(cp) for word, cp in json.load(f)["word_to_codepoint"].items()}


# ---- steps -------------------------------------------------------------


def step_plain(tmp: Path, tokenizer: str) -> tuple[bool, int]:
    _heading(1, "Plain GPT-2 encoding of Python source")
    empty = tmp / "empty_mapping.json"
    empty.write_text('{"word_to_codepoint": {}}', encoding="utf-8")
    # Without mapped words the default tokenizer is plain GPT-2: its extra
    # entries are reached only by private-use characters.
    encoder = _accel.BPEEncoder(tokenizer, str(empty))
    ids = encoder.encode(SNIPPET)
    _out("source:")
    _out(_indent(SNIPPET))
    _out()
    _out(f"{len(ids)} token ids; the first 20:")
    _out(_indent(textwrap.fill(" ".join(map(str, ids[:20])), 76)))
    _out("as token strings:")
    _out(_indent(textwrap.fill(_token_strings(encoder, ids[:20]), 76)))
    _out()
    ok = _check("round trip", encoder.decode(ids) == SNIPPET)
    return ok, len(ids)


def step_mapped(tokenizer: str, mapping: str, plain_count: int) -> bool:
    _heading(2, "The same source with the default word mapping")
    encoder = _accel.BPEEncoder(tokenizer, mapping)
    word_to_pua = _load_mapping(mapping)
    prepared = _accel.PreparedMapping(word_to_pua, {})
    substituted = _accel.pretokenize_to_string(SNIPPET, prepared)
    used = sorted({ch for ch in substituted if _is_pua(ch)})
    _out(f"the mapping gives {len(word_to_pua)} identifier parts one private-use character each;")
    _out("before BPE the source becomes:")
    _out(_indent(_show_pua(substituted)))
    _out()
    pua_to_word = {ch: w for w, ch in word_to_pua.items()}
    legend = "  ".join(f"U+{ord(ch):04X}={pua_to_word[ch]}" for ch in used)
    _out("characters used:")
    _out(_indent(textwrap.fill(legend, 76)))
    _out()
    ids = encoder.encode(SNIPPET)
    fewer = plain_count - len(ids)
    share = 100.0 * fewer / plain_count if plain_count else 0.0
    _out(f"tokens: {plain_count} plain GPT-2, {len(ids)} with the mapping ({fewer} fewer, {share:.1f}%)")
    ok = _check("round trip", encoder.decode(ids) == SNIPPET)
    ok &= _check("each mapped part is one token", all(len(encoder.encode(ch)) == 1 for ch in used))
    return ok


def step_split() -> bool:
    _heading(3, "Identifiers split into word parts")
    width = max(map(len, IDENTIFIERS))
    for name in IDENTIFIERS:
        parts = _accel.split_identifier(name)
        _out(f"    {name:<{width}}  ->  {' '.join(parts)}")
    return True


def _stdlib_folder() -> str | None:
    candidates = [sysconfig.get_paths().get("stdlib"), os.path.dirname(os.__file__)]
    for folder in candidates:
        if folder and os.path.isfile(os.path.join(folder, "os.py")):
            return folder
    return None


def _collect_sources(folder: str, limit: int) -> list[str]:
    """Python sources under folder in a fixed order, about limit bytes of text."""
    texts, size = [], 0
    for here, dirs, files in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS)
        for name in sorted(files):
            if not name.endswith(".py"):
                continue
            try:
                with open(os.path.join(here, name), "rb") as f:
                    text = f.read().decode("utf-8")
            except (OSError, UnicodeDecodeError):
                continue  # unreadable files are simply left out of the sample
            texts.append(text)
            size += len(text.encode("utf-8"))
            if size >= limit:
                return texts
    return texts


def step_count(tmp: Path, corpus_mb: float, n_shards: int, top: int) -> bool:
    _heading(4, "Token frequencies over gzip JSON-lines shards")
    folder = _stdlib_folder()
    if folder is None:
        _out("the standard-library sources of this interpreter were not found: step skipped")
        return True
    texts = _collect_sources(folder, int(corpus_mb * 1e6))
    if not texts:
        _out(f"no readable Python sources under {folder}: step skipped")
        return True
    shard_dir = tmp / "shards"
    paths = [str(shard_dir / f"part-{i:03d}.jsonl.gz") for i in range(min(n_shards, len(texts)))]
    try:
        shard_dir.mkdir()
        for i, path in enumerate(paths):
            # Fast compression: the demo is about counting, not about writing shards.
            with gzip.open(path, "wt", encoding="utf-8", compresslevel=1) as f:
                for text in texts[i::len(paths)]:
                    f.write(json.dumps({"text": text}) + "\n")
    except OSError as e:
        raise StepFailed(f"cannot write the shards: {e.strerror or e}") from None
    text_bytes = sum(len(t.encode("utf-8")) for t in texts)
    gz_bytes = sum(os.path.getsize(p) for p in paths)
    _out(f"{len(texts)} files from {folder}")
    _out(f"written as {len(paths)} shards: {text_bytes / 1e6:.1f} MB of text, {gz_bytes / 1e6:.1f} MB compressed")
    start = time.perf_counter()
    try:
        counts = _accel.count_frequencies(paths, 0.0, 64)
    except OSError as e:
        raise StepFailed(f"counting failed: {e}") from None
    seconds = time.perf_counter() - start
    total = sum(counts.values())
    rate = text_bytes / seconds / 1e6 if seconds > 0 else float("inf")
    _out(f"counted {total} tokens ({len(counts)} distinct) in {seconds:.3f} s: {rate:.0f} MB/s of text")
    _out()
    ranked = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))
    words = [kv for kv in ranked if _accel.is_identifier(kv[0])]
    left = [f"{t!r:<12} {n:>8}" for t, n in ranked[:top]]
    right = [f"{t!r:<14} {n:>8}" for t, n in words[:top]]
    _out(f"    {'most frequent tokens':<23}    most frequent identifiers")
    for i in range(max(len(left), len(right))):
        a = left[i] if i < len(left) else ""
        b = right[i] if i < len(right) else ""
        _out(f"    {a:<23}    {b}".rstrip())
    _out()
    # The shard counter must agree with counting each text on its own.
    one_by_one: dict[str, int] = {}
    for text in texts:
        for token, n in _accel.count_in_text(text, 0.0, 64)[0].items():
            one_by_one[token] = one_by_one.get(token, 0) + n
    return _check("same counts as count_in_text file by file", one_by_one == counts)


def step_corpus(tmp: Path, tokenizer: str, mapping: str) -> bool:
    _heading(6, "Corpus job: the shards as training-ready token files")
    from array import array

    from . import corpus

    paths = sorted(str(p) for p in (tmp / "shards").glob("*.jsonl.gz"))
    if not paths:
        _out("no shards were written in the step before: step skipped")
        return True
    try:
        report = corpus.encode_corpus(paths, tmp / "tokens", progress=False)
    except corpus.CorpusError as e:
        raise StepFailed(str(e)) from None
    gz_bytes = sum(os.path.getsize(p) for p in paths)
    rate = gz_bytes / report.seconds / 1e6 if report.seconds > 0 else float("inf")
    _out(f"encoded {report.documents} documents of {len(paths)} shards into {report.tokens} tokens "
         f"in {report.seconds:.3f} s ({rate:.1f} MB/s compressed)")
    first = report.shards[0]
    _out(f"    {first.tokens_file}: {first.tokens} {report.dtype} ids;  {first.docs_file}: document boundaries")
    _out(f"    read with numpy.memmap(path, dtype=numpy.{report.dtype}) and numpy.load(path)")
    _out()
    # The files hold exactly what BPEEncoder.encode gives, document by document.
    ids = array("H" if report.dtype == "uint16" else "I")
    ids.frombytes((tmp / "tokens" / first.tokens_file).read_bytes())
    docs = array("q")
    docs.frombytes((tmp / "tokens" / first.docs_file).read_bytes()[128:])
    encoder = _accel.BPEEncoder(tokenizer, mapping)
    texts = list(corpus.iter_documents(paths[0]))
    same = len(docs) == len(texts) + 1 and all(
        ids[docs[i]:docs[i + 1]].tolist() == encoder.encode(t) for i, t in enumerate(texts))
    ok = _check("token files equal BPEEncoder.encode of every document", same)
    try:
        again = corpus.encode_corpus(paths, tmp / "tokens", resume=True, progress=False)
    except corpus.CorpusError as e:
        raise StepFailed(str(e)) from None
    _out(f"    the same job again with resume=True: {len(again.encoded)} of {len(paths)} shards encoded, "
         "the rest carried over")
    ok &= _check("a resume of a finished job encodes nothing", again.encoded == [])
    # Training reads the folder through its manifest, memory-mapped.
    try:
        files = corpus.TokenFiles(tmp / "tokens")
    except ImportError as e:
        _out(f"    {e}: reading step skipped")
        return ok
    _out(f"    files = corpus.TokenFiles(folder): {len(files)} documents, {files.tokens} ids")
    window = next(files.windows(8, seed=0))
    _out(f"    next(files.windows(8, seed=0)) -> {window.tolist()}")
    first_text = texts[0] if texts else ""
    ok &= _check("TokenFiles gives back the documents", len(files) == report.documents and (
        not texts or files.decode(0, encoder) == first_text))
    return ok


def _made_up_token() -> str:
    # Assembled here, so that this file holds no credential-shaped text of its
    # own and `vona-tokenizer scan` stays quiet on the installed package.
    prefix = "gh" + "p" + "_"
    alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    body = "".join(alphabet[(7 * i + 3) % len(alphabet)] for i in range(36))
    return prefix + body


def step_secrets() -> bool:
    _heading(5, "Credential search")
    samples = (
        (f'GITHUB_TOKEN = "{_made_up_token()}"  # made up for this demo\n', "github_pat"),
        ('GITHUB_TOKEN = os.environ["GITHUB_TOKEN"]\n', None),
    )
    ok = True
    for text, expected in samples:
        found = _accel.has_secret(text)
        _out(f"    {text.rstrip()}")
        _out(f"    -> {found if found else 'nothing found'}")
        ok &= found == expected
    _out()
    return _check("detections as expected", ok)


def run(args: argparse.Namespace, user_error: Callable[[str], Exception]) -> int:
    """Runs every step; user_error builds the exception for a one-line message."""
    try:
        sys.stdout.reconfigure(errors="backslashreplace")  # type: ignore[union-attr]
    except (AttributeError, ValueError):
        pass
    tokenizer, mapping = default_files()
    try:
        # Load once up front so that a damaged installation gives one clear line.
        _accel.BPEEncoder(tokenizer, mapping)
    except OSError as e:
        raise user_error(f"cannot load the default tokenizer files: {e}") from None
    results: list[bool] = []

    def attempt(step: Callable[[], bool]) -> None:
        try:
            results.append(step())
        except StepFailed as e:
            _out(f"step failed: {e}")
            results.append(False)

    try:
        with tempfile.TemporaryDirectory(prefix="vona-demo-") as name:
            tmp = Path(name)
            ok, plain_count = step_plain(tmp, tokenizer)
            results.append(ok)
            attempt(lambda: step_mapped(tokenizer, mapping, plain_count))
            attempt(step_split)
            attempt(lambda: step_count(tmp, args.corpus_mb, args.shards, args.top))
            attempt(step_secrets)
            attempt(lambda: step_corpus(tmp, tokenizer, mapping))
    except OSError as e:
        raise user_error(f"demo failed: {e.strerror or e}") from None
    failed = results.count(False)
    _out()
    _out("demo finished: all steps ok" if not failed else f"demo finished: {failed} step(s) FAILED")
    return 1 if failed else 0

"""Command-line tool: ``vona-tokenizer`` (also ``python -m vona_tokenizer``)."""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from typing import Iterable, Sequence


PROG = "vona-tokenizer"


class UserError(Exception):
    """A problem with the user's input: reported in one line, no traceback."""


def _read_text(path: str) -> str:
    try:
        if path == "-":
            data = sys.stdin.buffer.read()
        else:
            with open(path, "rb") as f:
                data = f.read()
    except OSError as e:
        raise UserError(f"{path}: {e.strerror or e}") from None
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise UserError(f"{path}: not valid UTF-8 (byte {e.start})") from None


def _out(line: str) -> None:
    sys.stdout.write(line + "\n")


def _encoder(args: argparse.Namespace):
    from . import _accel

    for path in (args.tokenizer, args.mapping):  # say which of the two is missing
        try:
            os.stat(path)
        except OSError as e:
            raise UserError(f"cannot load tokenizer: {path}: {e.strerror or e}") from None
    try:
        return _accel.BPEEncoder(args.tokenizer, args.mapping)
    except OSError as e:
        raise UserError(f"cannot load tokenizer: {e}") from None


# ---- subcommands -------------------------------------------------------


def cmd_tokens(args: argparse.Namespace) -> int:
    from . import _accel

    for path in args.files:
        for token in _accel.iter_token_strings(_read_text(path)):
            _out(token)
    return 0


def cmd_split_identifier(args: argparse.Namespace) -> int:
    from . import _accel

    for name in args.names:
        _out(" ".join(_accel.split_identifier(name)))
    return 0


def cmd_scan(args: argparse.Namespace) -> int:
    from . import _accel, corpus

    shards = [p for p in args.files if p != "-" and corpus.is_shard(p, args.text_key)]
    found = False
    with _client(args) as client:
        try:
            findings = corpus.scan_corpus(shards, text_key=args.text_key, client=client) if shards else []
        except corpus.CorpusError as e:
            raise UserError(str(e)) from None
    by_shard: dict[str, list] = {}
    for f in findings:
        by_shard.setdefault(f.shard, []).append(f)
    for path in args.files:
        if path in by_shard:
            found = True
            for f in by_shard.pop(path):
                _out(f"{path}:{f.line}: {f.kind}")
        elif path == "-" or path not in shards:
            shape = _accel.has_secret(_read_text(path))
            if shape is not None:
                found = True
                _out(f"{path}: {shape}")
    return 1 if found else 0


def _load_mapping(path: str):
    from . import _accel

    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        entries = doc["word_to_codepoint"]
        items = list(entries.items())
    except OSError as e:
        raise UserError(f"{path}: {e.strerror or e}") from None
    except (ValueError, KeyError, TypeError, AttributeError) as e:
        raise UserError(f"{path}: not a word_to_codepoint mapping file ({e})") from None
    word_to_pua = {}
    for word, cp in items:
        # The same entries that the encoder's own loader accepts: whole numbers
        # (not true/false) that are Unicode scalar values.
        if type(cp) is not int:
            raise UserError(f"{path}: code point of {json.dumps(word)} is not a whole number: {json.dumps(cp)}")
        if not 0 <= cp <= 0x10FFFF or 0xD800 <= cp <= 0xDFFF:
            raise UserError(f"{path}: invalid codepoint U+{cp:X} for word {json.dumps(word)}"
                            if cp >= 0 else f"{path}: invalid codepoint {cp} for word {json.dumps(word)}")
        try:
            word.encode("utf-8")
        except UnicodeEncodeError:  # a lone surrogate written as a \u escape
            raise UserError(f"{path}: word {json.dumps(word)} is not valid Unicode text") from None
        word_to_pua[word] = chr(cp)
    return _accel.PreparedMapping(word_to_pua, {})


def cmd_pretokenize(args: argparse.Namespace) -> int:
    from . import _accel

    prepared = _load_mapping(args.mapping)
    sys.stdout.write(_accel.pretokenize_to_string(_read_text(args.file), prepared))
    return 0


def cmd_encode(args: argparse.Namespace) -> int:
    encoder = _encoder(args)
    ids = encoder.encode(_read_text(args.file))
    _out(" ".join(str(i) for i in ids))
    return 0


def _parse_ids(words: Iterable[str]) -> list[int]:
    ids = []
    for word in words:
        try:
            value = int(word)
        except ValueError:
            raise UserError(f"not a token id: {word!r}") from None
        if not 0 <= value <= 0xFFFFFFFF:
            raise UserError(f"token id out of range: {word}")
        ids.append(value)
    return ids


def cmd_decode(args: argparse.Namespace) -> int:
    encoder = _encoder(args)
    words = args.ids if args.ids else sys.stdin.read().split()
    sys.stdout.write(encoder.decode(_parse_ids(words)))
    if sys.stdout.isatty():
        sys.stdout.write("\n")
    return 0


def _client(args: argparse.Namespace):
    """A context giving the Dask client of --scheduler, or None to run here."""
    import contextlib

    from . import corpus

    address = getattr(args, "scheduler", None)
    if not address:
        return contextlib.nullcontext(None)
    try:
        return corpus._connect(address)
    except corpus.CorpusError as e:
        raise UserError(str(e)) from None


def cmd_count(args: argparse.Namespace) -> int:
    from . import corpus

    size = corpus.shard_bytes(args.shards)
    start = time.perf_counter()
    with _client(args) as client:
        try:
            counts = corpus.count_corpus(args.shards, args.boost_weight, args.max_token_len,
                                         skip_secrets=args.skip_secrets, text_key=args.text_key, client=client)
        except corpus.CorpusError as e:
            raise UserError(f"counting failed: {e}") from None
    seconds = time.perf_counter() - start
    top = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))[: args.top]
    width = max((len(repr(t)) for t, _ in top), default=0)
    for token, n in top:
        _out(f"{token!r:<{width}}  {n}")
    total = sum(counts.values())
    rate = size / seconds / 1e6 if seconds > 0 else float("inf")
    skipped = f"  documents skipped for credentials: {counts.skipped}" if args.skip_secrets else ""
    skipped += _missing(counts.missing, args.text_key)
    _out(
        f"shards: {len(args.shards)}  bytes read: {size}  documents: {counts.documents}{skipped}  "
        f"distinct tokens: {len(counts)}  tokens: {total}  seconds: {seconds:.3f}  "
        f"throughput: {rate:.1f} MB/s (compressed)"
    )
    if args.json:
        from . import _files

        # Most frequent first, ties by token: the same counts give the same bytes.
        ordered = dict(sorted(counts.items(), key=lambda kv: (-kv[1], kv[0])))
        try:
            _files.write_file(args.json, json.dumps(ordered, ensure_ascii=False) + "\n")
        except OSError as e:
            raise UserError(f"{args.json}: {e.strerror or e}") from None
    return 0


def cmd_encode_corpus(args: argparse.Namespace) -> int:
    from . import corpus

    if args.mapping and not args.tokenizer:
        raise UserError("--mapping needs --tokenizer")
    with _client(args) as client:
        try:
            report = corpus.encode_corpus(args.shards, args.out, args.tokenizer, args.mapping,
                                          separator=args.separator, bos=args.bos, skip_secrets=args.skip_secrets,
                                          text_key=args.text_key, resume=args.resume, client=client)
        except corpus.CorpusError as e:
            raise UserError(f"encoding failed: {e}") from None
        except ValueError as e:
            raise UserError(str(e)) from None
    size = corpus.shard_bytes(args.shards)
    rate = size / report.seconds / 1e6 if report.seconds > 0 else float("inf")
    skipped = f"  documents skipped for credentials: {report.skipped}" if args.skip_secrets else ""
    skipped += _missing(report.missing, args.text_key)
    _out(f"shards: {len(report.shards)}  documents: {report.documents}{skipped}  tokens: {report.tokens}  "
         f"dtype: {report.dtype}  seconds: {report.seconds:.3f}  throughput: {rate:.1f} MB/s (compressed)")
    job = os.path.dirname(report.shards[0].tokens_file) if report.shards else ""
    kept = len(report.shards) - len(report.encoded)
    carried = f" ({kept} carried over from an earlier job)" if args.resume else ""
    _out(f"wrote {len(report.shards)} token files{carried} into {os.path.join(report.out_dir, job)} "
         f"and {os.path.join(report.out_dir, corpus.MANIFEST)}")
    return 0


def cmd_demo(args: argparse.Namespace) -> int:
    from . import _demo

    return _demo.run(args, UserError)


# ---- entry point -------------------------------------------------------


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text}")
    return value


def _missing(missing: int, text_key: str) -> str:
    """The summary's word on lines without the text member, when there are any."""
    return f"  lines without {json.dumps(text_key, ensure_ascii=False)}: {missing}" if missing else ""


def _text_key_argument(p: argparse.ArgumentParser) -> None:
    p.add_argument("--text-key", default="text", metavar="NAME",
                   help='the member of each JSON line, or the column of a Parquet shard, that holds the document '
                        '(default: "text"; e.g. "content" for The Stack)')


def _job_arguments(p: argparse.ArgumentParser) -> None:
    _text_key_argument(p)
    p.add_argument("--skip-secrets", action="store_true",
                   help="leave out documents that hold a credential (and say how many)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="run one task per shard on this Dask scheduler (e.g. tcp://host:8786); "
                        "its workers must see the same paths")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Tokenize, encode, count and scan text with the vona_tokenizer native core.",
    )
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    p = sub.add_parser("tokens", help="print the token strings of each file, one a line")
    p.add_argument("files", nargs="+", metavar="FILE", help="a file to read ('-' reads standard input)")
    p.set_defaults(run=cmd_tokens)

    p = sub.add_parser("split-identifier", help="print the word parts of each identifier")
    p.add_argument("names", nargs="+", metavar="NAME")
    p.set_defaults(run=cmd_split_identifier)

    p = sub.add_parser(
        "scan",
        help="print each file, or each document of a JSON-lines shard, that holds a credential, "
             "with its kind; exit status 1 if any does",
    )
    p.add_argument("files", nargs="+", metavar="FILE",
                   help="a plain file ('-' reads standard input) or a shard (printed as SHARD:LINE: KIND, the "
                        "line a Parquet shard's row): a gzip, zstd or Parquet file, or a plain file whose first line "
                        "is a JSON object with the text member")
    _text_key_argument(p)
    p.add_argument("--scheduler", metavar="ADDRESS", help="run the shards on this Dask scheduler")
    p.set_defaults(run=cmd_scan)

    p = sub.add_parser("pretokenize", help="replace mapped words of a file by their private-use characters")
    p.add_argument("--mapping", required=True, metavar="MAPPING.json", help="a word_to_codepoint mapping file")
    p.add_argument("file", metavar="FILE", help="the file to read ('-' reads standard input)")
    p.set_defaults(run=cmd_pretokenize)

    for name, help_text in (
        ("encode", "print the token ids of a file (standard input by default)"),
        ("decode", "print the text of token ids (from the arguments or standard input)"),
    ):
        p = sub.add_parser(name, help=help_text)
        p.add_argument("--tokenizer", required=True, metavar="T", help="path of tokenizer.json")
        p.add_argument("--mapping", required=True, metavar="M", help="path of the word mapping file")
        if name == "encode":
            p.add_argument("file", nargs="?", default="-", metavar="FILE")
            p.set_defaults(run=cmd_encode)
        else:
            p.add_argument("ids", nargs="*", metavar="IDS")
            p.set_defaults(run=cmd_decode)

    p = sub.add_parser("count", help="count token frequencies over shards (JSON lines: gzip, zstd or plain; Parquet)")
    p.add_argument("shards", nargs="+", metavar="SHARD")
    p.add_argument("--boost-weight", type=float, default=0.0, metavar="W",
                   help="weight added to identifier parts (default 0: off)")
    p.add_argument("--max-token-len", type=_count, default=64, metavar="N",
                   help="longest token counted, in characters (default 64)")
    p.add_argument("--top", type=_count, default=20, metavar="K", help="how many tokens to print (default 20)")
    p.add_argument("--json", metavar="OUT", help="also write all counts to OUT as JSON")
    _job_arguments(p)
    p.set_defaults(run=cmd_count)

    p = sub.add_parser(
        "encode-corpus",
        help="encode shards (JSON lines: gzip, zstd or plain; Parquet) into token files for training",
        description="Encode the \"text\" (or --text-key) member of every line of each shard, or the values of "
                    "that column of a Parquet shard. For each shard "
                    "NAME.jsonl.gz (or .jsonl.zst, .jsonl, .parquet), the job's "
                    "folder OUT/vona-job-ID holds NAME.uint16.bin (uint32 for vocabularies over 65,536 ids), the "
                    "ids of its documents in line order, readable with numpy.memmap, and NAME.docs.npy, the int64 "
                    "document boundaries (documents + 1 offsets), readable with numpy.load; OUT/manifest.json, "
                    "written last, lists them and marks the job complete. The previous job in OUT stays intact "
                    "until then and is removed after; a job that fails leaves it as it was.",
    )
    p.add_argument("shards", nargs="+", metavar="SHARD")
    p.add_argument("--tokenizer", metavar="T", help="path of tokenizer.json (default: the package's own)")
    p.add_argument("--mapping", metavar="M", help="path of its word mapping file (default: no words mapped)")
    p.add_argument("--out", required=True, metavar="DIR", help="folder for the token files (created if missing)")
    p.add_argument("--separator", type=_count, metavar="ID", help="token id appended after every document")
    p.add_argument("--bos", type=_count, metavar="ID", help="token id put before every document")
    p.add_argument("--resume", action="store_true",
                   help="keep the shards that an earlier job into OUT (complete or killed) encoded from the same "
                        "input with the same tokenizer, mapping and options; encode only the rest")
    _job_arguments(p)
    p.set_defaults(run=cmd_encode_corpus)

    from . import _demo

    p = sub.add_parser("demo", help="walk through what the package does, on built-in data",
                       description=_demo.DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter)
    _demo.add_arguments(p)
    p.set_defaults(run=cmd_demo)

    from . import mapping

    mapping.add_subcommand(sub, UserError)
    return parser


def _first_line(e: BaseException) -> str:
    if isinstance(e, OSError) and e.strerror:
        text = f"{e.filename}: {e.strerror}" if e.filename else e.strerror
    else:
        text = str(e)
    return text.splitlines()[0] if text.strip() else type(e).__name__


def main(argv: Sequence[str] | None = None) -> int:
    try:
        parser = build_parser()
        args = parser.parse_args(argv)
        return args.run(args)
    except UserError as e:
        sys.stderr.write(f"{PROG}: error: {e}\n")
        return 1
    except KeyboardInterrupt:
        # Ctrl-C: the job has cleaned up after itself; one line, the shell's status for SIGINT.
        sys.stderr.write(f"{PROG}: interrupted\n")
        return 130
    except MemoryError as e:
        sys.stderr.write(f"{PROG}: error: {str(e) or 'out of memory'}\n")
        return 1
    except BrokenPipeError:
        # Output closed early (e.g. piped into head): not an error of ours.
        try:
            sys.stdout = open(os.devnull, "w")
        except OSError:
            pass
        return 0
    except OSError as e:  # a file the user named, or the system, said no
        sys.stderr.write(f"{PROG}: error: {_first_line(e)}\n")
        return 1


if __name__ == "__main__":
    sys.exit(main())

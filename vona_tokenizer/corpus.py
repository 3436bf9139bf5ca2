"""Whole-corpus jobs over gzip-compressed JSON-lines shards.

Each job takes a list of shards (one JSON object per line; the "text" member
of an object is a document, other lines are passed over) and runs natively
per shard, with no Python object per document or token:

- :func:`encode_corpus` writes, for each shard, a token file of little-endian
  ``uint16`` ids (``uint32`` for vocabularies over 65,536 ids) and a ``.npy``
  file of document boundaries, then a ``manifest.json`` that marks the job
  complete;
- :func:`count_corpus` gives exactly what ``count_frequencies`` gives, from
  per-shard results (:func:`count_shard`) that can be made anywhere and
  merged with :func:`merge_counts`;
- :func:`scan_corpus` lists the documents that hold a credential.

Without a ``client`` a job runs on this machine's cores. With a Dask
``distributed.Client`` each shard is one task on the cluster's workers,
running the same native per-shard work; the results are identical. Workers
must see the shard paths, the output folder and the tokenizer files under
the same names as the caller.
"""

from __future__ import annotations

import functools
import json
import os
import sys
import time
from dataclasses import asdict, dataclass, field
from typing import Any, Callable, Iterable, Iterator, Sequence

from . import _corpus

MANIFEST = "manifest.json"
_SHARD_SUFFIXES = (".gz",)
_DOC_SUFFIXES = (".jsonl", ".ndjson", ".json")


class CorpusError(OSError):
    """A corpus job failed. The message names the shard or file at fault."""


class CorpusCounts(dict):
    """Token counts (a plain ``dict`` of str to int), with the job's tallies:
    ``documents`` counted and documents ``skipped`` for holding a credential."""

    documents: int = 0
    skipped: int = 0


@dataclass(frozen=True)
class ShardOutput:
    """What :func:`encode_corpus` wrote for one shard (paths relative to the
    output folder)."""

    shard: str
    tokens_file: str
    docs_file: str
    documents: int
    tokens: int
    skipped: int


@dataclass
class EncodeReport:
    """The result of :func:`encode_corpus`."""

    out_dir: str
    dtype: str
    vocab_size: int
    separator: int | None
    shards: list[ShardOutput] = field(default_factory=list)
    seconds: float = 0.0

    @property
    def documents(self) -> int:
        return sum(s.documents for s in self.shards)

    @property
    def tokens(self) -> int:
        return sum(s.tokens for s in self.shards)

    @property
    def skipped(self) -> int:
        return sum(s.skipped for s in self.shards)


@dataclass(frozen=True)
class Finding:
    """A document that holds a credential: its shard, its line number (from 1,
    in the decompressed shard) and the kind of credential."""

    shard: str
    line: int
    kind: str


# ---- the shards and their outputs -----------------------------------------


def _paths(shards: Iterable[Any], what: str = "shards") -> list[str]:
    if isinstance(shards, (str, bytes)) or not hasattr(shards, "__iter__"):
        raise TypeError(f"{what} must be a list of paths, not {type(shards).__name__}")
    out = []
    for p in shards:
        p = os.fspath(p)
        if not isinstance(p, str):
            raise TypeError(f"{what}: paths must be str or path-like, not {type(p).__name__}")
        out.append(p)
    return out


def output_stem(shard: str) -> str:
    """The name a shard's outputs share: its file name without ``.gz`` and a
    JSON-lines suffix (``part-0001.jsonl.gz`` gives ``part-0001``)."""
    name = os.path.basename(shard)
    for suffixes in (_SHARD_SUFFIXES, _DOC_SUFFIXES):
        for s in suffixes:
            if name.endswith(s) and len(name) > len(s):
                name = name[: -len(s)]
                break
    return name


def _output_names(shards: list[str], dtype: str) -> list[tuple[str, str]]:
    names, seen = [], {}
    for shard in shards:
        stem = output_stem(shard)
        if stem in seen:
            raise CorpusError(
                f"{seen[stem]} and {shard} would write the same output files ({stem}.*); "
                "give the shards distinct file names"
            )
        seen[stem] = shard
        names.append((f"{stem}.{dtype}.bin", f"{stem}.docs.npy"))
    return names


def _shard_error(shards: Sequence[str], e: OSError) -> CorpusError:
    """The job-level form of a native shard failure: the shard's path, then
    the reader's text. Output failures name their own file already."""
    message = str(e.args[0]) if e.args else str(e)
    index = getattr(e, "shard_index", None)
    if index is None or message.startswith(("cannot create ", "cannot write ")):
        return CorpusError(message)
    return CorpusError(f"{shards[index]}: {message}")


def _remove_quietly(paths: Iterable[str]) -> None:
    for p in paths:
        try:
            os.unlink(p)
        except OSError:
            pass


def _write_atomically(path: str, text: str) -> None:
    temp = f"{path}.part-{os.getpid()}"
    try:
        with open(temp, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temp, path)
    except BaseException:
        _remove_quietly([temp])
        raise


def _make_out_dir(out_dir: str) -> None:
    try:
        os.makedirs(out_dir, exist_ok=True)
    except OSError as e:
        raise CorpusError(f"cannot create output folder {out_dir}: {e.strerror or e}") from None
    if not os.access(out_dir, os.W_OK | os.X_OK):
        raise CorpusError(f"cannot write to output folder {out_dir}: Permission denied")


# ---- the tokenizer, loaded once per process --------------------------------


def _tokenizer_files(tokenizer: str | None, mapping: str | None) -> tuple[str, str]:
    from . import default_files

    if tokenizer is None:
        if mapping is not None:
            raise ValueError("a mapping was given without its tokenizer")
        return tuple(default_files())  # type: ignore[return-value]
    if mapping is None:
        mapping = os.path.join(os.path.dirname(default_files().mapping), "no_mapping.json")
    return os.fspath(tokenizer), os.fspath(mapping)


def _file_key(path: str) -> tuple[str, int, int]:
    st = os.stat(path)
    return (os.path.realpath(path), st.st_mtime_ns, st.st_size)


@functools.lru_cache(maxsize=4)
def _load(tokenizer: str, mapping: str, _keys: tuple) -> "_corpus.ShardEncoder":
    return _corpus.ShardEncoder(tokenizer, mapping)


def shard_encoder(tokenizer: str | None = None, mapping: str | None = None) -> "_corpus.ShardEncoder":
    """The tokenizer of these files for the shard jobs, loaded once per
    process (again only when a file changes). ``None`` for both is the
    package's default tokenizer; a tokenizer without a mapping maps no words."""
    tokenizer, mapping = _tokenizer_files(tokenizer, mapping)
    try:
        return _load(tokenizer, mapping, (_file_key(tokenizer), _file_key(mapping)))
    except OSError as e:
        raise CorpusError(f"cannot load tokenizer {tokenizer} with mapping {mapping}: {e.strerror or e}") from None


def id_dtype(vocab_size: int) -> str:
    """The dtype of the token files of a vocabulary of this size."""
    return "uint16" if vocab_size <= 65536 else "uint32"


# ---- progress ----------------------------------------------------------------


def shard_bytes(shards: Iterable[str]) -> int:
    """The compressed size of the shards this machine can see (a worker of a
    cluster may see paths this one does not)."""
    size = 0
    for path in shards:
        try:
            size += os.path.getsize(path)
        except OSError:
            pass
    return size


class _Progress:
    """A progress bar on a terminal (tqdm): bytes read, throughput, time
    left, shards done. Silent when standard error is not a terminal, unless
    forced on."""

    def __init__(self, label: str, shards: list[str], enabled: bool | None, by_bytes: bool = True):
        self.bar = None
        self.count = len(shards)
        if enabled is False or (enabled is None and not sys.stderr.isatty()):
            return
        try:
            from tqdm import tqdm
        except ImportError:  # progress is a nicety, not a reason to fail
            return
        if by_bytes:
            self.bar = tqdm(total=shard_bytes(shards) or None, desc=label, unit="B", unit_scale=True, unit_divisor=1024,
                            file=sys.stderr, dynamic_ncols=True, leave=True)
        else:
            self.bar = tqdm(total=self.count, desc=label, unit="shard", file=sys.stderr, dynamic_ncols=True)
        self._shards(0)

    def _shards(self, done: int) -> None:
        if self.bar is not None:
            self.bar.set_postfix_str(f"shards {done}/{self.count}", refresh=False)

    def native(self) -> Callable[[int, int], None] | None:
        """The callback for the native jobs, or None when there is no bar."""
        if self.bar is None:
            return None

        def update(bytes_read: int, shards_done: int) -> None:
            self._shards(shards_done)
            self.bar.update(bytes_read - self.bar.n)

        return update

    def shard_done(self, done: int, size: int = 1) -> None:
        if self.bar is not None:
            self._shards(done)
            self.bar.update(size)

    def close(self, done: int | None = None) -> None:
        if self.bar is not None:
            if done is not None:
                self._shards(done)
                if self.bar.total:
                    self.bar.update(self.bar.total - self.bar.n)
            self.bar.close()


# ---- the per-shard tasks (also what a cluster worker runs) ----------------


def _encode_task(shard: str, out_dir: str, names: tuple[str, str], tokenizer: str | None, mapping: str | None,
                 separator: int | None, skip_secrets: bool) -> tuple[int, int, int]:
    _make_out_dir(out_dir)
    encoder = shard_encoder(tokenizer, mapping)
    tokens, docs = (os.path.join(out_dir, n) for n in names)
    try:
        [stats] = _corpus.encode_shards(encoder, [shard], [tokens], [docs], separator, skip_secrets, None)
    except OSError as e:
        raise _shard_error([shard], e) from None
    return stats


def count_shard(shard: "str | os.PathLike[str]", boost_weight: float = 0.0, max_token_len: int = 64, *,
                skip_secrets: bool = False) -> bytes:
    """One shard's counts with the boosts unrounded, as bytes: merge the
    results of all shards, in the order of the shard list, with
    :func:`merge_counts` to get exactly what :func:`count_corpus` gives."""
    shard = os.fspath(shard)
    try:
        return _corpus.count_shard_result(shard, float(boost_weight), max_token_len, bool(skip_secrets))
    except OSError as e:
        raise _shard_error([shard], e) from None


def _scan_task(shard: str) -> list[tuple[int, str]]:
    try:
        [found] = _corpus.scan_shards([shard], None)
    except OSError as e:
        raise _shard_error([shard], e) from None
    return found


def merge_counts(results: Iterable[bytes]) -> CorpusCounts:
    """Folds :func:`count_shard` results, given in the order of the shard
    list, into the final counts; bit for bit what :func:`count_corpus` gives.
    Only one result is held at a time besides the running table."""
    merge = _corpus.CountMerge()
    for r in results:
        merge.add(r)
    return _counts(merge.finish())


def _counts(result: tuple[dict, int, int]) -> CorpusCounts:
    table, documents, skipped = result
    out = CorpusCounts(table)
    out.documents, out.skipped = documents, skipped
    return out


# ---- the cluster runner -----------------------------------------------------


def _cluster_threads(client: Any) -> int:
    try:
        return max(1, sum(client.nthreads().values()))
    except Exception:
        return 1


def _run_on_cluster(client: Any, fn: Callable, args_of: Sequence[tuple], on_result: Callable[[int, Any], None],
                    progress: _Progress, name: str) -> None:
    """Runs fn(*args_of[i]) as one task per shard and hands each result to
    on_result(i, result) in shard order. At most a window of tasks is out at
    once, so that results waiting for an earlier shard stay few however many
    shards there are. On a failure no new task is submitted; the tasks out
    are waited for (so that none writes after the caller cleans up) and the
    first failure in shard order among those seen is raised."""
    from distributed import as_completed

    n = len(args_of)
    window = max(4, 2 * _cluster_threads(client))
    futures: dict[Any, int] = {}
    pending: dict[int, Any] = {}
    submitted = folded = 0
    failure: tuple[int, BaseException] | None = None

    def submit() -> Any:
        nonlocal submitted
        i = submitted
        submitted += 1
        # pure=False: a task that ran before (say, on a lost worker) is run
        # again, not taken from an earlier result.
        f = client.submit(fn, *args_of[i], pure=False, key=f"vona-{name}-{i}-{os.urandom(6).hex()}")
        futures[f] = i
        return f

    queue = as_completed([submit() for _ in range(min(window, n))])
    try:
        for f in queue:
            i = futures.pop(f)
            try:
                result = f.result()
            except Exception as e:  # the task's own exception, re-raised here
                if failure is None or i < failure[0]:
                    failure = (i, e)
                f.release()
                continue
            f.release()
            if failure is not None:
                continue
            pending[i] = result
            while folded in pending:
                on_result(folded, pending.pop(folded))
                folded += 1
                progress.shard_done(folded)
            while submitted < n and submitted < folded + window and failure is None:
                queue.add(submit())
    except BaseException:
        # Interrupted: what was submitted may still run; nothing more is.
        client.cancel(list(futures))
        raise
    if failure is not None:
        raise failure[1]


def _connect(scheduler: str, timeout: float = 10.0) -> Any:
    """A Client of the scheduler at this address, or CorpusError within
    about timeout seconds."""
    try:
        from distributed import Client
    except ImportError:
        raise CorpusError("running on a cluster needs Dask: pip install 'vona_tokenizer[dask]'") from None
    try:
        return Client(scheduler, timeout=timeout)
    except (OSError, TimeoutError, ValueError) as e:
        reason = str(e).splitlines()[0] if str(e) else type(e).__name__
        raise CorpusError(f"cannot reach the Dask scheduler at {scheduler} within {timeout:g} s: {reason}") from None


# ---- the jobs ---------------------------------------------------------------


def encode_corpus(shards: Iterable["str | os.PathLike[str]"], out_dir: "str | os.PathLike[str]",
                  tokenizer: "str | os.PathLike[str] | None" = None, mapping: "str | os.PathLike[str] | None" = None,
                  *, separator: int | None = None, skip_secrets: bool = False, client: Any = None,
                  progress: bool | None = None) -> EncodeReport:
    """Encodes every document of every shard into training-ready files in
    out_dir: ``<name>.uint16.bin`` (or ``.uint32.bin``), the ids of the
    shard's documents in line order, each document's ids exactly
    ``BPEEncoder.encode(text)``, followed by ``separator`` when one is given;
    and ``<name>.docs.npy``, int64 offsets into the ids (documents + 1 of
    them: document i is ``ids[docs[i]:docs[i + 1]]``, its separator included).
    Read them with ``numpy.memmap(path, dtype=numpy.uint16)`` and
    ``numpy.load``. ``manifest.json``, written last, lists the files and marks
    the job complete.

    Documents that hold a credential are left out with ``skip_secrets``.
    Files are written under temporary names and renamed when complete; if the
    job fails or is interrupted, the outputs of its shards are removed."""
    shards = _paths(shards)
    out_dir = os.fspath(out_dir)
    # None stays None: a cluster worker resolves the package's own files itself.
    tokenizer = None if tokenizer is None else os.fspath(tokenizer)
    mapping = None if mapping is None else os.fspath(mapping)
    encoder = shard_encoder(tokenizer, mapping)
    vocab_size = encoder.vocab_size()
    dtype = id_dtype(vocab_size)
    if separator is not None and not (isinstance(separator, int) and 0 <= separator < vocab_size):
        raise ValueError(f"separator {separator!r} is not an id of the vocabulary (size {vocab_size})")
    names = _output_names(shards, dtype)
    _make_out_dir(out_dir)
    _remove_quietly([os.path.join(out_dir, MANIFEST)])  # the folder no longer holds that finished job
    report = EncodeReport(out_dir, dtype, vocab_size, separator)
    bar = _Progress("encoding", shards, progress, by_bytes=client is None)
    # Cleaning up and writing the manifest happen where the outputs are: on
    # a worker of the cluster, which sees the output folder by the paths rule.
    here = (lambda fn, *args: fn(*args)) if client is None else (lambda fn, *args: client.submit(
        fn, *args, pure=False).result())
    start = time.perf_counter()
    stats: list[tuple[int, int, int]] = []
    try:
        if client is None:
            tokens = [os.path.join(out_dir, t) for t, _ in names]
            docs = [os.path.join(out_dir, d) for _, d in names]
            try:
                stats = _corpus.encode_shards(encoder, shards, tokens, docs, separator, bool(skip_secrets), bar.native())
            except OSError as e:
                raise _shard_error(shards, e) from None
        else:
            _run_on_cluster(client, _encode_task,
                            [(s, out_dir, n, tokenizer, mapping, separator, bool(skip_secrets))
                             for s, n in zip(shards, names)],
                            lambda i, r: stats.append(tuple(r)), bar, name="encode")
        report.shards = [ShardOutput(s, t, d, st[0], st[1], st[2]) for s, (t, d), st in zip(shards, names, stats)]
        report.seconds = time.perf_counter() - start
        manifest = json.dumps({
            "dtype": dtype, "vocab_size": vocab_size, "separator": separator,
            "tokenizer": tokenizer or "default", "mapping": mapping or ("default" if tokenizer is None else "none"),
            "skip_secrets": bool(skip_secrets),
            "documents": report.documents, "tokens": report.tokens, "skipped": report.skipped,
            "shards": [asdict(s) for s in report.shards],
        }, indent=1) + "\n"
        here(_finish_outputs, out_dir, names, manifest)
    except BaseException as failure:
        bar.close()
        try:
            if client is None or isinstance(failure, Exception):
                here(_remove_outputs, out_dir, names)
            else:
                # Interrupted: answer at once. The cleanup runs here if this
                # machine sees the folder, and on the cluster without waiting.
                from distributed import fire_and_forget

                _remove_outputs(out_dir, names)
                fire_and_forget(client.submit(_remove_outputs, out_dir, names, pure=False))
        except Exception:
            pass  # the job's own failure is the one to report
        raise
    bar.close(len(shards))
    return report


def _stray_parts(out_dir: str, names: Sequence[tuple[str, str]]) -> list[str]:
    """Temporary files of these outputs left by attempts that died (a killed
    worker cannot clean up after itself)."""
    wanted = {n for pair in names for n in pair}
    try:
        entries = os.listdir(out_dir)
    except OSError:
        return []
    return [os.path.join(out_dir, e) for e in entries if ".part-" in e and e.split(".part-")[0] in wanted]


def _finish_outputs(out_dir: str, names: Sequence[tuple[str, str]], manifest: str) -> None:
    _remove_quietly(_stray_parts(out_dir, names))
    _write_atomically(os.path.join(out_dir, MANIFEST), manifest)


def _remove_outputs(out_dir: str, names: Sequence[tuple[str, str]]) -> None:
    _remove_quietly([os.path.join(out_dir, n) for pair in names for n in pair] + _stray_parts(out_dir, names))


def count_corpus(shards: Iterable["str | os.PathLike[str]"], boost_weight: float = 0.0, max_token_len: int = 64, *,
                 skip_secrets: bool = False, client: Any = None, progress: bool | None = None) -> CorpusCounts:
    """Token frequencies of all shards: the same table as
    ``count_frequencies(shards, boost_weight, max_token_len)``, bit for bit,
    including the rounding of the identifier-part boosts. With
    ``skip_secrets`` documents that hold a credential are left out (the
    result's ``skipped`` says how many)."""
    shards = _paths(shards)
    bar = _Progress("counting", shards, progress, by_bytes=client is None)
    try:
        if client is None:
            try:
                result = _counts(_corpus.count_shards(shards, float(boost_weight), max_token_len,
                                                      bool(skip_secrets), bar.native()))
            except OSError as e:
                raise _shard_error(shards, e) from None
        else:
            merge = _corpus.CountMerge()
            task = functools.partial(count_shard, skip_secrets=bool(skip_secrets))
            _run_on_cluster(client, task, [(s, float(boost_weight), max_token_len) for s in shards],
                            lambda i, r: merge.add(r), bar, name="count")
            result = _counts(merge.finish())
    except BaseException:
        bar.close()
        raise
    bar.close(len(shards))
    return result


def scan_corpus(shards: Iterable["str | os.PathLike[str]"], *, client: Any = None,
                progress: bool | None = None) -> list[Finding]:
    """Every document that holds a credential, in shard and line order."""
    shards = _paths(shards)
    bar = _Progress("scanning", shards, progress, by_bytes=client is None)
    found: list[list[tuple[int, str]]] = []
    try:
        if client is None:
            try:
                found = _corpus.scan_shards(shards, bar.native())
            except OSError as e:
                raise _shard_error(shards, e) from None
        else:
            _run_on_cluster(client, _scan_task, [(s,) for s in shards], lambda i, r: found.append(r), bar, name="scan")
    except BaseException:
        bar.close()
        raise
    bar.close(len(shards))
    return [Finding(s, line, kind) for s, items in zip(shards, found) for line, kind in items]


def iter_documents(path: "str | os.PathLike[str]") -> Iterator[str]:
    """The documents of one shard, in line order, read in Python (for checks
    and small samples; the jobs read shards natively)."""
    import gzip

    with gzip.open(os.fspath(path), "rt", encoding="utf-8", newline="\n") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.endswith("\r"):
                line = line[:-1]
            if not line:
                continue
            value = json.loads(line)
            if isinstance(value, dict) and isinstance(value.get("text"), str):
                yield value["text"]

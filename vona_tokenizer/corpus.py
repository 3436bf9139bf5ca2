"""Whole-corpus jobs over shards of documents.

Each job takes a list of shards and runs natively per shard, with no Python
object per document or token. A shard is JSON lines (one JSON object per
line; the ``text_key`` member of an object, "text" by default, is a
document), gzip-compressed, zstd-compressed or plain, or a Parquet file
(``text_key`` names the column of strings; it is read with pyarrow, the
extra ``vona_tokenizer[parquet]``, a batch at a time, and its buffers go to
the native reader as they are). The format is told by the content, not the
name; anything else is refused with the formats that are read. Lines
without a string text member, and null or absent values of Parquet, are
passed over and counted as missing.

- :func:`encode_corpus` writes, for each shard, a token file of little-endian
  ``uint16`` ids (``uint32`` for vocabularies over 65,536 ids) and a ``.npy``
  file of document boundaries into a folder of its own inside the output
  folder, then a ``manifest.json`` that lists them and marks the job complete
  (:func:`read_manifest` reads it back);
- :func:`count_corpus` gives exactly what ``count_frequencies`` gives, from
  per-shard results (:func:`count_shard`) that can be made anywhere and
  merged with :func:`merge_counts`;
- :func:`scan_corpus` lists the documents that hold a credential.

Without a ``client`` a job runs on this machine's cores. With a Dask
``distributed.Client`` each shard is one task on the cluster's workers,
running the same native per-shard work; the results are identical. Workers
must see the shard paths, the output folder and the tokenizer files under
the same names as the caller, which sees the output folder too (it holds the
folder's lock and commits the job); relative paths are made absolute here
before they are sent.

An output folder holds one complete job at a time, like a small database:

- a job locks the folder (``fcntl.flock`` on ``.vona-lock``) for its whole
  run; a second job into the same folder fails at once and touches nothing;
- the job writes into a new folder ``vona-job-<16 hex digits>`` beside the
  previous job's, each file created exclusively under a temporary name and
  renamed when complete; then it writes ``manifest.json`` (the commit: one
  rename) and only then removes the previous job's folder;
- so whenever a reader opens ``manifest.json`` it lists one complete job, and
  the files it names are that job's and no other's: a job never writes under
  a name an earlier job used. A reader that opened the previous manifest may
  find its files removed once the new job has committed (FileNotFoundError:
  read the manifest again), never a mix of two jobs;
- a job that fails, is interrupted or is killed leaves the previous job as it
  was; what a killed job leaves (its unfinished ``vona-job-`` folder) is
  removed by the next job into the folder. A failed job removes the output
  folder again if it made it.

A job folder holds, until its commit, ``job.json`` (the manifest less the
results, written first) and, after each shard's outputs, a record of the
shard's tallies. A resumed job (``resume=True``) looks, before the cleanup,
at the complete job and at such leftovers, and hard-links the outputs of
every shard made from the same input with the same settings into its own
folder; it encodes only the rest. :class:`TokenFiles` reads a committed
folder for training.
"""

from __future__ import annotations

import errno
import fcntl
import functools
import json
import os
import re
import secrets
import shutil
import stat
import sys
import time
from dataclasses import asdict, dataclass, field
from typing import Any, Callable, Iterable, Iterator, Sequence

from . import _accel, _corpus, _files

MANIFEST = "manifest.json"
LOCK = ".vona-lock"
JOB_PREFIX = "vona-job-"
_JOB_NAME = re.compile(r"vona-job-[0-9a-f]{16}\Z")
# A manifest is small (about 200 bytes a shard); more is not one of ours.
_MANIFEST_LIMIT = 1 << 30
_SHARD_SUFFIXES = (".gz", ".zst", ".zstd")
_DOC_SUFFIXES = (".jsonl", ".ndjson", ".json", ".parquet")


class CorpusError(OSError):
    """A corpus job failed. The message names the shard or file at fault."""


class CorpusCounts(dict):
    """Token counts (a plain ``dict`` of str to int), with the job's tallies:
    ``documents`` counted, documents ``skipped`` for holding a credential,
    and ``missing`` lines without a string text member."""

    documents: int = 0
    skipped: int = 0
    missing: int = 0


@dataclass(frozen=True)
class ShardOutput:
    """What :func:`encode_corpus` wrote for one shard (paths relative to the
    output folder: ``vona-job-<id>/<name>.uint16.bin``), and the input it
    was made from: the shard's absolute path, size and modification time
    (None when this process could not see it; such a shard is never reused
    by a resumed job). ``missing`` counts lines without the text key."""

    shard: str
    tokens_file: str
    docs_file: str
    documents: int
    tokens: int
    skipped: int
    missing: int = 0
    path: str = ""
    size: int | None = None
    mtime_ns: int | None = None


@dataclass
class EncodeReport:
    """The result of :func:`encode_corpus`."""

    out_dir: str
    dtype: str
    vocab_size: int
    separator: int | None
    shards: list[ShardOutput] = field(default_factory=list)
    seconds: float = 0.0
    bos: int | None = None
    # The indices of the shards this run encoded; the others were carried
    # over from an earlier job by a resume.
    encoded: list[int] = field(default_factory=list)

    @property
    def documents(self) -> int:
        return sum(s.documents for s in self.shards)

    @property
    def tokens(self) -> int:
        return sum(s.tokens for s in self.shards)

    @property
    def skipped(self) -> int:
        return sum(s.skipped for s in self.shards)

    @property
    def missing(self) -> int:
        return sum(s.missing for s in self.shards)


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
    """The name a shard's outputs share: its file name without ``.gz`` or
    ``.zst`` and a JSON-lines or ``.parquet`` suffix (``part-0001.jsonl.gz``
    and ``part-0001.parquet`` give ``part-0001``)."""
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


def _text_key(text_key: Any) -> str:
    if not isinstance(text_key, str):
        raise TypeError(f"text_key must be str, not {type(text_key).__name__}")
    return text_key


def _check_found(text_key: str, found: int, missing: int) -> None:
    """A job that found no document while lines lack the text member was
    surely given the wrong key: a failure, not an empty success."""
    if found == 0 and missing > 0:
        raise CorpusError(f"no document has a string {json.dumps(text_key, ensure_ascii=False)} member "
                          f"({missing} line{'s' if missing != 1 else ''} without it); use --text-key")


def _memory_error(shards: Sequence[str], e: MemoryError) -> MemoryError:
    """A MemoryError that names the shard: the native side's index when it
    gives one, else the only shard of the job."""
    index = getattr(e, "shard_index", None)
    if index is None and len(shards) == 1:
        index = 0
    where = shards[index] if index is not None else f"one of the {len(shards)} shards being read"
    return MemoryError(f"out of memory reading {where}")


# ---- the output folder: one complete job at a time --------------------------


def _made_folders(path: str) -> list[str]:
    """Creates path and its missing parents; returns the folders it made,
    outermost first."""
    missing = []
    p = os.path.abspath(path)
    while not os.path.lexists(p):
        missing.append(p)
        parent = os.path.dirname(p)
        if parent == p:
            break
        p = parent
    os.makedirs(path, exist_ok=True)
    return missing[::-1]


def _read_manifest_doc(out_dir: str) -> dict:
    path = os.path.join(out_dir, MANIFEST)
    # O_NONBLOCK: a FIFO planted under the name must not hang the job.
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    with open(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            raise ValueError("not a regular file")
        data = f.read(_MANIFEST_LIMIT + 1)
    if len(data) > _MANIFEST_LIMIT:
        raise ValueError("too large for a manifest")
    doc = json.loads(data)
    if not isinstance(doc, dict) or not isinstance(doc.get("shards"), list):
        raise ValueError("not a manifest of encode_corpus")
    return doc


def _listed_files(out_dir: str) -> tuple[str | None, list[str]] | None:
    """The job folder and the files that the folder's manifest lists, those
    that this scheme could have made only: a job folder's name, and file
    names inside it or, from manifests of earlier versions, beside the
    manifest. Anything else in a manifest is not ours to remove. None when
    there is a manifest that cannot be read: then nothing is known to be
    garbage."""
    try:
        doc = _read_manifest_doc(out_dir)
    except FileNotFoundError:
        return None, []
    except (OSError, ValueError, RecursionError):
        return None
    job = doc.get("job")
    job = job if isinstance(job, str) and _JOB_NAME.match(job) else None
    files = []
    for entry in doc["shards"]:
        if not isinstance(entry, dict):
            continue
        for key in ("tokens_file", "docs_file"):
            name = entry.get(key)
            if not isinstance(name, str) or not name.endswith((".uint16.bin", ".uint32.bin", ".docs.npy")):
                continue
            head, base = os.path.split(name)
            if base in ("", ".", "..") or "\0" in base or (head and head != job):
                continue
            if not head:
                files.append(base)
    return job, files


def _remove_tree(path: str) -> None:
    """Removes a job folder of this scheme (a real folder, never a link)."""
    try:
        if stat.S_ISDIR(os.lstat(path).st_mode):
            shutil.rmtree(path, ignore_errors=True)
    except OSError:
        pass


class _OutputFolder:
    """An output folder as a transaction: locked for the job's whole run,
    the job's files in a new job folder, committed by writing the manifest,
    the previous job removed after the commit. See the module's text."""

    def __init__(self, out_dir: str):
        self.path = out_dir
        self.made: list[str] = []
        self.lock_fd: int | None = None
        self.job: str | None = None
        self.committed = False

    def open(self, prepare: Callable[["_OutputFolder"], None] | None = None) -> "_OutputFolder":
        """Locks the folder and makes the new job folder. prepare(self), when
        given, runs then, before what killed jobs left is removed: a resume
        takes their finished shards first."""
        try:
            self.made = _made_folders(self.path)
        except OSError as e:
            raise CorpusError(f"cannot create output folder {self.path}: {e.strerror or e}") from None
        try:
            if not os.path.isdir(self.path):
                raise CorpusError(f"cannot create output folder {self.path}: Not a directory")
            if not os.access(self.path, os.W_OK | os.X_OK):
                raise CorpusError(f"cannot write to output folder {self.path}: Permission denied")
            self._lock()
            self.job = self._new_job_folder()
            if prepare is not None:
                prepare(self)
            self._remove_dead_jobs()
        except BaseException:
            self.abort()
            raise
        return self

    @property
    def job_path(self) -> str:
        assert self.job is not None
        return os.path.join(self.path, self.job)

    def _lock(self) -> None:
        path = os.path.join(self.path, LOCK)
        for _ in range(100):
            try:
                # O_NOFOLLOW: a symlink planted under the name fails; O_NONBLOCK: so does a FIFO, at once.
                fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK, 0o666)
            except OSError as e:
                reason = "a symbolic link is in the way" if e.errno == errno.ELOOP else e.strerror or str(e)
                raise CorpusError(f"cannot lock output folder {self.path}: {LOCK}: {reason}") from None
            try:
                st = os.fstat(fd)
                if not stat.S_ISREG(st.st_mode):
                    raise CorpusError(f"cannot lock output folder {self.path}: {LOCK} is not a regular file")
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    raise CorpusError(f"output folder {self.path} is in use by another job") from None
                except OSError as e:
                    raise CorpusError(f"cannot lock output folder {self.path}: {e.strerror or e}") from None
                try:
                    now = os.stat(path, follow_symlinks=False)
                except FileNotFoundError:
                    now = None
            except BaseException:
                os.close(fd)
                raise
            if now is not None and (now.st_dev, now.st_ino) == (st.st_dev, st.st_ino):
                self.lock_fd = fd
                return
            # The job that held it removed the lock file as it ended: lock the next one.
            os.close(fd)
        raise CorpusError(f"output folder {self.path} is in use by another job")

    def _remove_dead_jobs(self) -> None:
        """Job folders that no manifest lists are what killed jobs left (the
        lock says no live job of ours writes here)."""
        listed = _listed_files(self.path)
        if listed is None:  # a manifest that cannot be read may list any of them
            return
        current, _ = listed
        for entry in os.listdir(self.path):
            if _JOB_NAME.match(entry) and entry not in (current, self.job):
                _remove_tree(os.path.join(self.path, entry))

    def _new_job_folder(self) -> str:
        for _ in range(100):
            name = JOB_PREFIX + secrets.token_hex(8)
            try:
                os.mkdir(os.path.join(self.path, name))
                return name
            except FileExistsError:
                continue
            except OSError as e:
                raise CorpusError(f"cannot write to output folder {self.path}: {e.strerror or e}") from None
        raise CorpusError(f"cannot write to output folder {self.path}: no free job folder name")

    def commit(self, files: dict[str, int], manifest: str) -> None:
        """files: the name and size of every file of the job folder. Checks
        that they are all there and nothing else (a task attempt that died
        leaves a temporary file), writes the manifest, then removes the
        previous job."""
        folder = self.job_path
        for entry in os.listdir(folder):
            if entry not in files:
                p = os.path.join(folder, entry)
                _remove_tree(p)
                _files.remove_quietly(p)
        for name, size in files.items():
            try:
                found = os.stat(os.path.join(folder, name), follow_symlinks=False)
            except OSError as e:
                raise CorpusError(f"cannot write {os.path.join(folder, name)}: {e.strerror or e}") from None
            if not stat.S_ISREG(found.st_mode) or found.st_size != size:
                raise CorpusError(f"{os.path.join(folder, name)} is not the file the job wrote "
                                  f"({found.st_size} bytes, not {size}): was the folder written by something else?")
        _files.sync_folder(folder)
        previous_job, previous_files = _listed_files(self.path) or (None, [])
        try:
            _files.write_file(os.path.join(self.path, MANIFEST), manifest, temp_folder=folder)
        except OSError as e:
            raise CorpusError(f"cannot write {os.path.join(self.path, MANIFEST)}: {e.strerror or e}") from None
        self.committed = True
        # Committed: the previous job's files go now. A crash here leaves its
        # folder unlisted, and the next job removes it.
        for name in previous_files:
            _files.remove_quietly(os.path.join(self.path, name))
        if previous_job is not None and previous_job != self.job:
            _remove_tree(os.path.join(self.path, previous_job))

    def abort(self) -> None:
        """Undoes an uncommitted job: its folder, and the output folder if
        the job made it."""
        if self.job is not None and not self.committed:
            _remove_tree(self.job_path)
            self.job = None
        self.close()
        for folder in reversed(self.made):
            try:
                os.rmdir(folder)
            except OSError:
                break
        self.made = []

    def close(self) -> None:
        """Lets go of the lock. The lock file goes first, while it is held: a
        job waiting on it finds it unlinked and locks a new one."""
        if self.lock_fd is not None:
            _files.remove_quietly(os.path.join(self.path, LOCK))
            os.close(self.lock_fd)
            self.lock_fd = None


def read_manifest(out_dir: "str | os.PathLike[str]") -> EncodeReport:
    """The complete job of an output folder, as :func:`encode_corpus`
    reported it (``seconds`` is 0). Its paths are relative to out_dir."""
    out_dir = os.fspath(out_dir)
    try:
        doc = _read_manifest_doc(out_dir)
        report = EncodeReport(out_dir, doc["dtype"], doc["vocab_size"], doc["separator"], bos=doc.get("bos"))
        known = ShardOutput.__dataclass_fields__
        report.shards = [ShardOutput(**{k: v for k, v in entry.items() if k in known}) for entry in doc["shards"]]
    except OSError as e:
        raise CorpusError(f"{os.path.join(out_dir, MANIFEST)}: {e.strerror or e}") from None
    except (ValueError, KeyError, TypeError, AttributeError, RecursionError) as e:
        raise CorpusError(f"{os.path.join(out_dir, MANIFEST)}: not a manifest of encode_corpus ({e})") from None
    return report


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
def _load(tokenizer: str, mapping: str, _keys: tuple) -> "_accel.BPEEncoder":
    return _accel.BPEEncoder(tokenizer, mapping)


def shard_encoder(tokenizer: str | None = None, mapping: str | None = None) -> "_accel.BPEEncoder":
    """The BPEEncoder of these files for the shard jobs, loaded once per
    process (again only when a file changes). ``None`` for both is the
    package's default tokenizer; a tokenizer without a mapping maps no words."""
    tokenizer, mapping = _tokenizer_files(tokenizer, mapping)
    try:
        keys = (_file_key(tokenizer), _file_key(mapping))
    except OSError as e:  # which of the two is missing
        raise CorpusError(f"cannot load tokenizer: {e.filename}: {e.strerror or e}") from None
    try:
        return _load(tokenizer, mapping, keys)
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
    """A progress line on a terminal (tqdm): bytes of document text read and
    their rate, documents read, shards done. It has no total: how much text a
    shard holds is known only once it is read (compressed sizes say little
    of it). Silent when standard error is not a terminal, unless forced on."""

    def __init__(self, label: str, shards: list[str], enabled: bool | None):
        self.bar = None
        self.count = len(shards)
        self.documents = self.done = 0
        if enabled is False or (enabled is None and not sys.stderr.isatty()):
            return
        try:
            from tqdm import tqdm
        except ImportError:  # progress is a nicety, not a reason to fail
            return
        self.bar = tqdm(total=None, desc=label, unit="B", unit_scale=True, unit_divisor=1024, file=sys.stderr,
                        dynamic_ncols=True, leave=True)
        self._postfix()

    def _postfix(self) -> None:
        if self.bar is not None:
            self.bar.set_postfix_str(f"{self.documents:,} documents, shards {self.done}/{self.count}", refresh=False)

    def native(self) -> Callable[[int, int, int], None] | None:
        """The callback for the native jobs, or None when there is no bar."""
        if self.bar is None:
            return None

        def update(text_bytes: int, documents: int, shards_done: int) -> None:
            self.documents, self.done = documents, shards_done
            self._postfix()
            self.bar.update(text_bytes - self.bar.n)

        return update

    def shard_done(self, done: int, read: tuple[int, int]) -> None:
        """A cluster's shard: done shards so far, and what this one read
        (bytes of text, documents)."""
        if self.bar is not None:
            self.done = done
            self.documents += read[1]
            self._postfix()
            self.bar.update(read[0])

    def close(self, done: int | None = None) -> None:
        if self.bar is not None:
            if done is not None:
                self.done = done
                self._postfix()
                self.bar.refresh()
            self.bar.close()


class _Read:
    """Records the last native progress call of a task: what its shard read
    (bytes of text, documents), which a cluster task returns with its result."""

    def __init__(self) -> None:
        self.value = (0, 0)

    def __call__(self, text_bytes: int, documents: int, shards_done: int) -> None:
        self.value = (text_bytes, documents)


# ---- the per-shard tasks (also what a cluster worker runs) ----------------


def _encode_task(shard: str, targets: tuple[str, str, str], tokenizer: str | None, mapping: str | None,
                 separator: int | None, skip_secrets: bool, bos: int | None = None,
                 text_key: str = "text") -> tuple[tuple[int, int, int, int], tuple[int, int]]:
    # The job folder is not made here: a task that outlives its job (its
    # client was interrupted) then fails instead of writing a folder again.
    encoder = shard_encoder(tokenizer, mapping)
    tokens, docs, record = targets
    read = _Read()
    try:
        [stats] = _corpus.encode_shards(encoder, [shard], [tokens], [docs], separator, skip_secrets, text_key, read,
                                        bos, [record])
    except OSError as e:
        raise _shard_error([shard], e) from None
    except MemoryError as e:
        raise _memory_error([shard], e) from None
    return stats, read.value


def count_shard(shard: "str | os.PathLike[str]", boost_weight: float = 0.0, max_token_len: int = 64, *,
                skip_secrets: bool = False, text_key: str = "text") -> bytes:
    """One shard's counts with the boosts unrounded, as bytes: merge the
    results of all shards, in the order of the shard list, with
    :func:`merge_counts` to get exactly what :func:`count_corpus` gives.
    The text key travels with the result: results of different keys do not
    merge."""
    return _count_task(os.fspath(shard), boost_weight, max_token_len, skip_secrets, text_key, None)


def _count_task(shard: str, boost_weight: float, max_token_len: int, skip_secrets: bool, text_key: str,
                read: "_Read | None" = None) -> Any:
    """count_shard; with read, (the result, what the shard read) for a cluster."""
    try:
        result = _corpus.count_shard_result(shard, float(boost_weight), max_token_len, bool(skip_secrets),
                                            _text_key(text_key), read)
    except OSError as e:
        raise _shard_error([shard], e) from None
    except MemoryError as e:
        raise _memory_error([shard], e) from None
    return result if read is None else (result, read.value)


def _cluster_count_task(shard: str, boost_weight: float, max_token_len: int, skip_secrets: bool,
                        text_key: str) -> tuple[bytes, tuple[int, int]]:
    return _count_task(shard, boost_weight, max_token_len, skip_secrets, text_key, _Read())


def _scan_task(shard: str, text_key: str = "text") -> tuple[tuple[list[tuple[int, str]], int, int], tuple[int, int]]:
    read = _Read()
    try:
        [found] = _corpus.scan_shards([shard], text_key, read)
    except OSError as e:
        raise _shard_error([shard], e) from None
    except MemoryError as e:
        raise _memory_error([shard], e) from None
    return found, read.value


def merge_counts(results: Iterable[bytes]) -> CorpusCounts:
    """Folds :func:`count_shard` results, given in the order of the shard
    list, into the final counts; bit for bit what :func:`count_corpus` gives.
    Only one result is held at a time besides the running table. The
    tallies say how many lines had no text member (``missing``); unlike
    :func:`count_corpus`, a merge where no line had one is not an error."""
    merge = _corpus.CountMerge()
    for r in results:
        merge.add(r)
    return _counts(merge.finish())


def _counts(result: tuple[dict, int, int, int]) -> CorpusCounts:
    table, documents, skipped, missing = result
    out = CorpusCounts(table)
    out.documents, out.skipped, out.missing = documents, skipped, missing
    return out


# ---- the cluster runner -----------------------------------------------------


def _cluster_threads(client: Any) -> int:
    try:
        return max(1, sum(client.nthreads().values()))
    except Exception:
        return 1


def _task_failure(shard: str, e: BaseException) -> BaseException:
    """A task's failure as the job raises it: the task's own errors as they
    are; what Dask reports (a worker that died running it, a result that did
    not come back) as a CorpusError naming the shard."""
    if isinstance(e, (CorpusError, MemoryError, ValueError, TypeError)):
        return e
    reason = str(e).splitlines()[0] if str(e) else ""
    return CorpusError(f"{shard}: the cluster could not run its task: {type(e).__name__}"
                       f"{': ' + reason if reason else ''}")


def _run_on_cluster(client: Any, fn: Callable, args_of: Sequence[tuple], on_result: Callable[[int, Any], None],
                    progress: _Progress, name: str) -> None:
    """Runs fn(*args_of[i]) as one task per shard and hands each result to
    on_result(i, result) in shard order; fn returns (result, (bytes of text,
    documents)), the second half for the progress line. At most a window of tasks is out at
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
                    failure = (i, _task_failure(args_of[i][0], e))
                f.release()
                continue
            f.release()
            if failure is not None:
                continue
            pending[i] = result
            while folded in pending:
                value, read = pending.pop(folded)
                on_result(folded, value)
                folded += 1
                progress.shard_done(folded, read)
            while submitted < n and submitted < folded + window and failure is None:
                queue.add(submit())
    except BaseException:
        # Interrupted: what was submitted may still run; nothing more is.
        client.cancel(list(futures))
        raise
    if failure is not None:
        raise failure[1]


def _probe_scheduler(host: str, port: int, timeout: float) -> None:
    """Raises OSError unless a Dask scheduler answers at host:port within
    timeout seconds. A Dask server speaks first: on every new connection it
    sends a handshake (a frame count, then a small message that holds
    "pickle-protocol"). Anything else (an HTTP server waiting for a request,
    a peer that says nothing, a service that sends its own greeting) would
    make the Client wait far longer or read a greeting as a gigantic frame."""
    import socket
    import struct

    deadline = time.monotonic() + timeout

    def receive(n: int) -> bytes:
        data = b""
        while len(data) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer from the server there (not a Dask scheduler?)")
            sock.settimeout(left)
            try:
                part = sock.recv(n - len(data))
            except socket.timeout:
                raise TimeoutError("no answer from the server there (not a Dask scheduler?)") from None
            if not part:
                raise ConnectionError("the server there closed the connection (not a Dask scheduler?)")
            data += part
        return data

    with socket.create_connection((host, port), timeout=timeout) as sock:
        head = receive(8)
        (size,) = struct.unpack("<Q", head)
        if not 0 < size <= 1 << 16:
            raise ConnectionError(f"the server there is not a Dask scheduler (it sent {head!r})")
        if b"pickle-protocol" not in receive(size):
            raise ConnectionError("the server there is not a Dask scheduler (no Dask handshake)")


def _connect(scheduler: str, timeout: float = 10.0) -> Any:
    """A Client of the scheduler at this address, or CorpusError within
    about timeout seconds: a port where nothing listens, a server that is not
    a Dask scheduler and a peer that never answers are one-line errors."""
    try:
        from distributed import Client
        from distributed.comm.addressing import parse_address, parse_host_port
    except ImportError:
        raise CorpusError("running on a cluster needs Dask: pip install 'vona_tokenizer[dask]'") from None

    def failed(reason: str) -> CorpusError:
        return CorpusError(f"cannot reach the Dask scheduler at {scheduler} within {timeout:g} s: {reason}")

    start = time.monotonic()
    try:
        scheme, location = parse_address(scheduler)
        if scheme == "tcp":
            host, port = parse_host_port(location)
            _probe_scheduler(host, port, timeout)
    except (OSError, ValueError, TypeError) as e:
        reason = e.strerror if isinstance(e, OSError) and e.strerror else str(e).splitlines()[0] if str(e) else ""
        raise failed(reason or type(e).__name__) from None
    try:
        return Client(scheduler, timeout=max(1.0, timeout - (time.monotonic() - start)))
    except Exception as e:  # whatever Dask raises for a peer it cannot talk to
        reason = str(e).splitlines()[0] if str(e) else type(e).__name__
        raise failed(reason) from None


# ---- the jobs ---------------------------------------------------------------


def _absolute(paths: list[str], client: Any) -> list[str]:
    """Paths as a cluster's workers must get them: absolute, as this process
    resolves them (a worker's working folder is not the caller's)."""
    return paths if client is None else [os.path.abspath(p) for p in paths]


# Inside a job folder, before the commit: what the job was started with
# (the manifest less the results), and a record per finished shard.
JOB_RECORD = "job.json"
SHARD_RECORD_SUFFIX = ".shard.json"
# The settings that must all be equal for a shard's outputs to be reused
# (the package's version too: another version may encode differently).
_SETTINGS = ("version", "dtype", "vocab_size", "tokenizer_sha256", "mapping_sha256", "text_key", "separator", "bos",
             "skip_secrets")
_RECORD_LIMIT = 1 << 16


def _sha256(path: str) -> str:
    import hashlib

    h = hashlib.sha256()
    try:
        with open(path, "rb") as f:
            while chunk := f.read(1 << 20):
                h.update(chunk)
    except OSError as e:
        raise CorpusError(f"cannot load tokenizer: {path}: {e.strerror or e}") from None
    return h.hexdigest()


def _shard_input(shard: str) -> dict:
    """A shard as the manifest records it. A path this process cannot see
    (a cluster worker may) has no size and time, and is never reused."""
    path = os.path.abspath(shard)
    try:
        st = os.stat(path)
    except OSError:
        return {"path": path, "size": None, "mtime_ns": None}
    return {"path": path, "size": st.st_size, "mtime_ns": st.st_mtime_ns}


def _read_small_json(path: str, limit: int = _RECORD_LIMIT) -> Any:
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK | os.O_NOFOLLOW)
    with open(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            raise ValueError("not a regular file")
        data = f.read(limit + 1)
    if len(data) > limit:
        raise ValueError("too large")
    return json.loads(data)


def _count(v: Any) -> bool:
    return isinstance(v, int) and not isinstance(v, bool) and v >= 0


def _same_input(entry: Any, wanted: dict) -> bool:
    return (isinstance(entry, dict) and wanted["size"] is not None
            and all(entry.get(k) == wanted[k] for k in ("path", "size", "mtime_ns")))


# A shard's tallies: documents, tokens, skipped, missing (lines without the text key).
_Tally = tuple[int, int, int, int]


def _reusable(folder: str, names: tuple[str, str], stats: Any, width: int) -> _Tally | None:
    """The tallies of a shard's outputs in folder when they are there whole
    (regular files of the sizes the tallies give), else None."""
    if not isinstance(stats, dict) or not all(_count(stats.get(k)) for k in ("documents", "tokens", "skipped")) \
            or not _count(stats.get("missing", 0)):
        return None
    expected = (stats["tokens"] * width, 128 + 8 * (stats["documents"] + 1))
    for name, size in zip(names, expected):
        try:
            st = os.stat(os.path.join(folder, name), follow_symlinks=False)
        except OSError:
            return None
        if not stat.S_ISREG(st.st_mode) or st.st_size != size:
            return None
    return stats["documents"], stats["tokens"], stats["skipped"], stats.get("missing", 0)


def _carry(src: str, dst_folder: str, name: str) -> None:
    """Puts src into dst_folder under name: a hard link (the same file, no
    copy), else a copy staged under a temporary name and renamed."""
    dst = os.path.join(dst_folder, name)
    try:
        os.link(src, dst, follow_symlinks=False)
        return
    except OSError:
        pass
    temp, fd = _files.create_exclusive(dst_folder)
    try:
        with open(fd, "wb", closefd=True) as out, open(src, "rb") as f:
            shutil.copyfileobj(f, out, 1 << 20)
            out.flush()
            os.fsync(out.fileno())
    except BaseException:
        _files.remove_quietly(temp)
        raise
    _files.place(temp, dst)


def _find_reusable(out_dir: str, job: str, settings: dict, inputs: list[dict],
                   names: list[tuple[str, str]], width: int) -> dict[int, _Tally]:
    """Shards whose outputs an earlier job of out_dir made from the same
    input with the same settings, carried into the new job folder with their
    records: first from the complete job (its manifest), then from the
    folders of jobs that died before their commit (their job record and
    per-shard records). Anything unreadable is just not reused."""
    found: dict[int, _Tally] = {}
    target = os.path.join(out_dir, job)
    by_path = {inp["path"]: i for i, inp in enumerate(inputs) if inp["size"] is not None}

    def take(folder: str, entries: Any, records: bool) -> None:
        if not isinstance(entries, list):
            return
        for entry in entries:
            if not isinstance(entry, dict) or not isinstance(entry.get("path"), str):
                continue
            i = by_path.get(entry["path"])
            if i is None or i in found or not _same_input(entry, inputs[i]):
                continue
            stem = output_stem(entry["path"])
            stats = entry
            if records:
                try:
                    stats = _read_small_json(os.path.join(folder, stem + SHARD_RECORD_SUFFIX))
                except (OSError, ValueError, RecursionError):
                    continue
            got = _reusable(folder, names[i], stats, width)
            if got is None:
                continue
            for name in names[i]:
                _carry(os.path.join(folder, name), target, name)
            _write_shard_record(target, names[i], got)
            found[i] = got

    try:
        doc = _read_manifest_doc(out_dir)
        job_name = doc.get("job")
        if isinstance(job_name, str) and _JOB_NAME.match(job_name) and all(
                k in doc and doc[k] == settings[k] for k in _SETTINGS):
            take(os.path.join(out_dir, job_name), doc["shards"], records=False)
    except (OSError, ValueError, RecursionError):
        pass
    for entry in sorted(os.listdir(out_dir)):
        if not _JOB_NAME.match(entry) or entry == job:
            continue
        folder = os.path.join(out_dir, entry)
        try:
            record = _read_small_json(os.path.join(folder, JOB_RECORD), _MANIFEST_LIMIT)
        except (OSError, ValueError, RecursionError):
            continue
        if isinstance(record, dict) and all(k in record and record[k] == settings[k] for k in _SETTINGS):
            take(folder, record.get("shards"), records=True)
    return found


def _write_shard_record(folder: str, names: tuple[str, str], stats: _Tally) -> None:
    # The same record the native encoder writes after a shard's outputs.
    stem = names[1][: -len(".docs.npy")]
    text = json.dumps(dict(zip(("documents", "tokens", "skipped", "missing"), stats))) + "\n"
    _files.write_file(os.path.join(folder, stem + SHARD_RECORD_SUFFIX), text)


def encode_corpus(shards: Iterable["str | os.PathLike[str]"], out_dir: "str | os.PathLike[str]",
                  tokenizer: "str | os.PathLike[str] | _accel.BPEEncoder | None" = None,
                  mapping: "str | os.PathLike[str] | None" = None,
                  *, separator: int | None = None, bos: int | None = None, skip_secrets: bool = False,
                  text_key: str = "text", resume: bool = False, client: Any = None,
                  progress: bool | None = None) -> EncodeReport:
    """Encodes every document of every shard into training-ready files in a
    new job folder ``vona-job-<id>`` of out_dir: ``<name>.uint16.bin`` (or
    ``.uint32.bin``), the ids of the shard's documents in line order, each
    document's ids exactly ``BPEEncoder.encode(text)``, preceded by ``bos``
    and followed by ``separator`` when they are given; and
    ``<name>.docs.npy``, int64 offsets into the ids (documents + 1 of them:
    document i is ``ids[docs[i]:docs[i + 1]]``, its bos and separator
    included). Read them with :class:`TokenFiles`, or with ``numpy.memmap``
    and ``numpy.load`` at the paths the report (or :func:`read_manifest`)
    gives, relative to out_dir. ``manifest.json``, written last, lists the
    files and where they came from and marks the job complete; the previous
    job of out_dir is removed only then.

    The tokenizer is the paths of its files (``None``: the package's own),
    or a loaded ``BPEEncoder``, used as it is. The files of an encoder are
    not known, so its manifest records no tokenizer (``null``) and it
    cannot be resumed or sent to a cluster: give paths for those.

    With ``resume``, shards whose outputs an earlier job of out_dir made
    from the same input (path, size, modification time) with the same
    tokenizer and mapping (by SHA-256) and settings are carried over
    (hard-linked) instead of encoded again: those of the complete job, and
    the finished shards of a job that died before its commit. The report's
    ``encoded`` lists the shards this run encoded.

    Documents that hold a credential are left out with ``skip_secrets``.
    A document is the ``text_key`` member of a line; lines without it are
    counted (``missing``), and a job in which no line has it fails.
    If the job fails or is interrupted, out_dir is left as it was. Another
    job running into out_dir is an error (CorpusError), at once."""
    from . import __version__

    shards = _paths(shards)
    out_dir = os.fspath(out_dir)
    text_key = _text_key(text_key)
    given: _accel.BPEEncoder | None = None
    if isinstance(tokenizer, _accel.BPEEncoder):
        given, tokenizer = tokenizer, None
        if mapping is not None:
            raise ValueError("a mapping was given with a BPEEncoder, which holds its own")
        # Its files are not known: nothing tells whether earlier outputs were
        # made by the same tokenizer, and a worker could not load it.
        if resume:
            raise ValueError("resume needs the tokenizer as paths, not a BPEEncoder")
        if client is not None:
            raise ValueError("a cluster job needs the tokenizer as paths, not a BPEEncoder")
        encoder = given
    else:
        # None stays None: a cluster worker resolves the package's own files itself.
        tokenizer = None if tokenizer is None else os.fspath(tokenizer)
        mapping = None if mapping is None else os.fspath(mapping)
        encoder = shard_encoder(tokenizer, mapping)
    vocab_size = encoder.vocab_size()
    dtype = id_dtype(vocab_size)
    width = 2 if dtype == "uint16" else 4
    for what, value in (("separator", separator), ("bos", bos)):
        if value is not None and not (isinstance(value, int) and not isinstance(value, bool)
                                      and 0 <= value < vocab_size):
            raise ValueError(f"{what} {value!r} is not an id of the vocabulary (size {vocab_size})")
    names = _output_names(shards, dtype)
    if given is not None:
        provenance: dict = dict.fromkeys(("tokenizer", "mapping", "tokenizer_sha256", "mapping_sha256"))
    else:
        tokenizer_file, mapping_file = _tokenizer_files(tokenizer, mapping)
        provenance = {
            "tokenizer": os.path.abspath(tokenizer) if tokenizer else "default",
            "mapping": os.path.abspath(mapping) if mapping else ("default" if tokenizer is None else "none"),
            "tokenizer_sha256": _sha256(tokenizer_file), "mapping_sha256": _sha256(mapping_file),
        }
    settings = {
        "version": __version__,
        "dtype": dtype, "vocab_size": vocab_size,
        **provenance,
        "text_key": text_key,
        "separator": separator, "bos": bos, "skip_secrets": bool(skip_secrets),
    }
    inputs = [_shard_input(s) for s in shards]
    reused: dict[int, _Tally] = {}

    def prepare(folder: _OutputFolder) -> None:
        # The job record first: a shard record is only read beside it.
        try:
            _files.write_file(os.path.join(folder.job_path, JOB_RECORD),
                              json.dumps({"job": folder.job, **settings, "shards": inputs}, indent=1) + "\n")
            if resume:
                reused.update(_find_reusable(out_dir, folder.job, settings, inputs, names, width))
        except OSError as e:
            raise CorpusError(f"cannot write to output folder {out_dir}: {e.strerror or e}") from None

    folder = _OutputFolder(out_dir).open(prepare)
    todo = [i for i in range(len(shards)) if i not in reused]
    report = EncodeReport(out_dir, dtype, vocab_size, separator, bos=bos, encoded=todo)
    start = time.perf_counter()
    stats: list[tuple[int, int, int, int]] = []
    run = [shards[i] for i in todo]
    bar = _Progress("encoding", run, progress)
    try:
        job_dir = os.path.abspath(folder.job_path) if client is not None else folder.job_path
        targets = [tuple(os.path.join(job_dir, n) for n in names[i]) + (
            os.path.join(job_dir, output_stem(shards[i]) + SHARD_RECORD_SUFFIX),) for i in todo]
        if client is None:
            try:
                stats = _corpus.encode_shards(encoder, run, [t[0] for t in targets], [t[1] for t in targets],
                                              separator, bool(skip_secrets), text_key, bar.native(), bos,
                                              [t[2] for t in targets])
            except OSError as e:
                raise _shard_error(run, e) from None
            except MemoryError as e:
                raise _memory_error(run, e) from None
        else:
            tok = None if tokenizer is None else os.path.abspath(tokenizer)
            mp = None if mapping is None else os.path.abspath(mapping)
            _run_on_cluster(client, _encode_task,
                            [(s, t, tok, mp, separator, bool(skip_secrets), bos, text_key)
                             for s, t in zip(_absolute(run, client), targets)],
                            lambda i, r: stats.append(tuple(r)), bar, name="encode")
        results = dict(reused)
        results.update(zip(todo, (tuple(st) for st in stats)))
        job = folder.job
        report.shards = [
            ShardOutput(s, f"{job}/{t}", f"{job}/{d}", *results[i], **inputs[i])
            for i, (s, (t, d)) in enumerate(zip(shards, names))]
        _check_found(text_key, report.documents + report.skipped, report.missing)
        report.seconds = time.perf_counter() - start
        manifest = json.dumps({
            "job": job, **settings,
            "documents": report.documents, "tokens": report.tokens, "skipped": report.skipped,
            "missing": report.missing,
            "shards": [asdict(s) for s in report.shards],
        }, indent=1) + "\n"
        sizes = {}
        for i, (t, d) in enumerate(names):
            documents, tokens_written, _, _ = results[i]
            sizes[t] = tokens_written * width
            sizes[d] = 128 + 8 * (documents + 1)  # the .npy header, then the offsets
        folder.commit(sizes, manifest)
    except BaseException:
        bar.close()
        folder.abort()
        raise
    folder.close()
    bar.close(len(run))
    return report


def count_corpus(shards: Iterable["str | os.PathLike[str]"], boost_weight: float = 0.0, max_token_len: int = 64, *,
                 skip_secrets: bool = False, text_key: str = "text", client: Any = None,
                 progress: bool | None = None) -> CorpusCounts:
    """Token frequencies of all shards: the same table as
    ``count_frequencies(shards, boost_weight, max_token_len)``, bit for bit,
    including the rounding of the identifier-part boosts. With
    ``skip_secrets`` documents that hold a credential are left out (the
    result's ``skipped`` says how many). Shards of every format are read
    (``count_frequencies`` reads gzip alone); lines without a string
    ``text_key`` member (rows of Parquet without a value) are counted in
    ``missing``, and a job in which no line has one fails."""
    shards = _paths(shards)
    text_key = _text_key(text_key)
    bar = _Progress("counting", shards, progress)
    try:
        if client is None:
            try:
                result = _counts(_corpus.count_shards(shards, float(boost_weight), max_token_len,
                                                      bool(skip_secrets), text_key, bar.native()))
            except OSError as e:
                raise _shard_error(shards, e) from None
            except MemoryError as e:
                raise _memory_error(shards, e) from None
        else:
            merge = _corpus.CountMerge()
            _run_on_cluster(client, _cluster_count_task,
                            [(s, float(boost_weight), max_token_len, bool(skip_secrets), text_key)
                             for s in _absolute(shards, client)],
                            lambda i, r: merge.add(r), bar, name="count")
            result = _counts(merge.finish())
        _check_found(text_key, result.documents + result.skipped, result.missing)
    except BaseException:
        bar.close()
        raise
    bar.close(len(shards))
    return result


def scan_corpus(shards: Iterable["str | os.PathLike[str]"], *, text_key: str = "text", client: Any = None,
                progress: bool | None = None) -> list[Finding]:
    """Every document that holds a credential, in shard and line order. A
    job in which no line has a string ``text_key`` member fails."""
    shards = _paths(shards)
    text_key = _text_key(text_key)
    bar = _Progress("scanning", shards, progress)
    found: list[tuple[list[tuple[int, str]], int, int]] = []
    try:
        if client is None:
            try:
                found = _corpus.scan_shards(shards, text_key, bar.native())
            except OSError as e:
                raise _shard_error(shards, e) from None
            except MemoryError as e:
                raise _memory_error(shards, e) from None
        else:
            _run_on_cluster(client, _scan_task, [(s, text_key) for s in _absolute(shards, client)],
                            lambda i, r: found.append(r), bar, name="scan")
        _check_found(text_key, sum(r[1] for r in found), sum(r[2] for r in found))
    except BaseException:
        bar.close()
        raise
    bar.close(len(shards))
    return [Finding(s, line, kind) for s, (items, _, _) in zip(shards, found) for line, kind in items]


def iter_documents(path: "str | os.PathLike[str]", text_key: str = "text") -> Iterator[str]:
    """The documents of one shard, in line order, as the jobs see them: a
    shard the native reader refuses raises CorpusError with its message, as
    a job over it would (for checks and small samples, such as the held-out
    sample of build-mapping); so does a shard whose lines, some at least,
    all lack a string ``text_key`` member."""
    return _native_documents(os.fspath(path), _text_key(text_key))


def _document_error(path: str, e: OSError) -> CorpusError:
    # strerror is the reader's text alone, for callers that name the path themselves.
    message = str(e.args[0]) if e.args else str(e)
    error = CorpusError(f"{path}: {message}")
    error.strerror = message
    return error


def _native_documents(path: str, text_key: str) -> Iterator[str]:
    # The jobs' own reader, a batch of documents at a time: the same lines
    # are accepted and refused, with the same messages.
    found = 0
    try:
        reader = _corpus.ShardReader(path, text_key)
        while batch := reader.read(1024):
            found += len(batch)
            for _, text in batch:
                yield text
    except OSError as e:
        raise _document_error(path, e) from None
    try:
        _check_found(text_key, found, reader.missing())
    except CorpusError as e:
        raise _document_error(path, e) from None


# The longest first line looked at to tell a plain JSON-lines shard from
# another text file; a longer one is taken for a text file.
_FIRST_LINE_LIMIT = 16 << 20


def is_shard(path: "str | os.PathLike[str]", text_key: str = "text") -> bool:
    """Whether a file is to be read as a shard rather than as one text (what
    ``scan`` and ``build-mapping --sample`` ask of each file they are
    given): gzip, zstd and Parquet files by their magic numbers, plain files when
    their first line that is not blank is a JSON object with a string
    ``text_key`` member. False for a file that cannot be read (its reader
    reports that)."""
    try:
        with open(path, "rb") as f:
            head = f.read(4)
            if head[:2] == b"\x1f\x8b" or head in (b"\x28\xb5\x2f\xfd", b"PAR1") or (
                    len(head) == 4 and head[0] & 0xF0 == 0x50 and head[1:] == b"\x2a\x4d\x18"):
                return True
            f.seek(0)
            while True:
                line = f.readline(_FIRST_LINE_LIMIT + 1)
                if not line or len(line) > _FIRST_LINE_LIMIT:
                    return False
                if line.strip(b" \t\r\n"):
                    break
    except OSError:
        return False
    try:
        value = json.loads(line)
    except (ValueError, RecursionError):
        return False
    return isinstance(value, dict) and isinstance(value.get(text_key), str)


# The reader of what encode_corpus writes (its own module: it needs numpy).
from .token_files import TokenFiles  # noqa: E402

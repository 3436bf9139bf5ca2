"""Reading a folder of token files (what encode_corpus wrote) for training:
the complete job its manifest lists, memory-mapped, one stream of
documents in manifest order."""

from __future__ import annotations

import operator
import os
import stat
from typing import Any, Iterator

from . import corpus


def _numpy() -> Any:
    try:
        import numpy
    except ImportError:
        raise ImportError("reading token folders needs numpy: pip install numpy") from None
    return numpy


class TokenFiles:
    """The documents of an output folder of :func:`encode_corpus`, from its
    manifest: ``len()`` documents, ``tokens`` ids in all, ``files[i]``
    document i's ids (a read-only numpy view into the memory-mapped token
    file, no copy), ``windows()`` random training windows.

    A folder without a complete manifest, or whose files are not those it
    lists (missing, or not of the listed size), raises CorpusError."""

    def __init__(self, folder: "str | os.PathLike[str]"):
        np = _numpy()
        self.folder = os.fspath(folder)
        report = corpus.read_manifest(self.folder)
        if report.dtype not in ("uint16", "uint32"):
            raise corpus.CorpusError(f"{os.path.join(self.folder, corpus.MANIFEST)}: unknown dtype {report.dtype!r}")
        self.dtype = np.dtype(report.dtype).newbyteorder("<")
        self.vocab_size = report.vocab_size
        self.separator, self.bos = report.separator, report.bos
        self._ids: list[Any] = []
        self._bounds: list[Any] = []
        for s in report.shards:
            if not all(isinstance(v, int) and not isinstance(v, bool) and v >= 0 for v in (s.documents, s.tokens)) \
                    or not all(isinstance(v, str) for v in (s.tokens_file, s.docs_file)):
                raise corpus.CorpusError(f"{os.path.join(self.folder, corpus.MANIFEST)}: not a manifest of "
                                         f"encode_corpus (shard {s.shard!r})")
            self._ids.append(self._map_ids(np, s))
            self._bounds.append(self._map_bounds(np, s))
        docs = np.array([len(b) - 1 for b in self._bounds], dtype=np.int64)
        sizes = np.array([len(ids) for ids in self._ids], dtype=np.int64)
        # Where each file's documents and ids start in the whole stream.
        self._doc_starts = np.concatenate(([0], np.cumsum(docs)))
        self._id_starts = np.concatenate(([0], np.cumsum(sizes)))
        self.tokens = int(self._id_starts[-1])

    def _check(self, name: str, size: int) -> str:
        path = os.path.join(self.folder, name)
        try:
            st = os.stat(path)
        except OSError as e:
            raise corpus.CorpusError(f"{path}: {e.strerror or e} (the folder does not hold what its manifest lists)") from None
        if not stat.S_ISREG(st.st_mode) or st.st_size != size:
            raise corpus.CorpusError(f"{path}: {st.st_size} bytes, the manifest says {size}: not the file the job wrote")
        return path

    def _map_ids(self, np: Any, s: corpus.ShardOutput) -> Any:
        path = self._check(s.tokens_file, s.tokens * self.dtype.itemsize)
        if s.tokens == 0:  # an empty file cannot be mapped
            return np.zeros(0, dtype=self.dtype)
        return np.memmap(path, dtype=self.dtype, mode="r")

    def _map_bounds(self, np: Any, s: corpus.ShardOutput) -> Any:
        path = self._check(s.docs_file, 128 + 8 * (s.documents + 1))
        try:
            bounds = np.load(path, mmap_mode="r", allow_pickle=False)
        except (OSError, ValueError) as e:
            raise corpus.CorpusError(f"{path}: not a document-boundary file ({e})") from None
        if (bounds.dtype != np.dtype("<i8") or bounds.shape != (s.documents + 1,)
                or bounds[0] != 0 or bounds[-1] != s.tokens or (s.documents and np.any(np.diff(bounds) < 0))):
            raise corpus.CorpusError(f"{path}: its boundaries do not describe {s.tokens_file}")
        return bounds

    def __len__(self) -> int:
        return int(self._doc_starts[-1])

    def __getitem__(self, i: int) -> Any:
        np = _numpy()
        n = len(self)
        i = operator.index(i)
        if i < 0:
            i += n
        if not 0 <= i < n:
            raise IndexError(f"document {i} out of range ({n} documents)")
        f = int(np.searchsorted(self._doc_starts, i, side="right")) - 1
        j = i - int(self._doc_starts[f])
        bounds = self._bounds[f]
        return self._ids[f][int(bounds[j]):int(bounds[j + 1])]

    def decode(self, i: int, encoder: Any) -> str:
        """Document i as text, by encoder (a BPEEncoder of the tokenizer the
        folder was made with); its bos and separator ids decode too."""
        return encoder.decode(self[i])

    def stream(self, start: int, stop: int) -> Any:
        """Ids [start, stop) of the whole folder as one stream (the files in
        manifest order): a view when they lie in one file, else a copy."""
        np = _numpy()
        if not 0 <= start <= stop <= self.tokens:
            raise IndexError(f"ids [{start}, {stop}) out of range ({self.tokens} ids)")
        f = max(0, int(np.searchsorted(self._id_starts, start, side="right")) - 1)
        parts = []
        while start < stop:
            while int(self._id_starts[f + 1]) <= start:  # files without ids
                f += 1
            base = int(self._id_starts[f])
            end = min(stop, int(self._id_starts[f + 1]))
            parts.append(self._ids[f][start - base:end - base])
            start = end
        if len(parts) == 1:
            return parts[0]
        return np.concatenate(parts) if parts else np.zeros(0, dtype=self.dtype)

    def windows(self, block_size: int, seed: int | None = None, count: int | None = None) -> Iterator[Any]:
        """Random contiguous windows of block_size + 1 ids (inputs and their
        next-token targets), as nanoGPT samples its training data: each
        starts at a uniformly drawn position of the whole stream, crossing
        document and file boundaries. The same seed gives the same windows
        (a numpy Generator). Endless, unless count says how many."""
        np = _numpy()
        block_size = operator.index(block_size)
        if block_size < 1:
            raise ValueError(f"block_size must be at least 1, not {block_size}")
        if self.tokens < block_size + 1:
            raise ValueError(f"windows of {block_size + 1} ids do not fit in {self.tokens} ids")
        if count is not None and operator.index(count) < 0:
            raise ValueError(f"count must not be negative, not {count}")
        rng = np.random.default_rng(seed)
        last = self.tokens - block_size  # starts in [0, last): the window ends by the last id
        done = 0
        while count is None or done < count:
            start = int(rng.integers(0, last))
            yield self.stream(start, start + block_size + 1)
            done += 1

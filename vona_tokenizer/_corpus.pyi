"""Type stubs of the native module vona_tokenizer._corpus: the per-shard work
of the corpus jobs (use vona_tokenizer.corpus, which wraps it). It lives in
_accel's shared object and takes _accel's BPEEncoder."""

from collections.abc import Callable, Sequence
from os import PathLike
from typing import SupportsFloat, SupportsIndex, final

from vona_tokenizer._accel import BPEEncoder as _BPEEncoder

_Path = str | PathLike[str]
# Called with (bytes of document text read, documents read, shards done).
_Progress = Callable[[int, int, int], object] | None

@final
class CountMerge:
    """Merges serialized shard counts exactly as a local count does."""

    def __new__(cls) -> CountMerge: ...
    def add(self, result: bytes) -> None: ...
    def finish(self) -> tuple[dict[str, int], int, int, int]: ...

@final
class ShardReader:
    """The documents of one shard, read in batches by the jobs' reader."""

    def __new__(cls, shard_path: _Path, text_key: str) -> ShardReader: ...
    def read(self, max_documents: SupportsIndex) -> list[tuple[int, str]]: ...
    def missing(self) -> int: ...

def encode_shards(
    encoder: _BPEEncoder,
    shard_paths: Sequence[_Path],
    token_paths: Sequence[_Path],
    docs_paths: Sequence[_Path],
    separator: SupportsIndex | None,
    skip_secrets: bool,
    text_key: str,
    progress: _Progress,
    bos: SupportsIndex | None,
    record_paths: Sequence[_Path] | None,
) -> list[tuple[int, int, int, int]]: ...
def count_shards(
    shard_paths: Sequence[_Path],
    boost_weight: SupportsFloat | SupportsIndex,
    max_token_len: SupportsIndex,
    skip_secrets: bool,
    text_key: str,
    progress: _Progress,
) -> tuple[dict[str, int], int, int, int]: ...
def count_shard_result(
    shard_path: _Path,
    boost_weight: SupportsFloat | SupportsIndex,
    max_token_len: SupportsIndex,
    skip_secrets: bool,
    text_key: str,
    progress: _Progress,
) -> bytes: ...
def scan_shards(
    shard_paths: Sequence[_Path], text_key: str, progress: _Progress
) -> list[tuple[list[tuple[int, str]], int, int]]: ...

"""Type stubs of the native module vona_tokenizer._accel.

Every parameter is positional-or-keyword and required, as in the native text
signatures. Sequence parameters take any sequence except a bare str (a str is
refused at run time; the type system cannot say "sequence but not str").
"""

from collections.abc import Sequence
from os import PathLike
from typing import Final, SupportsFloat, SupportsIndex, final

from typing_extensions import Buffer

__all__ = [
    "__build_tag__",
    "PreparedMapping",
    "BPEEncoder",
    "iter_token_strings",
    "is_identifier",
    "split_identifier",
    "is_pua_char",
    "vona_split_text",
    "pretokenize_to_string",
    "pretokenize_batch",
    "reverse_pua_substitute",
    "reverse_pua_batch",
    "count_in_text",
    "count_frequencies",
    "has_secret",
]

__build_tag__: Final[str]

@final
class PreparedMapping:
    """Cached native form of a word <-> private-use character mapping.

    An immutable snapshot of the two dicts: later changes to them do not reach it.
    """

    def __new__(cls, word_to_pua: dict[str, str], pua_to_word: dict[str, str]) -> PreparedMapping: ...
    def __len__(self) -> int:
        """Number of words (entries of word_to_pua)."""

    def __repr__(self) -> str: ...

@final
class BPEEncoder:
    """A loaded byte-level BPE tokenizer (tokenizer.json and the word mapping file)."""

    def __new__(cls, tokenizer_json: str, vona_mapping_json: str) -> BPEEncoder: ...
    def encode(self, text: str) -> list[int]: ...
    def encode_batch(self, texts: Sequence[str]) -> list[list[int]]: ...
    def decode(self, ids: Sequence[SupportsIndex] | Buffer) -> str:
        """ids: ints, or a buffer of integers (a numpy array of any integer dtype, array.array, memoryview)."""

    def decode_batch(self, ids_list: Sequence[Sequence[SupportsIndex] | Buffer] | Buffer) -> list[str]: ...
    def _encode_batch_flat(self, texts: Sequence[str]) -> tuple[memoryview, memoryview]:
        """The implementation of vona_tokenizer.encode_batch_flat."""

    def _restart_places(self, text: str) -> list[int]:
        """Byte offsets where a long encode may cut the text into parts (for tests)."""

    def vocab_size(self) -> int: ...

def iter_token_strings(text: str) -> list[str]: ...
def is_identifier(s: str) -> bool: ...
def split_identifier(ident: str) -> list[str]: ...
def is_pua_char(s: str) -> bool: ...
def vona_split_text(text: str, prepared: PreparedMapping) -> list[str]: ...
def pretokenize_to_string(text: str, prepared: PreparedMapping) -> str: ...
def pretokenize_batch(texts: Sequence[str], prepared: PreparedMapping) -> list[str]: ...
def reverse_pua_substitute(text: str, prepared: PreparedMapping) -> str: ...
def reverse_pua_batch(texts: Sequence[str], prepared: PreparedMapping) -> list[str]: ...
def count_in_text(
    text: str, boost_weight: SupportsFloat | SupportsIndex, max_token_len: SupportsIndex
) -> tuple[dict[str, int], dict[str, float]]: ...
def count_frequencies(
    shard_paths: Sequence[str | PathLike[str]],
    boost_weight: SupportsFloat | SupportsIndex,
    max_token_len: SupportsIndex,
) -> dict[str, int]: ...
def has_secret(text: str) -> str | None: ...

"""vona_tokenizer: a fast native tokenizer core for text that includes source code."""

from importlib import resources as _resources
from typing import NamedTuple as _NamedTuple

from . import _accel
from ._accel import *  # noqa: F401,F403  (the native names, listed in _accel.__all__)


class DefaultFiles(_NamedTuple):
    """Paths of the embedded default tokenizer: pass them to BPEEncoder."""

    tokenizer: str
    mapping: str


def default_files() -> DefaultFiles:
    """Return the paths of the tokenizer files that ship with the package.

    ``tokenizer`` is a tokenizer.json holding the GPT-2 vocabulary (ids below
    50257 unchanged) plus one token for each of 256 private-use characters;
    ``mapping`` is the word_to_codepoint file that gives those characters to
    common identifier parts of Python source. Both are plain files in the
    installed package's ``data`` folder::

        enc = BPEEncoder(*default_files())
    """
    folder = _resources.files(__name__) / "data"
    return DefaultFiles(str(folder / "tokenizer.json"), str(folder / "mapping.json"))


__all__ = [*_accel.__all__, "DefaultFiles", "default_files"]

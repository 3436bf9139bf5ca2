"""vona_tokenizer: a fast native tokenizer core for text that includes source code."""

from importlib import resources as _resources
from collections.abc import Sequence as _Sequence
from types import ModuleType as _ModuleType
from typing import NamedTuple as _NamedTuple

from . import _accel
from ._accel import *  # noqa: F401,F403  (the native names, listed in _accel.__all__)


def _load_corpus_module() -> "_ModuleType":
    """The native module _corpus, which lives in _accel's shared object (one
    engine, one worker pool for both): loaded from that file under its own
    name and registered, so that ``import vona_tokenizer._corpus`` and the
    pickles of a cluster's tasks find it as any module."""
    import importlib.machinery
    import importlib.util
    import sys

    name = __name__ + "._corpus"
    if name in sys.modules:
        return sys.modules[name]
    loader = importlib.machinery.ExtensionFileLoader(name, _accel.__file__)
    spec = importlib.util.spec_from_file_location(name, _accel.__file__, loader=loader)
    assert spec is not None  # a loader was given
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    loader.exec_module(module)
    return module


_corpus = _load_corpus_module()


# The version of the package (pyproject.toml's); token folders record it.
__version__ = "1.0.0"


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


def _encoder_arg(encoder: object) -> BPEEncoder:  # noqa: F405
    if not isinstance(encoder, BPEEncoder):  # noqa: F405
        raise TypeError(
            f"argument 'encoder': '{type(encoder).__qualname__}' object cannot be converted to 'BPEEncoder'"
        )
    return encoder


def encode_batch_flat(encoder: BPEEncoder, texts: _Sequence[str]) -> tuple[memoryview, memoryview]:  # noqa: F405
    """Encode a batch into two flat buffers: ``(ids, offsets)``.

    ``ids`` holds the ids of every text one after the other (format ``"I"``,
    uint32) and ``offsets`` has ``len(texts) + 1`` entries (format ``"q"``,
    int64), so text i's ids are ``ids[offsets[i]:offsets[i + 1]]`` and equal
    ``encoder.encode(texts[i])``. Both are memoryviews: ``np.asarray`` wraps
    them without a copy, ``.tolist()`` gives lists. No Python object is made
    per id, which is what a long batch for training data spends most of its
    time on with ``encode_batch``. Texts are encoded in parallel on the
    worker pool, as by ``encode_batch``.
    """
    return _encoder_arg(encoder)._encode_batch_flat(texts)


def encode_flat(encoder: BPEEncoder, text: str) -> memoryview:  # noqa: F405
    """The ids of one text as a uint32 memoryview (format ``"I"``): ``encoder.encode(text)``
    without an int object per id."""
    if not isinstance(text, str):
        raise TypeError(f"argument 'text': '{type(text).__qualname__}' object cannot be converted to 'PyString'")
    return _encoder_arg(encoder)._encode_batch_flat((text,))[0]


__all__ = [*_accel.__all__, "DefaultFiles", "default_files", "encode_batch_flat", "encode_flat"]

#!/usr/bin/env python3
"""has_secret through the Python surface, fuzzed with atheris against the ten
shapes written as Python re patterns (the test suite's reference).

Inputs are texts built from the shapes' prefixes, runs of url-safe characters,
separators and noise, so that near misses at every length boundary are common;
a leading byte 0xFF takes the rest as raw UTF-8 (repaired) instead.

    PYTHONPATH=<staged build> python3 fuzz/fuzz_secrets.py [libFuzzer flags] CORPUS...
(fuzz/run.sh does this.)
"""

import pathlib
import sys

import atheris

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

with atheris.instrument_imports():
    from vona_tokenizer import has_secret

from test_secrets import ORACLE, oracle  # noqa: E402  (the re reference)

PIECES = [
    "AKIA", "sk-", "proj-", "sk-ant-", "ghp_", "gho_", "ghu_", "ghs_", "AIza", "xoxb-", "xoxa-", "xoxz-",
    "-----BEGIN ", "RSA ", "EC ", "OPENSSH ", "PRIVATE KEY-----", "eyJ", ".", "-", "_", " ", "\n", "=",
    "\u00e9", "\U0001f600", "\ue000",
]
RUN_CHARS = "aZ09_-Q"
NAMES = [name for name, _ in ORACLE]


# Instrumented, so that the pieces and run lengths chosen, and which shape
# the reference found, count as coverage: the corpus keeps an input for each.
@atheris.instrument_func
def text_from(data: bytes) -> str:
    if data[:1] == b"\xff":
        return data[1:].decode("utf-8", "replace")
    out = []
    i = 0
    while i + 1 < len(data):
        op, arg = data[i], data[i + 1]
        i += 2
        if op % 3 == 0:
            out.append(PIECES[arg % len(PIECES)])
        else:  # a run whose length sits near the shapes' bounds
            out.append(RUN_CHARS[op % len(RUN_CHARS)] * (arg % 60))
    return "".join(out)


@atheris.instrument_func
def test_one(data: bytes) -> None:
    text = text_from(data)
    got, want = has_secret(text), oracle(text)
    for name in NAMES:  # one branch per shape found
        if want == name:
            break
    if got != want:
        raise AssertionError(f"has_secret({text!r}) = {got!r}, re says {want!r}")


def main() -> None:
    atheris.Setup(sys.argv, test_one)
    atheris.Fuzz()


if __name__ == "__main__":
    main()

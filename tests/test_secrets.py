"""Credential search: has_secret answers the first of ten shapes (in pattern order) found anywhere."""

import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vona_tokenizer import _accel

# Independent reference: the ten shapes as Python regular expressions.
URL = "[A-Za-z0-9_-]"
ORACLE = [
    ("aws_access_key", r"AKIA[A-Z0-9]{16}"),
    ("openai_api_key", r"sk-(?:proj-)?" + URL + "{20,}"),
    ("anthropic_api_key", r"sk-ant-" + URL + "{50,}"),
    ("github_pat", r"ghp_[A-Za-z0-9]{36}"),
    ("github_oauth", r"gho_[A-Za-z0-9]{36}"),
    ("github_app", r"(?:ghu|ghs)_[A-Za-z0-9]{36}"),
    ("google_api", r"AIza" + URL + "{35}"),
    ("slack_token", r"xox[baprs]-[A-Za-z0-9-]{10,}"),
    ("private_key_pem", r"-----BEGIN (?:RSA |EC |DSA |OPENSSH )?PRIVATE KEY-----"),
    ("jwt", r"eyJ" + URL + r"{10,}\.eyJ" + URL + r"{10,}\." + URL + "{10,}"),
]
ORACLE_RE = [(name, re.compile(p)) for name, p in ORACLE]


def oracle(text):
    for name, pattern in ORACLE_RE:
        if pattern.search(text):
            return name
    return None


def jwt(a, b, c):
    return "eyJ" + "h" * a + ".eyJ" + "p" * b + "." + "s" * c


ALNUM36 = "aB3" * 12

CASES = [
    # (text, expected)
    ("", None),
    ("def main():\n    return parse(sys.argv)  # the usual prose and code\n", None),
    ("AKIA" + "IOSFODNN7EXAMPLE", "aws_access_key"),
    ("AKIA" + "IOSFODNN7EXAMPL", None),  # 15 after the prefix
    ("AKIA" + "IOSFODNN7EXAMPLE" + "Z", "aws_access_key"),  # 17: matches on its first 16
    ("AKIA" + "IOSFODNN7EXAMPLe", None),  # lowercase breaks the class
    ("akia" + "IOSFODNN7EXAMPLE", None),  # prefix in the wrong case
    ("xAKIA" + "0123456789ABCDEF", "aws_access_key"),  # inside a longer word
    ("sk-" + "a" * 19, None),
    ("sk-" + "a" * 20, "openai_api_key"),
    ("sk-proj-" + "A_b-" * 5, "openai_api_key"),
    ("sk-" + "a" * 19 + ".xyz", None),
    ("the desk-" + "b" * 20, "openai_api_key"),  # prefix found inside a hyphenated word
    ("SK-" + "a" * 30, None),
    ("sk-ant-" + "k" * 49, "openai_api_key"),  # 49 still satisfies the OpenAI shape
    ("sk-ant-" + "k" * 50, "openai_api_key"),  # an Anthropic key is reported as OpenAI
    ("sk-ant-" + "k" * 12, None),
    ("ghp_" + ALNUM36, "github_pat"),
    ("ghp_" + ALNUM36[:35], None),
    ("ghp_" + ALNUM36[:35] + "_", None),
    ("gho_" + ALNUM36, "github_oauth"),
    ("ghu_" + ALNUM36, "github_app"),
    ("ghs_" + ALNUM36 + "XYZ", "github_app"),
    ("gha_" + ALNUM36, None),
    ("GHP_" + ALNUM36, None),
    ("ghp_" + ALNUM36[:20] + "-" + ALNUM36[20:], None),  # '-' is not alnum
    ("AIza" + "S" * 35, "google_api"),
    ("AIza" + "Sy-_" * 8 + "abc", "google_api"),
    ("AIza" + "S" * 34, None),
    ("aiza" + "S" * 35, None),
    ("xoxb-" + "1" * 10, "slack_token"),
    ("xoxb-" + "1" * 9, None),
    ("xoxp-12-34-56-7", "slack_token"),  # hyphens count
    ("xoxa-123456789_0123456789", None),  # only the 9 before the underscore count
    ("xoxs-1234567890_x", "slack_token"),
    ("xoxc-" + "1" * 20, None),  # c is not a type letter
    ("XOXB-" + "1" * 20, None),
    ("-----BEGIN PRIVATE KEY-----", "private_key_pem"),
    ("-----BEGIN RSA PRIVATE KEY-----\nMIIE...", "private_key_pem"),
    ("-----BEGIN EC PRIVATE KEY-----", "private_key_pem"),
    ("-----BEGIN DSA PRIVATE KEY-----", "private_key_pem"),
    ("-----BEGIN OPENSSH PRIVATE KEY-----", "private_key_pem"),
    ("--------BEGIN PRIVATE KEY-----", "private_key_pem"),  # extra leading hyphens
    ("-----BEGIN ENCRYPTED PRIVATE KEY-----", None),
    ("-----BEGIN CERTIFICATE-----", None),
    ("-----BEGIN PUBLIC KEY-----", None),
    ("-----BEGIN RSA PUBLIC KEY-----", None),
    ("-----begin private key-----", None),
    ("-----BEGIN private key-----", None),
    ("-----BEGIN  PRIVATE KEY-----", None),
    ("-----BEGIN RSA  PRIVATE KEY-----", None),
    ("-----BEGIN PRIVATE KEY----", None),
    ("----BEGIN PRIVATE KEY-----", None),
    (jwt(10, 10, 10), "jwt"),
    (jwt(9, 10, 10), None),
    (jwt(10, 9, 10), None),
    (jwt(10, 10, 9), None),
    (jwt(40, 40, 40), "jwt"),
    ("eyJ" + "a" * 10 + "..eyJ" + "b" * 10 + "." + "c" * 10, None),
    ("eyJ" + "a" * 10 + ".xeyJ" + "b" * 10 + "." + "c" * 10, None),  # segment two starts at the dot
    ("xxeyJ" + "a" * 10 + ".eyJ" + "b" * 10 + "." + "c" * 10 + "!", "jwt"),
    ("eyJabc.eyJ" + "a" * 10 + ".eyJ" + "b" * 10 + "." + "c" * 10, "jwt"),  # starts at the second eyJ
    ("eyJ" + "a" * 10 + ".eyJ" + "b" * 10 + ".eyJ" + "c" * 10, "jwt"),
    ("eyj" + "a" * 10 + ".eyJ" + "b" * 10 + "." + "c" * 10, None),
]


@pytest.mark.parametrize("text,expected", CASES)
def test_shapes_and_boundaries(text, expected):
    assert oracle(text) == expected  # the table itself agrees with the reference
    assert _accel.has_secret(text) == expected


@pytest.mark.parametrize(
    "text,expected",
    [c for c in CASES if c[1] is not None][::3] + [("sk-" + "a" * 19, None), (jwt(10, 9, 10), None)],
)
def test_position_in_text_does_not_matter(text, expected):
    # Every alignment against the vector blocks, and the scalar tail.
    for lead in range(0, 80, 3):
        for tail in (0, 1, 7, 70):
            padded = " " * lead + text + "\n" * tail
            assert _accel.has_secret(padded) == expected, (lead, tail)


@pytest.mark.parametrize(
    "parts,expected",
    [
        (["ghp_" + ALNUM36, "AKIA" + "A" * 16], "aws_access_key"),  # pattern order, not text order
        (["AIza" + "S" * 35, jwt(10, 10, 10)], "google_api"),
        ([jwt(10, 10, 10), "AIza" + "S" * 35], "google_api"),
        (["-----BEGIN PRIVATE KEY-----", "xoxb-" + "1" * 10], "slack_token"),
        (["gho_" + ALNUM36, "ghs_" + ALNUM36, "ghp_" + ALNUM36], "github_pat"),
        (["sk-ant-" + "k" * 60, "ghp_" + ALNUM36], "openai_api_key"),
    ],
)
def test_pattern_order_decides(parts, expected):
    for sep in (" ", "\n" + "lorem ipsum " * 20):
        assert _accel.has_secret(sep.join(parts)) == expected


def test_many_candidate_prefixes():
    # Dense prefixes with short runs, then one real key at the very end.
    for unit, key, name in [
        ("sk-", "sk-" + "z" * 20, "openai_api_key"),
        ("sk-abc.", "sk-" + "z" * 20, "openai_api_key"),
        ("AKIA", "AKIA" + "7" * 16, "aws_access_key"),
        ("xoxb-", "xoxb-" + "1" * 10, "slack_token"),
        ("eyJ" + "a" * 10 + ".", jwt(10, 10, 10), "jwt"),
        ("-----", "-----BEGIN PRIVATE KEY-----", "private_key_pem"),
    ]:
        filler = unit * (200_000 // len(unit))
        assert _accel.has_secret(filler + "!") == oracle(filler + "!")
        assert _accel.has_secret(filler + "!" + key) == name


def test_non_ascii_breaks_runs():
    assert _accel.has_secret("AKIA" + "ÄAAAAAAAAAAAAAAAA") is None
    assert _accel.has_secret("sk-" + "a" * 10 + "é" + "a" * 10) is None
    assert _accel.has_secret("€😀 sk-" + "a" * 20 + " 😀") == "openai_api_key"


def test_arguments():
    with pytest.raises(TypeError, match=r"^argument 'text': 'bytes' object cannot be converted to 'PyString'$"):
        _accel.has_secret(b"AKIA" + b"A" * 16)
    with pytest.raises(TypeError, match=r"^has_secret\(\) missing 1 required positional argument: 'text'$"):
        _accel.has_secret()
    with pytest.raises(UnicodeEncodeError):
        _accel.has_secret("AKIA" + "A" * 16 + "\ud800")
    assert _accel.has_secret(text="sk-" + "a" * 20) == "openai_api_key"

    class S(str):
        pass

    assert _accel.has_secret(S("AKIA" + "B" * 16)) == "aws_access_key"


# ---- Differential test against the reference -----------------------------

PREFIXES = [
    "AKIA", "akia", "AKI", "sk-", "sk-proj-", "sk-ant-", "ghp_", "gho_", "ghu_", "ghs_", "gha_", "gh",
    "AIza", "AIz", "xoxb-", "xoxa-", "xoxp-", "xoxr-", "xoxs-", "xoxc-", "xox", "eyJ", "ey",
    "-----BEGIN ", "-----BEGIN", "RSA ", "EC ", "DSA ", "OPENSSH ", "ENCRYPTED ", "PRIVATE KEY-----",
    "PRIVATE KEY", "-----", "--",
]
RUN_ALPHABETS = [
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",
    "ABCXYZabcxyz0189",
    "ABCabc019_-",
    "abc019-",
    "J",
]
SEPARATORS = [".", "-", "_", " ", "\n", ".eyJ"]
NOISE = ["é", "€", "😀", "\x00", "\t", ":", '"', "=", "/", "+", "A", "k", "Ā"]

runs = st.builds(lambda alphabet, k, seed: "".join(alphabet[(seed * 7 + i * 13) % len(alphabet)] for i in range(k)),
                 st.sampled_from(RUN_ALPHABETS), st.integers(0, 60), st.integers(0, 1000))
# Shapes with their runs near the length thresholds, so both sides of each boundary come up.
NEAR = [("AKIA", 0, 16), ("sk-", 2, 20), ("sk-proj-", 2, 20), ("sk-ant-", 2, 50), ("ghp_", 1, 36), ("gho_", 1, 36),
        ("ghs_", 1, 36), ("AIza", 2, 35), ("xoxb-", 3, 10), ("xoxr-", 3, 10)]
near = st.builds(lambda shape, delta, seed: shape[0] + "".join(
                     RUN_ALPHABETS[shape[1]][(seed + i * 5) % len(RUN_ALPHABETS[shape[1]])]
                     for i in range(shape[2] + delta)),
                 st.sampled_from(NEAR), st.integers(-2, 2), st.integers(0, 100))
jwts = st.builds(lambda a, b, c, dot: "eyJ" + "a-" * a + "b" * (a % 2) + dot + "eyJ" + "_" * b + "." + "Z9" * c,
                 st.integers(4, 7), st.integers(8, 12), st.integers(4, 6), st.sampled_from([".", "..", "", "x."]))
pems = st.builds(lambda lead, kind, label: lead + "BEGIN " + kind + label,
                 st.sampled_from(["-----", "----", "------"]),
                 st.sampled_from(["", "RSA ", "EC ", "DSA ", "OPENSSH ", "ENCRYPTED ", "RSA  ", "rsa "]),
                 st.sampled_from(["PRIVATE KEY-----", "PRIVATE KEY----", "PUBLIC KEY-----", "PRIVATE  KEY-----"]))
pieces = st.one_of(st.sampled_from(PREFIXES), runs, near, jwts, pems, st.sampled_from(SEPARATORS),
                   st.sampled_from(NOISE), st.text(st.sampled_from("AIKaz-_skghxobJey.019 é"), max_size=8))
texts = st.builds(lambda lead, ps: " " * lead + "".join(ps), st.integers(0, 70), st.lists(pieces, max_size=12))


@settings(max_examples=2500, deadline=None)
@given(texts)
def test_agrees_with_reference(text):
    assert _accel.has_secret(text) == oracle(text)

"""The worst inputs a user can hand us: texts of 100 MB, a million-character
identifier, a million emoji joined by ZWJ, floods of credential near misses,
JSON nested a million deep, a 200 MB shard line and a gzip bomb of over 4 GiB.

Every result is checked against a fact known without the native code: the
`regex` and `re` references on one copy or a small instance, the structure of
the input (copies kept apart by a line feed), or round trips. Only results are
asserted, never times; the bomb's memory is read from a child process."""

import gzip
import json
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import text_oracle as oracle
import vona_tokenizer
from gzip_parts import write_gzip
from test_secrets import oracle as secret_oracle
from vona_tokenizer import _accel, default_files

DATA = pathlib.Path(__file__).parent / "data"
GPT2 = DATA / "gpt2"
MiB = 1 << 20
MILLION = 1_000_000

ZWJ, VS16, KEYCAP = "\u200d", "\ufe0f", "\u20e3"
THUMBS, TONE, FIRE, HEART = "\U0001f44d", "\U0001f3fb", "\U0001f525", "\u2764"
MAN, WOMAN, GIRL = "\U0001f468", "\U0001f469", "\U0001f467"
ALNUM36 = "aB3" * 12


def jwt(a, b, c):
    return "eyJ" + "h" * a + ".eyJ" + "p" * b + "." + "s" * c


@pytest.fixture(scope="module")
def gpt2():
    return _accel.BPEEncoder(str(GPT2 / "tokenizer.json"), str(GPT2 / "vona_mapping.json"))


@pytest.fixture(scope="module")
def default_encoder():
    return _accel.BPEEncoder(*default_files())


# ---- 100 MB of realistic text ------------------------------------------------

CODE = '''import os
from dataclasses import dataclass, field


@dataclass
class TokenCache:
    """Keeps encoded chunks; a chunk ends at <|endoftext|> or after 4096 bytes."""

    path: str
    max_items: int = 1_000
    _items: dict[str, list[int]] = field(default_factory=dict)

    def getValue(self, key: str) -> list[int] | None:
        if key in self._items and not self.isStale(key):
            return self._items[key]
        return None

    def put_value(self, key, ids):
        while len(self._items) >= self.max_items:
            self._items.pop(next(iter(self._items)))
        self._items[key] = ids  # XMLHttpRequest, x86_64, __init__, naïve_café
        return self


def main(argv=None):
    cache = TokenCache(os.environ.get("CACHE_DIR", "/tmp/cache"))
    total = sum(len(v) for v in cache._items.values()) * 2 ** 3 // 7 % 11
    print(f"{total=:>8} bytes -> ok", end="\\n")
    return 0 if total >= 0 and total != -1 else 1
'''
EMOJI_LINE = (
    f"Status: \u2705 done {THUMBS}{TONE} {MAN}{ZWJ}{WOMAN}{ZWJ}{GIRL} {HEART}{VS16}{ZWJ}{FIRE} #{VS16}{KEYCAP}"
    " <|endoftext|>\n"
)
# One copy starts with a letter and ends with a line feed right after a
# non-blank character, so copies joined together never share a token, a GPT-2
# piece or a credential: each copy tokenizes, counts and encodes on its own.
UNIT = CODE + (DATA / "prose_multiscript.txt").read_text(encoding="utf-8") + EMOJI_LINE
WORDS = {w: chr(0xE100 + k) for k, w in enumerate(["self", "value", "return", "items", "key", "Value", "cache"])}

SECRET_KEYS = [
    ("AKIA" + "Q7" * 8, "aws_access_key"),
    ("sk-" + "x" * 24, "openai_api_key"),
    ("ghs_" + ALNUM36, "github_app"),
    ("xoxp-12-34-5678-90", "slack_token"),
    ("-----BEGIN OPENSSH PRIVATE KEY-----", "private_key_pem"),
    (jwt(12, 20, 30), "jwt"),
]


def test_one_copy_meets_the_premises():
    assert UNIT[0].isalpha() and UNIT.endswith("\n") and not UNIT[-2].isspace()
    assert not set(WORDS.values()) & set(UNIT)  # the mapped characters stay unambiguous
    assert secret_oracle(UNIT) is None


@pytest.fixture(scope="class")
def big():
    """About 100 MB (UTF-8) of copies of UNIT, freed after the class below."""
    copies = 100_000_000 // len(UNIT.encode())
    return UNIT * copies, copies


class TestHundredMegabytes:
    def test_tokens(self, big):
        text, copies = big
        assert _accel.iter_token_strings(text) == oracle.TOKEN_RE.findall(UNIT) * copies

    @pytest.mark.parametrize("weight, limit", [(0.5, 2**40), (0.5, 8), (0.0, 3)])
    def test_counts_scale_with_the_copies(self, big, weight, limit):
        # Weights of 0.5 keep every boost sum exact, so products compare exactly.
        text, copies = big
        counts, boosts = oracle.count(UNIT, weight, limit)
        assert _accel.count_in_text(text, weight, limit) == (
            {t: n * copies for t, n in counts.items()},
            {p: b * copies for p, b in boosts.items()},
        )

    def test_credentials(self, big):
        text, _ = big
        # No shape crosses a line feed, so a clean copy means a clean text.
        assert _accel.has_secret(text) is None
        for key, name in SECRET_KEYS:
            assert secret_oracle(UNIT + key) == name
            assert _accel.has_secret(text + key) == name, name

    def test_pretokenize_and_reverse(self, big):
        text, copies = big
        pm = _accel.PreparedMapping(WORDS, {c: w for w, c in WORDS.items()})
        out = _accel.pretokenize_to_string(text, pm)
        assert out == "".join(oracle.pieces(UNIT, WORDS)) * copies
        assert _accel.reverse_pua_substitute(out, pm) == text

    def test_encode_decode(self, big, gpt2):
        text, copies = big
        ids = gpt2.encode(text)
        assert ids == gpt2.encode(UNIT) * copies
        assert gpt2.decode(ids) == text


# ---- A million-character identifier ---------------------------------------


def cut(unit, n=MILLION):
    return (unit * (n // len(unit) + 1))[:n]


IDENTIFIERS = [
    pytest.param(cut("getJSONValue_"), id="camel-and-snake"),
    pytest.param("aB" * (MILLION // 2), id="alternating-case"),  # one GPT-2 piece of a million bytes
    pytest.param("A" * (MILLION - 1) + "b", id="acronym-then-word"),  # the acronym gives up its last capital
    pytest.param("_" * MILLION, id="underscores"),
    pytest.param("x" + "9" * (MILLION - 1), id="digit-run"),
    pytest.param(cut("self_encodeDecode_isinstance"), id="mapped-words"),  # parts of the default mapping
]


@pytest.mark.parametrize("ident", IDENTIFIERS)
def test_million_char_identifier(ident, gpt2, default_encoder):
    assert len(ident) == MILLION
    assert _accel.is_identifier(ident)
    for broken in ("9" + ident[1:], ident[:-1] + "é", ident + "-x", ident[:500_000] + " " + ident[500_001:]):
        assert not _accel.is_identifier(broken)
    assert _accel.split_identifier(ident) == oracle.identifier_parts(ident)
    assert _accel.iter_token_strings(ident + " " + ident) == [ident, ident]
    # The token is counted only when the limit reaches its length.
    assert _accel.count_in_text(ident, 0.5, 64) == ({}, {})
    for limit in (MILLION - 1, MILLION, 2**40):
        assert _accel.count_in_text(ident, 0.5, limit) == oracle.count(ident, 0.5, limit), limit
    for enc in (gpt2, default_encoder):
        assert enc.decode(enc.encode(ident)) == ident


# ---- A million emoji joined by ZWJ ----------------------------------------

# (text of n units, the tokens by the pattern's rules); both are checked
# against the `regex` reference on a small instance before the big one.
EMOJI_RUNS = [
    pytest.param(lambda n: ZWJ.join([THUMBS] * n), lambda t, n: [t], id="zwj-chain"),
    pytest.param(lambda n: ZWJ.join([MAN + ZWJ + WOMAN + ZWJ + GIRL] * n), lambda t, n: [t], id="families-joined"),
    pytest.param(lambda n: (MAN + ZWJ + WOMAN + ZWJ + GIRL) * n, lambda t, n: [t], id="families-adjacent"),
    pytest.param(lambda n: (THUMBS + ZWJ) * n, lambda t, n: [t[:-1]], id="trailing-zwj"),
    pytest.param(lambda n: (ZWJ + FIRE) * n, lambda t, n: [t[1:]], id="leading-zwj"),
    # A modifier or VS16 closes a ZWJ sequence: the ZWJ after it joins nothing.
    pytest.param(lambda n: (THUMBS + TONE + ZWJ) * n, lambda t, n: [THUMBS + TONE] * n, id="tone-then-zwj"),
    pytest.param(lambda n: (HEART + VS16 + ZWJ) * n, lambda t, n: [HEART + VS16] * n, id="vs16-then-zwj"),
    pytest.param(lambda n: (FIRE + ZWJ + ZWJ) * n, lambda t, n: [FIRE] * n, id="double-zwj"),
    pytest.param(lambda n: ZWJ * n, lambda t, n: [], id="zwj-only"),
    pytest.param(lambda n: ("a" + ZWJ) * n, lambda t, n: ["a"] * n, id="letters-and-zwj"),
    pytest.param(lambda n: ("1" + VS16 + KEYCAP) * n, lambda t, n: ["1"] * n, id="keycaps"),
    pytest.param(lambda n: "\U0001f1e9" * n, lambda t, n: [t], id="regional-indicators"),
    pytest.param(lambda n: TONE * n, lambda t, n: [t], id="modifiers-only"),
]


@pytest.mark.parametrize("make_text, make_tokens", EMOJI_RUNS)
def test_million_emoji_runs(make_text, make_tokens, gpt2):
    small = make_text(1000)
    assert make_tokens(small, 1000) == oracle.TOKEN_RE.findall(small)
    text = make_text(MILLION)
    assert _accel.iter_token_strings(text) == make_tokens(text, MILLION)
    assert gpt2.decode(gpt2.encode(text)) == text


# ---- Floods of credential prefixes -------------------------------------------

# (unit repeated a million times, one real key, its name). Each unit ends in a
# character outside the run class of its shape, so no run grows across units
# and a million copies are as clean as a thousand.
NEAR_MISSES = [
    pytest.param("sk- ", "sk-" + "z" * 20, "openai_api_key", id="sk-bare"),
    pytest.param("sk-" + "a" * 19 + " ", "sk-" + "z" * 20, "openai_api_key", id="sk-19"),
    pytest.param("sk-proj-" + "a" * 14 + ".", "sk-proj-" + "z" * 20, "openai_api_key", id="sk-proj-14"),
    pytest.param("sk-ant-" + "a" * 15 + "+", "sk-ant-" + "k" * 50, "openai_api_key", id="sk-ant-15"),
    pytest.param("AKIA" + "X7" * 7 + "X" + "a", "AKIA" + "7" * 16, "aws_access_key", id="akia-15"),
    pytest.param("ghp_" + ALNUM36[:35] + "_", "ghp_" + ALNUM36, "github_pat", id="ghp-35"),
    pytest.param("gho_" + ALNUM36[:35] + "-", "gho_" + ALNUM36, "github_oauth", id="gho-35"),
    pytest.param("ghu_" + ALNUM36[:35] + ".", "ghu_" + ALNUM36, "github_app", id="ghu-35"),
    pytest.param("AIza" + "S_-" * 11 + "S" + ".", "AIza" + "S" * 35, "google_api", id="aiza-34"),
    pytest.param("xoxb-" + "1-" * 4 + "1" + ".", "xoxb-" + "1" * 10, "slack_token", id="xoxb-9"),
    pytest.param(jwt(10, 10, 9) + " ", jwt(10, 10, 10), "jwt", id="jwt-short-signature"),
    pytest.param(jwt(9, 10, 10) + " ", jwt(10, 10, 10), "jwt", id="jwt-short-header"),
    pytest.param("eyJ" + "a" * 10 + ".eyJ" + "b" * 9 + ".", jwt(10, 10, 10), "jwt", id="jwt-short-payload"),
    pytest.param("-----BEGIN RSA PRIVATE KEY---- ", "-----BEGIN RSA PRIVATE KEY-----", "private_key_pem",
                 id="pem-4-dashes"),
    pytest.param("-----BEGIN ENCRYPTED PRIVATE KEY-----", "-----BEGIN PRIVATE KEY-----", "private_key_pem",
                 id="pem-encrypted"),
    pytest.param("-----BEGIN ", "-----BEGIN EC PRIVATE KEY-----", "private_key_pem", id="pem-begin"),
]


@pytest.mark.parametrize("unit, key, name", NEAR_MISSES)
def test_million_near_misses(unit, key, name):
    assert secret_oracle(unit * 1000) is None
    assert secret_oracle(unit * 1000 + key) == name
    flood = unit * MILLION
    assert _accel.has_secret(flood) is None
    assert _accel.has_secret(flood + key) == name


@pytest.mark.parametrize("prefix", ["sk-", "AKIA", "ghp_", "AIza", "xoxb-", "eyJ", "eyJa.", "-----", "-----BEGIN "])
def test_million_bare_prefixes(prefix):
    # Prefixes back to back: some floods are keys themselves ("sk-sk-sk-..."
    # is a run of URL characters). The reference judges 2000 copies (it is
    # quadratic on a million "eyJ"): the shortest match of every shape is under
    # 150 characters, so a periodic text has the same shapes as its first
    # few hundred characters.
    assert _accel.has_secret(prefix * MILLION) == secret_oracle(prefix * 2000)


# ---- JSON nested a million deep -------------------------------------------

DEEP = MILLION
LINE_PREFIX = "shard JSON parse error: "


@pytest.mark.parametrize(
    "line",
    [
        b"[" * DEEP + b"]" * DEEP,
        b'{"a":' * DEEP + b"0" + b"}" * DEEP,
        b'[{"k":' * (DEEP // 2) + b"1" + b"}]" * (DEEP // 2),
        b'{"text": "ok", "meta": ' + b"[" * DEEP + b"]" * DEEP + b"}",
        b"[" * DEEP,
    ],
    ids=["arrays", "objects", "mixed", "inside-a-record", "unclosed"],
)
def test_million_deep_shard_line(tmp_path, line):
    path = tmp_path / "deep.jsonl.gz"
    path.write_bytes(gzip.compress(b'{"text": "before"}\n' + line + b'\n{"text": "after"}\n'))
    with pytest.raises(OSError) as info:
        _accel.count_frequencies([str(path)], 0.5, 64)
    # the line's number in the shard
    assert re.fullmatch(LINE_PREFIX + r"recursion limit exceeded at line 2 column \d+", info.value.args[0])


MODEL = '{"type": "BPE", "vocab": {"a": 0}, "merges": []}'
DEEP_ARRAY = "[" * DEEP + "]" * DEEP


def load(tmp_path, tokenizer, mapping='{"word_to_codepoint": {}}'):
    (tmp_path / "t.json").write_text(tokenizer, encoding="utf-8")
    (tmp_path / "m.json").write_text(mapping, encoding="utf-8")
    return _accel.BPEEncoder(str(tmp_path / "t.json"), str(tmp_path / "m.json"))


# Skipped values at the top level are in test_tokenizer_files; these sit inside
# records, or where a number or a string is expected. `bracket` is the one of
# the deep value's brackets that is refused; the error names its column (the
# characters before it), and nothing behind it needs reading.
@pytest.mark.parametrize(
    "tokenizer, mapping, bracket, expected",
    [
        ('{"added_tokens": [], "model": {"type": "BPE", "x": DEEP, "vocab": {"a": 0}, "merges": []}}', None, 0, None),
        ('{"added_tokens": [{"id": 1, "x": DEEP, "content": "q"}], "model": ' + MODEL + "}", None, 0, None),
        ('{"added_tokens": [], "model": {"type": "BPE", "vocab": {"a": DEEP}, "merges": []}}', None, 1, "u32"),
        ('{"added_tokens": [DEEP], "model": ' + MODEL + "}", None, 2, "u32"),  # the array form of a token
        ('{"added_tokens": [], "model": {"type": "BPE", "vocab": {"a": 0}, "merges": DEEP}}', None, 3, "a string"),
        ('{"added_tokens": [], "model": {"type": DEEP, "vocab": {"a": 0}, "merges": []}}', None, 1, "a string"),
        (None, '{"word_to_codepoint": {"a": DEEP}}', 1, "u32"),
    ],
    ids=["model-extra", "token-extra", "vocab-id", "added-token", "merges", "model-type", "mapping-codepoint"],
)
def test_million_deep_values_in_tokenizer_files(tmp_path, tokenizer, mapping, bracket, expected):
    tokenizer = tokenizer or '{"added_tokens": [], "model": ' + MODEL + "}"
    mapping = mapping or '{"word_to_codepoint": {}}'
    deep_file = tokenizer if "DEEP" in tokenizer else mapping
    if expected is None:
        enc = load(tmp_path, tokenizer.replace("DEEP", DEEP_ARRAY), mapping)
        assert enc.encode("a") == [0]
        return
    column = deep_file.index("DEEP") + bracket - 1
    prefix = "tokenizer.json parse error: " if deep_file is tokenizer else "vona_mapping.json parse: "
    with pytest.raises(OSError) as info:
        load(tmp_path, tokenizer.replace("DEEP", DEEP_ARRAY), mapping.replace("DEEP", DEEP_ARRAY))
    assert info.value.args == (f"{prefix}invalid type: sequence, expected {expected} at line 1 column {column}",)


# ---- Large gzip shards ----------------------------------------------------

# Escapes, raw UTF-8, an identifier to boost, and a word over the length limit.
LINE_UNIT = (
    'getValue x86_64 caf\\u00e9 \\"q\\" \\ud83d\\ude00 \\u65e5\\u672c-\\u00e9t\\u00e9 '
    "naïve_tëst -> " + "w" * 70 + " \\n\\t"
).encode()


def test_200_mb_line(tmp_path):
    per_block = 4096
    blocks = (200 * MiB) // (len(LINE_UNIT) * per_block)
    copies = per_block * blocks  # even, so the boost sums are whole numbers
    path = tmp_path / "long.jsonl.gz"
    write_gzip(path, [(b'{"id": 1, "text": "', 1), (LINE_UNIT * per_block, blocks), (b'"}\n{"text": "tail"}', 1)])
    counts, boosts = oracle.count(json.loads('"' + LINE_UNIT.decode() + '"'), 0.5, 64)
    expected = {t: n * copies for t, n in counts.items()}
    for part, b in boosts.items():
        assert (b * copies).is_integer()
        expected[part] = expected.get(part, 0) + int(b * copies)
    expected["tail"] = 1
    assert _accel.count_frequencies([str(path)], 0.5, 64) == expected


# The peak is VmHWM, the high-water mark of the child's own address space:
# ru_maxrss also takes in the pages the child had before exec, which are the
# parent's (1.5 GB after the tests above).
BOMB_CHILD = textwrap.dedent(
    """
    import json, sys
    from vona_tokenizer import _accel

    result = _accel.count_frequencies([sys.argv[1]], 0.0, 64)
    print(json.dumps(result))
    with open("/proc/self/status") as f:
        print(next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:")))
    """
)


def test_gzip_bomb_is_read_as_a_stream(tmp_path):
    rec = b'{"text": "pad"}'
    padded = (b" " * (4096 - len(rec) - 1) + rec + b"\n") * 256  # 1 MiB of lines padded with blanks
    short = b'{"text":"a"}\n' * 80_000
    path = tmp_path / "bomb.jsonl.gz"
    size = write_gzip(path, [
        (b'{"text": "first"}\n', 1),
        (padded, 4100),  # past 4 GiB: the length in the trailer wraps
        (b"\n" * MiB, 4),  # blank lines are skipped
        (short, 8),
        (b'{"text": "last"}', 1),
    ])
    assert size > 4 << 30 and path.stat().st_size * 500 < size
    # The child imports the same package as this process (not resolved: a
    # staged development package links its Python files to the sources).
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(vona_tokenizer.__file__))))
    out = subprocess.run([sys.executable, "-c", BOMB_CHILD, str(path)], capture_output=True, text=True,
                         timeout=600, cwd=tmp_path, env=env)
    assert out.returncode == 0, out.stderr
    result, peak = out.stdout.splitlines()
    assert json.loads(result) == {"first": 1, "pad": 256 * 4100, "a": 80_000 * 8, "last": 1}
    # Read as a stream: the peak stays a small fraction of the 4 GiB inflated.
    assert int(peak) < 256 * MiB, int(peak)

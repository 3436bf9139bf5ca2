"""The pre_tokenizer section of tokenizer.json: every accepted configuration
cuts text into the same pieces as `tokenizers`, and what is not honoured is
refused at load with a one-line OSError naming the component.

The pieces are seen through ids: the GPT-2 vocabulary with the pre-tokenizer
under test must give, for a text, exactly the ids that the same vocabulary
without any split (ByteLevel without its regex) gives for the pieces that
`tokenizers` cuts, one after the other. Merges never cross a piece, so a
piece boundary moved, lost or added changes the ids."""

import json
from pathlib import Path

import pytest
import tokenizers
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from byte_alphabet import BYTE_TO_CHAR
from vona_tokenizer._accel import BPEEncoder

GPT2 = Path(__file__).parent / "data" / "gpt2"
CHAR_TO_BYTE = {c: b for b, c in BYTE_TO_CHAR.items()}


def byte_level(add_prefix_space=False, use_regex=True):
    return {"type": "ByteLevel", "add_prefix_space": add_prefix_space, "trim_offsets": True, "use_regex": use_regex}


def split(pattern, behavior="Isolated", invert=False, kind="Regex"):
    return {"type": "Split", "pattern": {kind: pattern}, "behavior": behavior, "invert": invert}


def seq(*steps):
    return {"type": "Sequence", "pretokenizers": list(steps)}


NO_SPLIT = byte_level(use_regex=False)

# The patterns of the vocabularies in use, as their tokenizer.json files hold them.
CL100K = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*"
          r"|\s*[\r\n]+|\s+(?!\S)|\s+")
QWEN2 = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*"
         r"|\s*[\r\n]+|\s+(?!\S)|\s+")
QWEN35 = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*"
          r"|\s*[\r\n]+|\s+(?!\S)|\s+")
O200K = (r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
         r"|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
         r"|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+")
TEKKEN = (r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+"
          r"|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*"
          r"|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+")
# tiktoken's cl100k text with possessive quantifiers (a converted file): PCRE2.
CL100K_POSSESSIVE = (r"'(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}| ?[^\s\p{L}\p{N}]++[\r\n]*+"
                     r"|\s++$|\s*[\r\n]|\s+(?!\S)|\s")
DEEPSEEK_V3 = (r"[!\"#$%&'()*+,\-./:;<=>?@\[\\\]^_`{|}~][A-Za-z]+|[^\r\n\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+"
               r"| ?[\p{P}\p{S}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+")

KNOWN = {
    "gpt2": byte_level(),
    "llama3": seq(split(CL100K), NO_SPLIT),
    "qwen2": seq(split(QWEN2), NO_SPLIT),
    "qwen3.5": seq(split(QWEN35), NO_SPLIT),
    "o200k": seq(split(O200K), NO_SPLIT),
    "minimax": seq(split(O200K, "Removed", True), NO_SPLIT),
    "tekken": seq(split(TEKKEN), NO_SPLIT),
    "cl100k-possessive": seq(split(CL100K_POSSESSIVE), NO_SPLIT),
    "deepseek-v3": seq(split(r"\p{N}{1,3}"), split("[一-龥぀-ゟ゠-ヿ]+"), split(DEEPSEEK_V3), NO_SPLIT),
    "deepseek-coder": seq(split("[\r\n]"), split(r"\s?\p{L}+"), split(r"\s?\p{P}+"), split("[一-龥ࠀ-一가-퟿]+"),
                          {"type": "Digits", "individual_digits": True}, NO_SPLIT),
    "deepseek-llm": seq(split("[\r\n]"), split(r"\s?[A-Za-zµÀ-ÖØ-öø-ƺƼ-ƿǄ-ʓʕ-ʯͰ-ͳͶͷͻ-ͽͿΆΈ-ΊΌΎ-ΡΣ-ϵϷ-ҁҊ-ԯԱ-Ֆ]+"),
                        split(r"\s?[!-/:-~！-／：-～‘-‟　-。]+"), split(r"\s+$"), split("[一-龥ࠀ-一가-퟿]+"),
                        {"type": "Digits", "individual_digits": True}, NO_SPLIT),
    "starcoder2": seq({"type": "Digits", "individual_digits": True}, byte_level()),
    # Falcon runs Digits and a Split after ByteLevel, on the byte-level alphabet.
    "falcon": seq({"type": "Punctuation", "behavior": "Contiguous"}, byte_level(),
                  {"type": "Digits", "individual_digits": False}, split("[0-9][0-9][0-9]")),
}

BUILT_IN = {
    "prefix-space": byte_level(add_prefix_space=True),
    "prefix-space-per-piece": seq(split(r"\d"), byte_level(add_prefix_space=True, use_regex=False)),
    "whitespace": seq({"type": "Whitespace"}, NO_SPLIT),
    "whitespace-split": seq({"type": "WhitespaceSplit"}, NO_SPLIT),
    "digits-runs": seq({"type": "Digits", "individual_digits": False}, NO_SPLIT),
    **{f"punctuation-{b}": seq({"type": "Punctuation", "behavior": b}, NO_SPLIT)
       for b in ("Removed", "Isolated", "MergedWithPrevious", "MergedWithNext", "Contiguous")},
    **{f"split-{b}-{inv}": seq(split(r"\s+|x*", b, inv), NO_SPLIT)
       for b in ("Removed", "Isolated", "MergedWithPrevious", "MergedWithNext", "Contiguous") for inv in (False, True)},
    "split-string": seq(split("ab", "MergedWithNext", kind="String"), NO_SPLIT),
    "split-empty-string": seq(split("", kind="String"), NO_SPLIT),
    "line-anchors": seq(split(r"^\s*|\s+$|a$|\A.|.\z|.\Z"), NO_SPLIT),
    "case-insensitive": seq(split(r"(?i)hello|[a-c]+"), NO_SPLIT),
    "lookbehind": seq(split(r"(?<=[a-z])(?=[A-Z])|(?<!\d)\d{2,3}(?!\d)"), NO_SPLIT),
    "word-classes": seq(split(r"\w+|[\w-]+|\W|\d+|\D"), NO_SPLIT),
    "escapes": seq(split(r"\x41\u00e9\x{4e2d}\t\v|b{,2}a|[\-.]+|x{|}"), NO_SPLIT),
    "nested-sequence": seq(seq(split(r"\d")), seq(NO_SPLIT)),
}

CORPUS = [
    "Hello world! This is a test.",
    "def f(x):\n    return x**2  # square\n\n\nclass A:\n\tpass\r\n",
    "for (int i = 0; i < 10; ++i) { printf(\"%d\\n\", i); }",
    "don't I'LL we'Re you'VE he'D it'S 'ſ 'ß x'm O'NEIL'S",
    "1 12 123 1234 12345678 3.14159 ١٢٣٤٥ ²³ ½ Ⅻ",
    "  leading and trailing  ",
    "lone blank before newline \n and tab\t\n and CRLF\r\n\r\nend",
    "\n\n\n", "   ", " ", "\t", "x", "'",
    "naïve café e\u0301 a\u0300\u0301b \u0301start",
    "NBSP\u00a0here, U+2028\u2028there, ideographic\u3000space, NEL\u0085, ZWSP\u200bx",
    "emoji 😀👍🏽 ⚡️ 👨‍👩‍👧 flags 🇫🇷",
    "中文字符，日本語のテキスト。カタカナ 한국어 텍스트",
    "Привет, мир! Ελληνικά κείμενα",
    "مرحبا بالعالم ٣ שלום עולם",
    "camelCaseWord ALLCAPS MixedCASE ǅungla ʰmodifier",
    "path/to/file.txt http://example.com/a?b=c&d=e",
    "x // comment\n/* block */ a/b",
    "ab abab xab bab aab",
    "hello HELLO HeLLo",
    "α\u1c89\U00010d40 new in Unicode 16: \U0001ccf0\U00011bf0",
    "Punct: ¡¿!?…—–‐‑ «»“”„‘’ 【】「」",
    "a" * 300 + " " + "1" * 300 + " " + "!" * 300 + " " * 300 + "\n",
]


_REF = {}


def ref_pieces(pre_tokenizer, text):
    """The pieces `tokenizers` cuts, as text (the byte-level form undone)."""
    key = json.dumps(pre_tokenizer)
    if key not in _REF:  # one load of the reference per configuration
        _REF[key] = tokenizers.Tokenizer.from_str(tokenizer_json(pre_tokenizer)).pre_tokenizer
    pt = _REF[key]
    pieces = [p for p, _ in pt.pre_tokenize_str(text)]
    if '"ByteLevel"' in json.dumps(pre_tokenizer):
        return [bytes(CHAR_TO_BYTE[c] for c in p) for p in pieces]
    return [p.encode() for p in pieces]


_GPT2 = None


def tokenizer_json(pre_tokenizer):
    global _GPT2
    if _GPT2 is None:
        _GPT2 = json.loads((GPT2 / "tokenizer.json").read_text(encoding="utf-8"))
    return json.dumps({**_GPT2, "pre_tokenizer": pre_tokenizer})


@pytest.fixture(scope="module")
def load(tmp_path_factory):
    cache = {}

    def load(pre_tokenizer):
        key = json.dumps(pre_tokenizer)
        if key not in cache:
            d = tmp_path_factory.mktemp("tok")
            (d / "tokenizer.json").write_text(tokenizer_json(pre_tokenizer), encoding="utf-8")
            cache[key] = BPEEncoder(str(d / "tokenizer.json"), str(GPT2 / "vona_mapping.json"))
        return cache[key]

    return load


@pytest.fixture(scope="module", autouse=True)
def reads_pre_tokenizers(load):
    try:
        load({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": True})
    except OSError:
        return
    pytest.skip("BPEEncoder does not read the pre_tokenizer section yet")


def expected_ids(load, pre_tokenizer, text):
    # A piece cut inside a character (after ByteLevel) has no text form;
    # such configurations are compared on texts that do not do that.
    pieces = [piece.decode("utf-8") for piece in ref_pieces(pre_tokenizer, text)]
    return [i for ids in load(NO_SPLIT).encode_batch(pieces) for i in ids]


@pytest.mark.parametrize("name", sorted({**KNOWN, **BUILT_IN}))
def test_pieces_match_tokenizers(load, name):
    pre_tokenizer = {**KNOWN, **BUILT_IN}[name]
    enc = load(pre_tokenizer)
    for text in CORPUS:
        if name == "falcon" and not text.isascii():
            continue  # its Digits step cuts the alphabet form inside characters
        assert enc.encode(text) == expected_ids(load, pre_tokenizer, text), (name, text)


TEXT_CHARS = st.sampled_from(
    list("aZé'sStTlLdDmMrReEvV ſ\r\n\t /.,!?-_()#$0123456789")
    + ["\u0301", "\u0903", "\u01c5", "\u02b0", "\u4e2d", "\u3042", "\u0660", "\u2167", "\u00b2", "\u00a0",
       "\u2028", "\u3000", "\u0085", "\u200b", "\u200d", "\x0b", "\x1c", "😀", "\U0001f3fd", "\u2019", "\u00df",
       "\u0130", "\u212a", "\ufb06", "\U00010d40", "\u1c89"])


@pytest.mark.parametrize("name", ["llama3", "qwen2", "qwen3.5", "o200k", "tekken", "deepseek-v3", "gpt2"])
@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(text=st.lists(TEXT_CHARS, max_size=30).map("".join))
def test_known_patterns_on_generated_text(load, name, text):
    assert load(KNOWN[name]).encode(text) == expected_ids(load, KNOWN[name], text)


# Every code point, in runs of neighbours and between letters, digits,
# blanks and apostrophes: the character classes of the scanners and the
# built-in steps are those of `tokenizers` (its Oniguruma and Rust data).
EVERY_CODE_POINT = ["a" + "".join(chr(c) for c in range(start, start + 256) if not 0xD800 <= c < 0xE000) + "a"
                    for start in range(0, 0x110000, 256)]
IN_CONTEXT = [f"x{c} {c}A{c}1{c}'{c}s\n{c}\u0301{c}  {c}.{c}Ab{c}"
              for c in map(chr, range(0, 0x110000, 37)) if not 0xD800 <= ord(c) < 0xE000]


@pytest.mark.parametrize("name", ["llama3", "qwen3.5", "o200k", "deepseek-v3", "punctuation-Isolated", "digits-runs",
                                  "whitespace", "whitespace-split"])
def test_every_code_point(load, name):
    pre_tokenizer = {**KNOWN, **BUILT_IN}[name]
    enc = load(pre_tokenizer)
    for texts in (EVERY_CODE_POINT, IN_CONTEXT):
        got = enc.encode_batch(texts)
        for text, ids in zip(texts, got):
            assert ids == expected_ids(load, pre_tokenizer, text), (name, text[:40])


REFUSED = [
    ({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": True},
     'pre_tokenizer "Metaspace" is not supported'),
    ({"type": "BertPreTokenizer"}, 'pre_tokenizer "BertPreTokenizer" is not supported'),
    ({"type": "CharDelimiterSplit", "delimiter": " "}, 'pre_tokenizer "CharDelimiterSplit" is not supported'),
    ({"type": "UnicodeScripts"}, 'pre_tokenizer "UnicodeScripts" is not supported'),
    (seq(byte_level(), byte_level()), "pre_tokenizer ByteLevel: a second ByteLevel step is not supported"),
    # A bare ByteLevel step loads with GPT-2's rules; a field of the wrong kind does not.
    ({"type": "ByteLevel", "add_prefix_space": "no"}, 'pre_tokenizer ByteLevel: "add_prefix_space" is a string, not a boolean'),
    ({"type": "Digits"}, 'pre_tokenizer Digits: missing field "individual_digits"'),
    (split("a", "isolated"), 'pre_tokenizer Split: unknown behavior "isolated"'),
    ({"type": "Split", "pattern": {"Regex": "a"}, "behavior": "Isolated"}, 'pre_tokenizer Split: missing field "invert"'),
    ({"type": "Split", "pattern": {"Regex": "a", "String": "b"}, "behavior": "Isolated", "invert": False},
     "pre_tokenizer Split: pattern is not"),
    # Constructs whose meaning differs between Oniguruma and PCRE2, or that are not checked.
    (split(r"\h+"), r"pre_tokenizer Split: pattern uses a construct that is not supported: \h"),
    (split(r"\X"), r"pre_tokenizer Split: pattern uses a construct that is not supported: \X"),
    (split(r"\R"), r"pre_tokenizer Split: pattern uses a construct that is not supported: \R"),
    (split(r"\bword"), r"pre_tokenizer Split: pattern uses a construct that is not supported: \b"),
    (split(r"(a)\1"), r"pre_tokenizer Split: pattern uses a construct that is not supported: \1"),
    (split(r"[[:alpha:]]"), "pre_tokenizer Split: pattern uses a construct that is not supported: [ inside a class"),
    (split(r"[a-z&&[^aeiou]]"), "pre_tokenizer Split: pattern uses a construct that is not supported: && in a class"),
    (split(r"(?m)a.b"), "pre_tokenizer Split: pattern uses a construct that is not supported: (?m"),
    (split(r"a{2}+"), "pre_tokenizer Split: pattern uses a construct that is not supported: a possessive interval"),
    (split(r"a{2}?"), "pre_tokenizer Split: pattern uses a construct that is not supported: {n}?"),
    (split(r"(?i:ss)"), "pre_tokenizer Split: pattern uses a construct that is not supported: the pair ss under (?i)"),
    (split(r"(?i)é"), "pre_tokenizer Split: pattern uses a construct that is not supported: a non-ASCII character"),
    (split(r"\p{Greek}"), r"pre_tokenizer Split: pattern uses a construct that is not supported: \p{Greek}"),
    (split(r"\p{Cn}"), r"pre_tokenizer Split: pattern uses a construct that is not supported: \p{Cn}"),
    (split(r"(?=a)*"), "pre_tokenizer Split: pattern uses a construct that is not supported: a quantifier"),
    (split("(a"), "pre_tokenizer Split: pattern has an unclosed group"),
    (split("a)"), "pre_tokenizer Split: pattern uses a construct that is not supported: ) without ("),
    (split("[a"), "pre_tokenizer Split: pattern uses a construct that is not supported: a class without ]"),
    (split("(?<=a+)b"), "pre_tokenizer Split: pattern is not accepted: lookbehind assertion is not fixed length"),
    (split("(" * 200 + ")" * 200), "pre_tokenizer Split: pattern is not accepted: parentheses are too deeply nested"),
    (split("a" * 70000), "pre_tokenizer Split: pattern is longer than 65536 bytes"),
]


@pytest.mark.parametrize("pre_tokenizer, message", REFUSED)
def test_refused_at_load(load, pre_tokenizer, message):
    with pytest.raises(OSError) as info:
        load(pre_tokenizer)
    assert len(info.value.args) == 1
    assert message in info.value.args[0]
    assert "\n" not in info.value.args[0]


def test_catastrophic_pattern_is_an_error_not_a_hang(load):
    enc = load(seq(split(r"(a+)+$"), NO_SPLIT))
    with pytest.raises(Exception, match="too many steps"):
        enc.encode("a" * 5000 + "!")
    # Well-behaved text still encodes with the same pattern.
    assert enc.encode("aaa") == expected_ids(load, seq(split(r"(a+)+$"), NO_SPLIT), "aaa")

"""The normalizer stage of tokenizer.json files, against Hugging Face
`tokenizers` as the reference.

Each case loads a tokenizer whose vocabulary is the 256 byte-level characters
(no merges) with a ByteLevel pre-tokenizer and the normalizer under test, so
the ids are the UTF-8 bytes of the normalized text: our ids must equal the
reference tokenizer's from the same file, and decoding them must give the
reference normalizer's output.
"""

import json
import subprocess
import sys
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from tokenizers import Tokenizer

from byte_alphabet import BYTE_TO_CHAR
from vona_tokenizer import _accel

GENERATOR = Path(__file__).resolve().parents[1] / "tools" / "gen_normalizer_tables.py"


def tokenizer_doc(normalizer):
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [],
        "normalizer": normalizer,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False},
        "post_processor": None,
        "decoder": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False},
        "model": {
            "type": "BPE",
            "dropout": None,
            "unk_token": None,
            "continuing_subword_prefix": None,
            "end_of_word_suffix": None,
            "fuse_unk": False,
            "byte_fallback": False,
            "vocab": {BYTE_TO_CHAR[b]: b for b in range(256)},
            "merges": [],
        },
    }


class Pair:
    """Our encoder and the reference tokenizer, loaded from one file."""

    def __init__(self, directory, normalizer):
        doc = json.dumps(tokenizer_doc(normalizer))
        tok = directory / "tokenizer.json"
        mp = directory / "vona_mapping.json"
        tok.write_text(doc, encoding="utf-8")
        mp.write_text('{"word_to_codepoint": {}}', encoding="utf-8")
        self.ours = _accel.BPEEncoder(str(tok), str(mp))
        self.ref = Tokenizer.from_str(doc)

    def check(self, text):
        expected = self.ref.normalizer.normalize_str(text) if self.ref.normalizer else text
        ref_ids = self.ref.encode(text, add_special_tokens=False).ids
        assert ref_ids == list(expected.encode("utf-8"))  # the harness itself
        ids = self.ours.encode(text)
        assert ids == ref_ids, (text, expected)
        assert self.ours.decode(ids) == expected


def strip(left=True, right=True):
    return {"type": "Strip", "strip_left": left, "strip_right": right}


def replace(pattern, content):
    return {"type": "Replace", "pattern": {"String": pattern}, "content": content}


def seq(*items):
    return {"type": "Sequence", "normalizers": list(items)}


NORMALIZERS = {
    "NFC": {"type": "NFC"},
    "NFD": {"type": "NFD"},
    "NFKC": {"type": "NFKC"},
    "NFKD": {"type": "NFKD"},
    "Lowercase": {"type": "Lowercase"},
    "Strip": strip(),
    "StripLeft": strip(right=False),
    "StripRight": strip(left=False),
    "Prepend": {"type": "Prepend", "prepend": "\u2581"},
    "Replace": replace(" ", "\u2581"),
    "ReplaceLonger": replace("ss", "\u00df"),
    "ReplaceDelete": replace("a", ""),
    "ReplaceLong": replace("ab" * 10, "<>"),  # past the length searched by a plain find
    "EmptySequence": seq(),
    "DeleteThenPrepend": seq(replace("a", ""), {"type": "Prepend", "prepend": "\u2581"}),
    # The shape of Llama- and Mistral-style files.
    "PrependReplace": seq({"type": "Prepend", "prepend": "\u2581"}, replace(" ", "\u2581")),
    "NFKCLowerStrip": seq({"type": "NFKC"}, {"type": "Lowercase"}, strip()),
    "Nested": seq(strip(), seq({"type": "NFD"}, {"type": "Lowercase"}), {"type": "NFC"}, replace("i\u0307", "i")),
}

TEXTS = [
    "",
    "plain ASCII text, 123!",
    "  \t spaces around \u3000\u00a0",
    "\u0085\u2028\x1c edges \x1f",  # \x1c-\x1f are no White_Space
    "caf\u00e9 cafe\u0301 \u00c5ngstr\u00f6m A\u030angstro\u0308m",  # composed and decomposed Latin
    "\u212b \u2126 \u0344 \u0958",  # singletons and excluded composites
    "\ud55c\uad6d\uc5b4 \u1112\u1161\u11ab\u1100\u116e\u11a8 \u1100\u1161 \uac00\u11a8",  # Hangul syllables and jamo
    "\ufb01 \u2460 \uff76 \u3300 \u00bd \u2075 \ufdfa \u1e9b\u0323",  # compatibility forms
    "a\u0301\u0316\u0300\u0327 q\u0307\u0323 e\u0302\u0323",  # marks out of canonical order
    "\u0301\u0301a",  # text that starts with marks
    "\u03a3\u039f\u03a6\u0399\u0391\u03a3 \u039f\u0394\u039f\u03a3. \u03a3 a\u03a3b",  # Greek sigma
    "\u0130stanbul \u0131\u0049 \u0069\u0307",  # Turkish dotted and dotless i
    "Stra\u00dfe STRASSE \u1e9e",  # German sharp s
    "\u01c5 \u01c4 \u1f88 \u2160",  # title case, Greek with prosgegrammeni, Roman numeral
    "emoji \U0001f600\U0001f3fd \U0001f468\u200d\U0001f469 \U0001f1e9\U0001f1ea",
    "aa aaa aaaa ssss",
    "aaa",
    "ab" * 25 + "c " + "ab" * 19 + "a" + "ab" * 10 + "a",
]


@pytest.mark.parametrize("name", sorted(NORMALIZERS))
def test_normalizers_match_the_reference(tmp_path, name):
    pair = Pair(tmp_path, NORMALIZERS[name])
    for text in TEXTS:
        pair.check(text)


# Characters whose data is the same in every Unicode version the reference
# may carry: precomposed and decomposed Latin and Greek, marks of several
# combining classes, Hangul, compatibility forms, case pairs, white space.
CHARS = (
    "aeiosAEIOSz \t\n\u00a0\u3000\u2028"
    "\u00e9\u00c5\u00f6\u00df\u1e9e\u01c5\u0130\u0131\u03a3\u03c3\u03c2\u0391\u1f88\u212b\u2126"
    "\u0300\u0301\u0302\u0307\u0308\u030a\u0316\u0323\u0327\u0345\u05b0\u302a\u0344"
    "\u1100\u1112\u1161\u116e\u11a8\u11ab\uac00\ud55c"
    "\ufb01\u2460\uff76\u3300\u00bd\ufdfa\u1e9b\u2160\U0001d400\U0001f600"
)


@pytest.mark.parametrize("name", ["NFC", "NFD", "NFKC", "NFKD", "Lowercase", "NFKCLowerStrip", "Nested", "ReplaceDelete"])
def test_random_texts_match_the_reference(tmp_path, name):
    pair = Pair(tmp_path, NORMALIZERS[name])

    @settings(max_examples=300, deadline=None)
    @given(st.text(alphabet=CHARS, max_size=24))
    def run(text):
        pair.check(text)

    run()


def test_a_flood_of_marks_is_reordered(tmp_path):
    # One run of 200,000 non-starters: the reorder must stay linear-ish, and exact.
    pair = Pair(tmp_path, {"type": "NFC"})
    pair.check("a" + "\u0301\u0316\u0300\u0327\u05b0" * 40_000 + "b")


@pytest.mark.parametrize(
    "normalizer, message",
    [
        ({"type": "Precompiled", "precompiled_charsmap": ""}, 'normalizer "Precompiled" is not supported'),
        ({"type": "BertNormalizer"}, 'normalizer "BertNormalizer" is not supported'),
        ({"type": "NMT"}, 'normalizer "NMT" is not supported'),
        ({"type": "ByteLevel"}, 'normalizer "ByteLevel" is not supported'),
        ({"type": "StripAccents"}, 'normalizer "StripAccents" is not supported'),
        (seq({"type": "NFC"}, {"type": "Nope"}), 'normalizer "Nope" is not supported'),
        ({"type": "Replace", "pattern": {"Regex": "\\s+"}, "content": " "}, "normalizer Replace: Regex patterns are not supported"),
        ({"type": "Replace", "pattern": "a", "content": "b"}, 'normalizer Replace: "pattern" must be an object with one key, "String" or "Regex"'),
        ({"type": "Replace", "pattern": {"String": "a"}}, 'normalizer Replace: missing "content"'),
        # The reference fails when it encodes with an empty pattern.
        (replace("", "+"), "normalizer Replace: an empty pattern is not supported"),
        ({"type": "Strip", "strip_left": True}, 'normalizer Strip: missing "strip_right"'),
        ({"type": "Strip", "strip_left": 1, "strip_right": True}, 'normalizer Strip: "strip_left" must be a boolean, not a number'),
        ({"type": "Prepend", "prepend": None}, 'normalizer Prepend: "prepend" must be a string, not null'),
        ({"type": "Sequence"}, 'normalizer Sequence: missing "normalizers"'),
        ({"strip_left": True, "strip_right": True}, 'normalizer: missing "type"'),
        ({"type": 'a "quoted"\nname'}, "normalizer type is not supported"),
    ],
)
def test_unsupported_normalizers_are_refused(tmp_path, normalizer, message):
    tok = tmp_path / "tokenizer.json"
    mp = tmp_path / "vona_mapping.json"
    tok.write_text(json.dumps(tokenizer_doc(normalizer)), encoding="utf-8")
    mp.write_text('{"word_to_codepoint": {}}', encoding="utf-8")
    with pytest.raises(OSError) as info:
        _accel.BPEEncoder(str(tok), str(mp))
    assert message in str(info.value)
    assert "\n" not in str(info.value)


def test_invalid_utf8_in_a_normalizer_string_is_refused(tmp_path):
    # Prepended as is, it would make the text invalid; the loader or the
    # normalizer must refuse the file, never pass the bytes on.
    doc = json.dumps(tokenizer_doc({"type": "Prepend", "prepend": "PLACEHOLDER"})).encode()
    tok = tmp_path / "tokenizer.json"
    mp = tmp_path / "vona_mapping.json"
    tok.write_bytes(doc.replace(b"PLACEHOLDER", b"\xe0\x80"))
    mp.write_text('{"word_to_codepoint": {}}', encoding="utf-8")
    with pytest.raises(OSError) as info:
        _accel.BPEEncoder(str(tok), str(mp))
    assert "\n" not in str(info.value)


def test_deeply_nested_sequences_are_refused(tmp_path):
    normalizer = {"type": "NFC"}
    for _ in range(100):
        normalizer = seq(normalizer)
    tok = tmp_path / "tokenizer.json"
    mp = tmp_path / "vona_mapping.json"
    tok.write_text(json.dumps(tokenizer_doc(normalizer)), encoding="utf-8")
    mp.write_text('{"word_to_codepoint": {}}', encoding="utf-8")
    with pytest.raises(OSError):
        _accel.BPEEncoder(str(tok), str(mp))


def test_normalization_forms_follow_unicode_16(tmp_path):
    # Characters whose decompositions came after the data the reference
    # carries (Reiwa square U+32FF, 12.1; Latin modifier letters, 14.0; the
    # Tulu-Tigalari composites, 16.0) follow Unicode 16.0.0.
    ucd = pytest.importorskip("unicodedata2")
    if ucd.unidata_version != "16.0.0":
        pytest.skip("unicodedata2 is not 16.0.0")
    texts = ["\u32ff", "\ua7f2\ua7f3", "\U00011382\U000113c9", "\U00011383", "x\U000105d2\u0307"]
    for form in ["NFC", "NFD", "NFKC", "NFKD"]:
        pair = Pair(tmp_path, {"type": form})
        for text in texts:
            expected = ucd.normalize(form, text)
            assert pair.ours.decode(pair.ours.encode(text)) == expected, (form, text)


def test_committed_tables_match_the_generator():
    out = subprocess.run([sys.executable, str(GENERATOR), "--check"], capture_output=True, text=True, timeout=300)
    if out.returncode == 2:
        pytest.skip(out.stderr.strip())
    assert out.returncode == 0, out.stderr

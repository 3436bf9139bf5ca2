#!/usr/bin/env python3
"""Generate vona-bpe/src/normalizer_tables.cpp: the per-code-point data of the
text normalizers (NFC, NFD, NFKC, NFKD, Lowercase).

Sources:
- Decompositions, canonical combining classes and composition exclusions:
  Unicode 16.0.0, from the `unicodedata2` package (pip install
  unicodedata2==16.0.0), which compiles Unicode's own data files.
- Lowercase mappings (full mappings, as Rust's char::to_lowercase gives them):
  the running interpreter's str.lower() for every character its Unicode
  database knows (Unicode 14.0 on Python 3.11), and for the cased letters
  added since then, up to 16.0 (unicodedata2 has no case mappings), the small
  letter of the same name ("... CAPITAL LETTER X" -> "... SMALL LETTER X").

Every code point gets a record index through a two-stage table (the high
bits pick a block of 128 entries, identical blocks are stored once); a
record holds the combining class, quick-check flags and offsets into the
mapping arrays. Hangul syllables are decomposed and composed by arithmetic
in the code; here they only get their quick-check flags.

Usage: gen_normalizer_tables.py [OUTPUT]   (default: vona-bpe/src/normalizer_tables.cpp)
Run with --check to compare against the committed file instead of writing.
Exits with status 2 when unicodedata2 16.0.0 is not installed.
"""
import os
import sys
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEFAULT_OUT = os.path.join(ROOT, "vona-bpe", "src", "normalizer_tables.cpp")

MAX_CP = 0x110000
BLOCK_SHIFT = 7
BLOCK = 1 << BLOCK_SHIFT
UNICODE_VERSION = "16.0.0"

S_BASE, S_COUNT = 0xAC00, 11172
L_BASE, L_COUNT = 0x1100, 19
V_BASE, V_COUNT = 0x1161, 21
T_BASE, T_COUNT = 0x11A7, 28

# Keep in step with the flags in vona-bpe/src/normalizer_tables.h.
FLAGS = {
    "NFD_NO": 1 << 0,      # has a canonical decomposition
    "NFKD_NO": 1 << 1,     # has a canonical or compatibility decomposition
    "NFC_NO": 1 << 2,      # never appears in NFC text
    "NFC_MAYBE": 1 << 3,   # may compose with the character before it
    "NFKC_NO": 1 << 4,     # never appears in NFKC text
    "NFKC_MAYBE": 1 << 5,  # may compose with the character before it
}


def load_ucd():
    try:
        import unicodedata2
    except ImportError:
        return None
    if unicodedata2.unidata_version != UNICODE_VERSION:
        return None
    return unicodedata2


def is_surrogate(cp):
    return 0xD800 <= cp < 0xE000


def build(ucd):
    ccc = [0] * MAX_CP
    canon = {}   # cp -> full canonical decomposition (tuple of cps)
    compat = {}  # cp -> full compatibility decomposition, where it differs from canon
    pairs = {}   # (first, second) -> primary composite
    for cp in range(MAX_CP):
        if is_surrogate(cp):
            continue
        c = chr(cp)
        ccc[cp] = ucd.combining(c)
        if S_BASE <= cp < S_BASE + S_COUNT:
            continue
        d = ucd.decomposition(c)
        if not d:
            continue
        nfd = tuple(ord(x) for x in ucd.normalize("NFD", c))
        nfkd = tuple(ord(x) for x in ucd.normalize("NFKD", c))
        if nfd != (cp,):
            canon[cp] = nfd
        if nfkd != nfd:
            compat[cp] = nfkd
        if not d.startswith("<"):
            parts = tuple(int(x, 16) for x in d.split())
            # A primary composite is what NFC keeps: exclusions, singletons
            # and non-starter decompositions come back decomposed.
            if len(parts) == 2 and ucd.normalize("NFC", c) == c:
                pairs[parts] = cp
    seconds = {s for (_, s) in pairs}
    seconds.update(range(V_BASE, V_BASE + V_COUNT))
    seconds.update(range(T_BASE + 1, T_BASE + T_COUNT))

    lower = {}
    for cp in range(MAX_CP):
        if is_surrogate(cp):
            continue
        c = chr(cp)
        if unicodedata.category(c) != "Cn":
            low = c.lower()
        elif ucd.category(c) in ("Lu", "Lt") and "CAPITAL LETTER" in ucd.name(c, ""):
            try:
                low = ucd.lookup(ucd.name(c).replace("CAPITAL LETTER", "SMALL LETTER"))
            except KeyError:
                low = c
        else:
            low = c
        if low != c:
            lower[cp] = tuple(ord(x) for x in low)

    records = {}
    record_list = []
    data = [0]  # offset 0 means "no mapping"
    data_index = {}

    def intern(seq):
        if seq is None:
            return 0
        off = data_index.get(seq)
        if off is None:
            off = len(data)
            data.append(len(seq))
            data.extend(seq)
            data_index[seq] = off
        return off

    composites = set(pairs.values())
    entries = [0] * MAX_CP
    for cp in range(MAX_CP):
        flags = 0
        hangul = S_BASE <= cp < S_BASE + S_COUNT
        if cp in canon or hangul:
            flags |= FLAGS["NFD_NO"] | FLAGS["NFKD_NO"]
        if cp in compat:
            flags |= FLAGS["NFKD_NO"] | FLAGS["NFKC_NO"]
        if cp in canon and cp not in composites:
            flags |= FLAGS["NFC_NO"] | FLAGS["NFKC_NO"]
        if cp in seconds:
            flags |= FLAGS["NFC_MAYBE"] | FLAGS["NFKC_MAYBE"]
        if flags & FLAGS["NFC_NO"]:
            flags &= ~FLAGS["NFC_MAYBE"]
        if flags & FLAGS["NFKC_NO"]:
            flags &= ~FLAGS["NFKC_MAYBE"]
        rec = (ccc[cp], flags, intern(canon.get(cp)), intern(compat.get(cp, canon.get(cp))), intern(lower.get(cp)))
        index = records.get(rec)
        if index is None:
            index = len(record_list)
            records[rec] = index
            record_list.append(rec)
        entries[cp] = index
    assert len(record_list) < 65536 and len(data) < 65536
    comp = sorted((f, s, c) for (f, s), c in pairs.items())
    return entries, record_list, data, comp


def render(entries, record_list, data, comp):
    blocks = {}
    block_list = []
    stage1 = []
    for start in range(0, MAX_CP, BLOCK):
        block = tuple(entries[start:start + BLOCK])
        index = blocks.get(block)
        if index is None:
            index = len(block_list)
            blocks[block] = index
            block_list.append(block)
        stage1.append(index)

    out = []
    out.append(f"// Generated by tools/gen_normalizer_tables.py from the Unicode {UNICODE_VERSION}")
    out.append("// character data (decompositions, combining classes, compositions) and")
    out.append("// the lowercase mappings described there. Do not edit by hand.")
    out.append('#include "normalizer_tables.h"')
    out.append("")
    out.append("namespace vona::bpe::normalizer_tables {")
    out.append("")
    out.append(f"static_assert(BLOCK_SHIFT == {BLOCK_SHIFT});")
    out.append("")

    def numbers(name, ctype, values, per_line=16):
        out.append(f"const {ctype} {name}[{len(values)}] = {{")
        for i in range(0, len(values), per_line):
            out.append("    " + ", ".join(str(x) for x in values[i:i + per_line]) + ",")
        out.append("};")
        out.append("")

    numbers("STAGE1", "uint16_t", stage1)
    out.append(f"const uint16_t STAGE2[{len(block_list)}][{BLOCK}] = {{")
    for block in block_list:
        out.append("    {")
        for i in range(0, BLOCK, 16):
            out.append("        " + ", ".join(str(x) for x in block[i:i + 16]) + ",")
        out.append("    },")
    out.append("};")
    out.append("")
    out.append(f"const Record RECORDS[{len(record_list)}] = {{")
    for r in record_list:
        out.append("    {" + ", ".join(str(x) for x in r) + "},")
    out.append("};")
    out.append("")
    numbers("MAPPINGS", "uint32_t", data)
    out.append(f"const Composition COMPOSITIONS[{len(comp)}] = {{")
    for f, s, c in comp:
        out.append(f"    {{0x{f:X}, 0x{s:X}, 0x{c:X}}},")
    out.append("};")
    out.append(f"const size_t COMPOSITION_COUNT = {len(comp)};")
    out.append("")
    out.append("}  // namespace vona::bpe::normalizer_tables")
    return "\n".join(out) + "\n"


def main(argv):
    check = "--check" in argv
    args = [a for a in argv if a != "--check"]
    path = args[0] if args else DEFAULT_OUT
    ucd = load_ucd()
    if ucd is None:
        print(f"needs unicodedata2 {UNICODE_VERSION} (pip install unicodedata2=={UNICODE_VERSION})", file=sys.stderr)
        return 2
    text = render(*build(ucd))
    if check:
        with open(path, encoding="utf-8") as f:
            if f.read() != text:
                print(f"{path} is out of date; rerun tools/gen_normalizer_tables.py", file=sys.stderr)
                return 1
        return 0
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

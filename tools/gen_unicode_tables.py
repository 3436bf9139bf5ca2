#!/usr/bin/env python3
"""Generate support/unicode_tables.cpp from the Unicode 16.0.0 property files.

Every code point gets a 16-bit set of class bits (the bit names are in
support/unicode.h). The table is two-stage: the high bits of a code point
pick a block of 128 entries, identical blocks are stored once.

Usage: gen_unicode_tables.py [OUTPUT]   (default: support/unicode_tables.cpp)
Run with --check to compare against the committed file instead of writing.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "unicode-16.0.0")
ROOT = os.path.dirname(HERE)
DEFAULT_OUT = os.path.join(ROOT, "support", "unicode_tables.cpp")

MAX_CP = 0x110000
BLOCK_SHIFT = 7
BLOCK = 1 << BLOCK_SHIFT

# Keep in step with the enum in support/unicode.h.
BITS = {
    "LETTER": 1 << 0,        # General_Category L*
    "NUMBER": 1 << 1,        # General_Category N*
    "MARK": 1 << 2,          # General_Category M*
    "DIGIT": 1 << 3,         # General_Category Nd
    "CONNECTOR": 1 << 4,     # General_Category Pc
    "SPACE": 1 << 5,         # White_Space
    "ALPHABETIC": 1 << 6,    # Alphabetic
    "JOIN_CONTROL": 1 << 7,  # Join_Control
    "EMOJI_START": 1 << 8,   # Emoji_Presentation or Extended_Pictographic
    "EMOJI_MOD": 1 << 9,     # Emoji_Modifier
    "GRAPHEME_EXT": 1 << 10, # Grapheme_Extend
    "PRINTABLE": 1 << 11,    # not Cc Cf Cs Co Cn Zl Zp Zs, except U+0020
    "WORD": 1 << 12,         # \w: Alphabetic, M, Nd, Pc, Join_Control
}


def read_ranges(name):
    """Yield (first, last, value) from one property file."""
    with open(os.path.join(DATA, name), encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            cps, value = (part.strip() for part in line.split(";"))
            if ".." in cps:
                lo, hi = (int(x, 16) for x in cps.split(".."))
            else:
                lo = hi = int(cps, 16)
            yield lo, hi, value


def build():
    gc = ["Cn"] * MAX_CP
    for lo, hi, value in read_ranges("DerivedGeneralCategory.txt"):
        for cp in range(lo, hi + 1):
            gc[cp] = value
    bits = [0] * MAX_CP

    def add_property(name, bit):
        for lo, hi, _ in read_ranges(name + ".txt"):
            for cp in range(lo, hi + 1):
                bits[cp] |= bit

    add_property("White_Space", BITS["SPACE"])
    add_property("Alphabetic", BITS["ALPHABETIC"])
    add_property("Join_Control", BITS["JOIN_CONTROL"])
    add_property("Emoji_Presentation", BITS["EMOJI_START"])
    add_property("Extended_Pictographic", BITS["EMOJI_START"])
    add_property("Emoji_Modifier", BITS["EMOJI_MOD"])
    add_property("Grapheme_Extend", BITS["GRAPHEME_EXT"])

    not_printable = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"}
    for cp in range(MAX_CP):
        cat = gc[cp]
        b = bits[cp]
        if cat[0] == "L":
            b |= BITS["LETTER"]
        elif cat[0] == "N":
            b |= BITS["NUMBER"]
        elif cat[0] == "M":
            b |= BITS["MARK"]
        if cat == "Nd":
            b |= BITS["DIGIT"]
        if cat == "Pc":
            b |= BITS["CONNECTOR"]
        if cat not in not_printable or cp == 0x20:
            b |= BITS["PRINTABLE"]
        if b & (BITS["ALPHABETIC"] | BITS["MARK"] | BITS["DIGIT"]
                | BITS["CONNECTOR"] | BITS["JOIN_CONTROL"]):
            b |= BITS["WORD"]
        bits[cp] = b
    return bits


# General categories in the order of the GeneralCategory enum in
# support/unicode.h; the category table stores the index, plus GC_SPACE for
# White_Space characters, so one look-up answers both.
CATEGORIES = ["Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No",
              "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So",
              "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co"]
GC_SPACE = 0x80


def build_categories():
    gc = [0] * MAX_CP
    index = {name: i for i, name in enumerate(CATEGORIES)}
    for lo, hi, value in read_ranges("DerivedGeneralCategory.txt"):
        for cp in range(lo, hi + 1):
            gc[cp] = index[value]
    for lo, hi, _ in read_ranges("White_Space.txt"):
        for cp in range(lo, hi + 1):
            gc[cp] |= GC_SPACE
    return gc


def two_stage(values):
    blocks = {}
    block_list = []
    stage1 = []
    for start in range(0, MAX_CP, BLOCK):
        block = tuple(values[start:start + BLOCK])
        index = blocks.get(block)
        if index is None:
            index = len(block_list)
            blocks[block] = index
            block_list.append(block)
        stage1.append(index)
    return stage1, block_list


def render_table(out, ctype, name1, name2, stage1, block_list):
    out.append(f"const uint16_t {name1}[{len(stage1)}] = {{")
    for i in range(0, len(stage1), 16):
        out.append("    " + ", ".join(str(x) for x in stage1[i:i + 16]) + ",")
    out.append("};")
    out.append("")
    out.append(f"const {ctype} {name2}[{len(block_list)}][{BLOCK}] = {{")
    for block in block_list:
        out.append("    {")
        for i in range(0, BLOCK, 16):
            out.append("        " + ", ".join(str(x) for x in block[i:i + 16]) + ",")
        out.append("    },")
    out.append("};")
    out.append("")


def render(bits, categories):
    blocks = {}
    block_list = []
    stage1 = []
    for start in range(0, MAX_CP, BLOCK):
        block = tuple(bits[start:start + BLOCK])
        index = blocks.get(block)
        if index is None:
            index = len(block_list)
            blocks[block] = index
            block_list.append(block)
        stage1.append(index)

    out = []
    out.append("// Generated by tools/gen_unicode_tables.py from the Unicode 16.0.0")
    out.append("// character data in tools/unicode-16.0.0. Do not edit by hand.")
    out.append('#include "unicode.h"')
    out.append("")
    out.append("namespace vona::unicode {")
    out.append("")
    out.append(f"static_assert(BLOCK_SHIFT == {BLOCK_SHIFT});")
    out.append("")
    out.append(f"const uint16_t STAGE1[{len(stage1)}] = {{")
    for i in range(0, len(stage1), 16):
        out.append("    " + ", ".join(str(x) for x in stage1[i:i + 16]) + ",")
    out.append("};")
    out.append("")
    out.append(f"const uint16_t STAGE2[{len(block_list)}][{BLOCK}] = {{")
    for block in block_list:
        out.append("    {")
        for i in range(0, BLOCK, 16):
            out.append("        " + ", ".join(str(x) for x in block[i:i + 16]) + ",")
        out.append("    },")
    out.append("};")
    out.append("")
    render_table(out, "uint8_t", "GC_STAGE1", "GC_STAGE2", *two_stage(categories))
    out.append("}  // namespace vona::unicode")
    return "\n".join(out) + "\n"


def main(argv):
    check = "--check" in argv
    args = [a for a in argv if a != "--check"]
    path = args[0] if args else DEFAULT_OUT
    text = render(build(), build_categories())
    if check:
        with open(path, encoding="utf-8") as f:
            if f.read() != text:
                print(f"{path} is out of date; rerun tools/gen_unicode_tables.py", file=sys.stderr)
                return 1
        return 0
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

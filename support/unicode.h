// Per-code-point class bits from the Unicode 16.0.0 character data.
#pragma once

#include <cstdint>

namespace vona::unicode {

// Keep in step with BITS in tools/gen_unicode_tables.py.
enum : uint16_t {
    LETTER = 1u << 0,        // General_Category L*
    NUMBER = 1u << 1,        // General_Category N*
    MARK = 1u << 2,          // General_Category M*
    DIGIT = 1u << 3,         // General_Category Nd
    CONNECTOR = 1u << 4,     // General_Category Pc
    SPACE = 1u << 5,         // White_Space
    ALPHABETIC = 1u << 6,    // Alphabetic
    JOIN_CONTROL = 1u << 7,  // Join_Control
    EMOJI_START = 1u << 8,   // Emoji_Presentation or Extended_Pictographic
    EMOJI_MOD = 1u << 9,     // Emoji_Modifier
    GRAPHEME_EXT = 1u << 10, // Grapheme_Extend
    PRINTABLE = 1u << 11,    // not Cc Cf Cs Co Cn Zl Zp Zs, except U+0020
    WORD = 1u << 12,         // \w: Alphabetic, Mark, Nd, Pc, Join_Control
};

inline constexpr unsigned BLOCK_SHIFT = 7;
extern const uint16_t STAGE1[0x110000 >> BLOCK_SHIFT];
extern const uint16_t STAGE2[][1u << BLOCK_SHIFT];

// Class bits of a code point; anything above U+10FFFF has none.
inline uint16_t classes(uint32_t cp) {
    if (cp >= 0x110000) return 0;
    return STAGE2[STAGE1[cp >> BLOCK_SHIFT]][cp & ((1u << BLOCK_SHIFT) - 1)];
}

// ASCII code points all live in block 0; callers with a byte < 0x80 can use this.
inline uint16_t ascii_classes(unsigned char c) { return STAGE2[0][c]; }

// General categories, in the order of CATEGORIES in tools/gen_unicode_tables.py.
enum GeneralCategory : uint8_t {
    Cn, Lu, Ll, Lt, Lm, Lo, Mn, Mc, Me, Nd, Nl, No,
    Pc, Pd, Ps, Pe, Pi, Pf, Po, Sm, Sc, Sk, So,
    Zs, Zl, Zp, Cc, Cf, Cs, Co,
};
// Set in a category entry for White_Space characters.
inline constexpr uint8_t GC_SPACE = 0x80;

extern const uint16_t GC_STAGE1[0x110000 >> BLOCK_SHIFT];
extern const uint8_t GC_STAGE2[][1u << BLOCK_SHIFT];

// General category of a code point, with GC_SPACE added for White_Space;
// anything above U+10FFFF is Cn.
inline uint8_t category(uint32_t cp) {
    if (cp >= 0x110000) return Cn;
    return GC_STAGE2[GC_STAGE1[cp >> BLOCK_SHIFT]][cp & ((1u << BLOCK_SHIFT) - 1)];
}

// One bit per general category, for sets of them.
inline constexpr uint32_t gc_bit(uint8_t entry) { return 1u << (entry & 0x1F); }
inline constexpr uint32_t GC_L = gc_bit(Lu) | gc_bit(Ll) | gc_bit(Lt) | gc_bit(Lm) | gc_bit(Lo);
inline constexpr uint32_t GC_M = gc_bit(Mn) | gc_bit(Mc) | gc_bit(Me);
inline constexpr uint32_t GC_N = gc_bit(Nd) | gc_bit(Nl) | gc_bit(No);
inline constexpr uint32_t GC_P = gc_bit(Pc) | gc_bit(Pd) | gc_bit(Ps) | gc_bit(Pe) | gc_bit(Pi) | gc_bit(Pf) | gc_bit(Po);
inline constexpr uint32_t GC_S = gc_bit(Sm) | gc_bit(Sc) | gc_bit(Sk) | gc_bit(So);

}  // namespace vona::unicode

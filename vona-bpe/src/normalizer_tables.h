// Per-code-point data of the text normalizers, generated into
// normalizer_tables.cpp by tools/gen_normalizer_tables.py.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vona::bpe::normalizer_tables {

// Keep in step with FLAGS in tools/gen_normalizer_tables.py.
enum : uint8_t {
    NFD_NO = 1u << 0,      // has a canonical decomposition (Hangul syllables too)
    NFKD_NO = 1u << 1,     // has a canonical or compatibility decomposition
    NFC_NO = 1u << 2,      // never appears in NFC text
    NFC_MAYBE = 1u << 3,   // may compose with the character before it
    NFKC_NO = 1u << 4,     // never appears in NFKC text
    NFKC_MAYBE = 1u << 5,  // may compose with the character before it
};

struct Record {
    uint8_t ccc;      // canonical combining class
    uint8_t flags;
    uint16_t canon;   // offset in MAPPINGS of the full canonical decomposition, 0 for none
    uint16_t compat;  // offset of the full compatibility decomposition, 0 for none
    uint16_t lower;   // offset of the full lowercase mapping, 0 when it maps to itself
};

// A primary composite and the pair it composes from (Hangul excluded).
struct Composition {
    uint32_t first;
    uint32_t second;
    uint32_t composite;
};

inline constexpr unsigned BLOCK_SHIFT = 7;
extern const uint16_t STAGE1[0x110000 >> BLOCK_SHIFT];
extern const uint16_t STAGE2[][1u << BLOCK_SHIFT];
extern const Record RECORDS[];
// At an offset: the length n, then n code points.
extern const uint32_t MAPPINGS[];
// Sorted by (first, second).
extern const Composition COMPOSITIONS[];
extern const size_t COMPOSITION_COUNT;

inline const Record& record(uint32_t cp) {
    if (cp >= 0x110000) return RECORDS[0];
    return RECORDS[STAGE2[STAGE1[cp >> BLOCK_SHIFT]][cp & ((1u << BLOCK_SHIFT) - 1)]];
}

}  // namespace vona::bpe::normalizer_tables

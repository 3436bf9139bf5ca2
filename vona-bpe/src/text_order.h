// Comparing texts from their start or from their end, eight bytes at a time:
// the vocabulary and the added tokens are sorted both ways at load.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vona::bpe {

inline uint64_t load8(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Length of the common prefix of a and b.
inline size_t common_prefix(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t x = load8(a.data() + i) ^ load8(b.data() + i);
        if (x) return i + static_cast<size_t>(std::countr_zero(x) >> 3);  // little-endian: first byte lowest
    }
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// Length of the common suffix of a and b.
inline size_t common_suffix(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    const char* ea = a.data() + a.size();
    const char* eb = b.data() + b.size();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t x = load8(ea - i - 8) ^ load8(eb - i - 8);
        if (x) return i + static_cast<size_t>(std::countl_zero(x) >> 3);  // the last byte is the highest
    }
    while (i < n && *(ea - 1 - i) == *(eb - 1 - i)) ++i;
    return i;
}

// Byte order (unsigned) of the reversed texts.
inline bool reversed_less(std::string_view a, std::string_view b) {
    const size_t c = common_suffix(a, b);
    if (c == a.size() || c == b.size()) return a.size() < b.size();
    return static_cast<unsigned char>(a[a.size() - 1 - c]) < static_cast<unsigned char>(b[b.size() - 1 - c]);
}

// What a comparison of a and b may cost, in words, for an interrupt poll
// (comparisons that end early are over-counted, which only asks sooner).
inline size_t compare_cost(std::string_view a, std::string_view b) { return 1 + std::min(a.size(), b.size()) / 8; }

}  // namespace vona::bpe

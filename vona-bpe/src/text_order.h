// Comparing texts from their start or from their end, eight bytes at a time:
// the vocabulary and the added tokens are sorted both ways at load.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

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

// The first eight bytes of a text (zeros past its end) as a number that
// orders like the bytes, and the same for the last eight bytes read
// backwards: most comparisons in a sort are decided by these alone.
inline uint64_t head_key(std::string_view s) {
    unsigned char buf[8] = {};
    std::memcpy(buf, s.data(), std::min<size_t>(8, s.size()));
    uint64_t v;
    std::memcpy(&v, buf, 8);
    return __builtin_bswap64(v);
}

inline uint64_t tail_key(std::string_view s) {
    uint64_t v = 0;
    const size_t n = std::min<size_t>(8, s.size());
    for (size_t i = 0; i < n; ++i) v |= uint64_t{static_cast<unsigned char>(s[s.size() - 1 - i])} << (56 - 8 * i);
    return v;
}

// Sorts the indices of texts in byte order of the texts (reversed: of the
// reversed texts), ties by index; poll is ticked by the comparisons' cost.
template <class Texts, class Poll>
void sort_texts(std::vector<uint32_t>& order, const Texts& texts, bool reversed, Poll& poll);

// What a comparison of a and b may cost, in words, for an interrupt poll
// (comparisons that end early are over-counted, which only asks sooner).
inline size_t compare_cost(std::string_view a, std::string_view b) { return 1 + std::min(a.size(), b.size()) / 8; }

template <class Texts, class Poll>
void sort_texts(std::vector<uint32_t>& order, const Texts& texts, bool reversed, Poll& poll) {
    struct Keyed {
        uint64_t key;
        uint32_t index;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(order.size());
    for (uint32_t i : order) keyed.push_back({reversed ? tail_key(texts[i]) : head_key(texts[i]), i});
    std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
        if (a.key != b.key) return a.key < b.key;
        const std::string_view x(texts[a.index]), y(texts[b.index]);
        poll.tick(compare_cost(x, y));
        if (reversed) {
            if (reversed_less(x, y)) return true;
            if (reversed_less(y, x)) return false;
        } else {
            const int c = x.compare(y);
            if (c != 0) return c < 0;
        }
        return a.index < b.index;
    });
    for (size_t k = 0; k < keyed.size(); ++k) order[k] = keyed[k].index;
}

}  // namespace vona::bpe

// Identifiers (ASCII letters, digits, underscores, not starting with a digit)
// and their word parts: «getJSONValue» -> get, JSON, Value.
#pragma once

#include <emmintrin.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utf8.h"

namespace vona::core {

bool is_identifier(std::string_view s);

// Calls f(part) for each part of one segment (a piece without underscores),
// in order. Parts are views into segment; when the segment holds no ASCII
// letter or digit, f gets the whole segment.
template <class F>
void for_each_camel_part(std::string_view segment, F&& f);

// Calls f(part) for each part of ident, in order: split at every
// underscore, empty segments skipped, each segment cut as above.
template <class F>
void for_each_identifier_part(std::string_view ident, F&& f);

// The same, appended to parts.
void split_camel_segment(std::string_view segment, std::vector<std::string_view>& parts);
void identifier_parts(std::string_view ident, std::vector<std::string_view>& parts);

namespace identifier_detail {

enum : uint8_t { LOWER = 1, UPPER = 2, DIGIT = 4, UNDERSCORE = 8, OTHER = 16 };

constexpr std::array<uint8_t, 256> byte_classes() {
    std::array<uint8_t, 256> k{};
    for (int c = 0; c < 256; ++c)
        k[c] = (c >= 'a' && c <= 'z')   ? LOWER
               : (c >= 'A' && c <= 'Z') ? UPPER
               : (c >= '0' && c <= '9') ? DIGIT
               : c == '_'               ? UNDERSCORE
                                        : OTHER;
    return k;
}
inline constexpr std::array<uint8_t, 256> BYTE_CLASS = byte_classes();

}  // namespace identifier_detail

// Whether tok is an identifier whose word parts are something other than
// tok itself. False for non-identifiers and for one-word identifiers
// ([a-z]+, [A-Z]+, [A-Z][a-z]+), the common case in code, which one pass
// over the bytes settles without splitting. tok must not be empty.
inline bool has_other_parts(std::string_view tok) {
    using namespace identifier_detail;
    const auto* s = reinterpret_cast<const unsigned char*>(tok.data());
    const uint8_t first = BYTE_CLASS[s[0]];
    if (first & (DIGIT | OTHER)) return false;  // not an identifier
    uint8_t rest = 0;
    for (size_t i = 1; i < tok.size(); ++i) rest |= BYTE_CLASS[s[i]];
    if (rest & OTHER) return false;
    if (first == UNDERSCORE) return true;
    if (rest == 0 || rest == LOWER) return false;
    return !(rest == UPPER && first == UPPER);
}

// has_other_parts for a token of at most 16 bytes with 16 readable bytes
// at tok.data() (a token inside a longer text): the classes of all its bytes
// at once, without a loop whose length, like the answer, is hard to predict.
inline bool has_other_parts_padded(std::string_view tok) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tok.data()));
    auto in_range = [&x](char lo, char hi) {
        return static_cast<unsigned>(_mm_movemask_epi8(
            _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(lo - 1))),
                          _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(hi + 1)), x))));
    };
    const unsigned valid = (1u << tok.size()) - 1;
    const unsigned upper = in_range('A', 'Z'), lower = in_range('a', 'z'), digit = in_range('0', '9');
    const unsigned under = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('_'))));
    const unsigned other = valid & ~(upper | lower | digit | under);  // bytes from 0x80 on are in no range
    const unsigned rest = valid & ~1u;
    const bool only_lower = ((upper | digit | under) & rest) == 0;  // or no rest at all
    const bool only_upper = ((lower | digit | under) & rest) == 0;
    // Not an identifier: a leading digit or any other byte. A leading '_'
    // always splits; otherwise [a-z]+, [A-Z][a-z]* and [A-Z]+ are one word.
    return !((digit & 1) | other) && ((under & 1) || !(only_lower || (only_upper && (upper & 1))));
}

// The parts as owned strings.
std::vector<std::string> split_identifier(std::string_view ident);

template <class F>
void for_each_camel_part(std::string_view segment, F&& f) {
    using namespace identifier_detail;
    const auto* s = reinterpret_cast<const unsigned char*>(segment.data());
    const size_t n = segment.size();
    bool any = false;
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        const uint8_t k = BYTE_CLASS[c];
        size_t j = i + 1;
        if (c >= 0x80) {
            // Skip the whole character; a truncated one ends the segment.
            const size_t len = utf8::seq_len(c);
            i = len > n - i ? n : i + len;
            continue;
        }
        if (k == LOWER || k == DIGIT) {
            while (j < n && BYTE_CLASS[s[j]] == k) ++j;
        } else if (k == UPPER) {
            while (j < n && BYTE_CLASS[s[j]] == UPPER) ++j;
            if (j < n && BYTE_CLASS[s[j]] == LOWER) {
                if (j - i >= 2) {
                    --j;  // an acronym: its last capital starts the next word
                } else {
                    while (j < n && BYTE_CLASS[s[j]] == LOWER) ++j;  // a capitalised word
                }
            }
        } else {
            ++i;  // hyphen, dollar sign, dot ...: belongs to no part
            continue;
        }
        f(segment.substr(i, j - i));
        any = true;
        i = j;
    }
    // No letter or digit: the segment stands for itself (an empty one gives
    // nothing, parts are never empty).
    if (!any && n > 0) f(segment);
}

template <class F>
void for_each_identifier_part(std::string_view ident, F&& f) {
    const size_t n = ident.size();
    size_t i = 0;
    while (i < n) {
        if (ident[i] == '_') {
            ++i;
            continue;
        }
        size_t u = i + 1;
        while (u < n && ident[u] != '_') ++u;
        for_each_camel_part(ident.substr(i, u - i), f);
        i = u;
    }
}

}  // namespace vona::core

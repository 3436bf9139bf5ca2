// Identifiers (ASCII letters, digits, underscores, not starting with a digit)
// and their word parts: «getJSONValue» -> get, JSON, Value.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vona::core {

bool is_identifier(std::string_view s);

// Appends the parts of one segment (a piece without underscores) to parts.
// Parts are views into segment; when the segment holds no ASCII letter or
// digit, the whole segment is appended.
void split_camel_segment(std::string_view segment, std::vector<std::string_view>& parts);

// The parts of ident: split at every underscore, empty segments skipped,
// each segment cut by split_camel_segment. Appends views into ident.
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

// The parts as owned strings.
std::vector<std::string> split_identifier(std::string_view ident);

}  // namespace vona::core

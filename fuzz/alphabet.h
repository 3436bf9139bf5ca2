// Fuzzer bytes to valid UTF-8 text, either through a small alphabet that
// holds characters of every class the scanners tell apart, or by repairing
// the raw bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "utf8.h"

namespace fuzz {

inline constexpr uint32_t ALPHABET[] = {
    // ASCII letters (with the contraction letters), digits, underscore, hyphen
    'a', 'Z', 's', 't', 'r', 'e', 'v', 'm', 'l', 'd', 'x', 'S', '0', '7', '_', '-',
    // ASCII punctuation of the operators and contractions
    '\'', '!', '=', '<', '>', '+', '*', '/', '%', '&', '|', ':', '.', '#', '(', '"',
    // white space of several kinds
    ' ', ' ', '\t', '\n', '\r', 0x0B, 0x0C, 0x85, 0xA0, 0x1680, 0x2003, 0x2028, 0x2029, 0x202F, 0x3000, 0x180E,
    // letters of several scripts and kinds: Latin-1, Cyrillic, Greek, CJK, Arabic, Lt, Lm
    0xE9, 0x0436, 0x03B1, 0x65E5, 0x0627, 0x01C5, 0x02B0, 0x00AA,
    // numbers: Arabic-Indic digit, superscript two, Roman numeral, fullwidth digit, vulgar fraction
    0x0663, 0xB2, 0x2167, 0xFF11, 0xBD, 0x1D7CE,
    // marks: combining acute, spacing mark, enclosing keycap, VS16, VS1
    0x0301, 0x0903, 0x20E3, 0xFE0F, 0xFE00,
    // connectors and joiners
    0x203F, 0xFE4D, 0x200D, 0x200C,
    // emoji: face, thumbs up, skin tone, fire, heart, copyright, info, regional indicators, family member
    0x1F600, 0x1F44D, 0x1F3FB, 0x1F525, 0x2764, 0xA9, 0xAE, 0x2139, 0x1F1FA, 0x1F1F8, 0x1F468, 0x231A,
    // alphabetic symbols that are no letters, circled M, soft hyphen, controls, PUA, unassigned, noncharacter
    0x24B6, 0x24C2, 0xAD, 0x00, 0x7F, 0x01, 0xE000, 0xF0000, 0x10FFFD, 0x0378, 0xFFFF, 0x1F,
};
inline constexpr size_t ALPHABET_SIZE = sizeof(ALPHABET) / sizeof(ALPHABET[0]);

inline std::string from_alphabet(const uint8_t* data, size_t size) {
    std::string s;
    for (size_t i = 0; i < size; ++i) put_utf8(s, ALPHABET[data[i] % ALPHABET_SIZE]);
    return s;
}

// The repaired form must itself be strict UTF-8: that checks the repair too.
inline std::string repaired(const uint8_t* data, size_t size) {
    std::string s = vona::utf8::repair(std::string_view(reinterpret_cast<const char*>(data), size));
    FUZZ_CHECK(strict_utf8(s), s);
    return s;
}

// Code points of valid UTF-8, with the byte offset of each (and one past the end).
inline void code_points(std::string_view s, std::vector<uint32_t>& cps, std::vector<size_t>& offs) {
    cps.clear();
    offs.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (size_t i = 0; i < s.size();) {
        unsigned c = p[i];
        size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
        cps.push_back(cp);
        offs.push_back(i);
        i += len;
    }
    offs.push_back(s.size());
}

}  // namespace fuzz

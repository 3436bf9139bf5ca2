// The token scanner. The pattern it implements, tried in this order at each
// position (leftmost-first, greedy as a backtracking engine would be):
//
//   emoji run   (starter (ZWJ starter)* [VS16 keycap skin-tone]*)+
//   word        [L N _] ([L N _ -]* [L N _])?
//   operator    != == <= >= << >> += -= *= /= %= && || -> => :: := ... ..
//   symbol      any one character that is neither white space nor \w
//
// Everything else (white space, and \w characters that cannot start a word
// or an emoji run: marks, joiners, connector punctuation other than '_',
// alphabetic symbols such as U+24B6) lies between tokens.
//
// Nothing after the emoji group or the word's optional tail can fail, so the
// greedy reading is always the one a backtracking engine settles on; the
// scanner never has to back up except for the word's trailing hyphens.
#include "tokens.h"

#include <emmintrin.h>

#include <array>
#include <cstdint>

#include "unicode.h"
#include "utf8.h"

namespace vona::core {
namespace {

using unicode::classes;

enum AsciiKind : uint8_t { A_SKIP, A_WORD, A_SYMBOL };

// ASCII holds no emoji starter and no \w character outside [A-Za-z0-9_], so
// one byte decides what an ASCII character starts.
constexpr std::array<uint8_t, 128> ascii_kinds() {
    std::array<uint8_t, 128> k{};
    for (int c = 0; c < 128; ++c) {
        bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        // White_Space in ASCII: TAB..CR and SPACE (not the separators 0x1C..0x1F).
        bool space = (c >= 0x09 && c <= 0x0D) || c == 0x20;
        k[c] = word ? A_WORD : space ? A_SKIP : A_SYMBOL;
    }
    return k;
}
constexpr std::array<uint8_t, 128> ASCII_KIND = ascii_kinds();

// The same classes over all 256 byte values (bytes from 0x80 on are in
// neither), for the tight loops over runs of white space and of word bytes.
constexpr std::array<bool, 256> ascii_class_bytes(uint8_t kind) {
    std::array<bool, 256> t{};
    for (int c = 0; c < 128; ++c) t[c] = ascii_kinds()[c] == kind;
    return t;
}
constexpr std::array<bool, 256> SKIP_BYTE = ascii_class_bytes(A_SKIP);
constexpr std::array<bool, 256> WORD_BYTE = ascii_class_bytes(A_WORD);

constexpr uint16_t WORD_START = unicode::LETTER | unicode::NUMBER;

// Bit i set when byte i of x is an ASCII word byte [A-Za-z0-9_] (bytes from
// 0x80 on are negative as signed and fail every range).
inline unsigned word_bits(__m128i x) {
    const __m128i lower = _mm_or_si128(x, _mm_set1_epi8(0x20));
    const __m128i alpha = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                        _mm_cmpgt_epi8(_mm_set1_epi8('z' + 1), lower));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)),
                                        _mm_cmpgt_epi8(_mm_set1_epi8('9' + 1), x));
    const __m128i under = _mm_cmpeq_epi8(x, _mm_set1_epi8('_'));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(alpha, digit), under)));
}

// Bit i set when byte i of x is ASCII white space (TAB..CR, SPACE).
inline unsigned space_bits(__m128i x) {
    const __m128i ctrl = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(0x08)), _mm_cmpgt_epi8(_mm_set1_epi8(0x0E), x));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(ctrl, _mm_cmpeq_epi8(x, _mm_set1_epi8(' ')))));
}

inline __m128i load16(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline unsigned word_mask16(const unsigned char* p) { return word_bits(load16(p)); }
inline unsigned space_mask16(const unsigned char* p) { return space_bits(load16(p)); }

// End of the run of bytes of a class that starts at p (whose first byte is
// in it), 16 bytes at a time while they fit, then byte by byte.
template <unsigned (*Mask)(const unsigned char*)>
inline size_t run_end(const unsigned char* s, size_t n, size_t p, const std::array<bool, 256>& in_class) {
    while (p + 16 <= n) {
        unsigned m = ~Mask(s + p) & 0xFFFFu;
        if (m) return p + static_cast<size_t>(__builtin_ctz(m));
        p += 16;
    }
    while (p < n && in_class[s[p]]) ++p;
    return p;
}

// Code point at p (a non-ASCII lead byte) with its length; false for a byte
// that cannot start a sequence or one that would run past the end. Only
// broken UTF-8 does that, and it is then read byte by byte.
inline bool decode_at(const unsigned char* s, size_t n, size_t p, uint32_t& cp, size_t& len) {
    len = utf8::seq_len(s[p]);
    if (s[p] < 0xC0 || len > n - p) {  // stray continuation byte or truncated sequence
        len = 1;
        cp = s[p];
        return false;
    }
    cp = utf8::decode(s + p, len);
    return true;
}

inline bool is_starter_at(const unsigned char* s, size_t n, size_t p, size_t& len) {
    if (p >= n || s[p] < 0x80) return false;
    uint32_t cp;
    if (!decode_at(s, n, p, cp, len)) return false;
    return (classes(cp) & unicode::EMOJI_START) != 0;
}

// End of the emoji run whose first starter ends at p.
size_t scan_emoji(const unsigned char* s, size_t n, size_t p) {
    for (;;) {
        // (ZWJ starter)*: U+200D is E2 80 8D.
        while (p + 3 <= n && s[p] == 0xE2 && s[p + 1] == 0x80 && s[p + 2] == 0x8D) {
            size_t len;
            if (!is_starter_at(s, n, p + 3, len)) break;
            p += 3 + len;
        }
        // [VS16 keycap Emoji_Modifier]*
        while (p < n && s[p] >= 0x80) {
            uint32_t cp;
            size_t len;
            if (!decode_at(s, n, p, cp, len)) break;
            if (cp != 0xFE0F && cp != 0x20E3 && !(classes(cp) & unicode::EMOJI_MOD)) break;
            p += len;
        }
        // Another unit glued on, or the run ends.
        size_t len;
        if (!is_starter_at(s, n, p, len)) return p;
        p += len;
    }
}

// End of the word whose first character ends at p: the last letter, number
// or underscore of the following run of those and hyphens.
size_t scan_word(const unsigned char* s, size_t n, size_t p) {
    size_t end = p;
    while (p < n) {
        if (WORD_BYTE[s[p]]) {  // most words are a run of ASCII word bytes
            end = p = run_end<word_mask16>(s, n, p, WORD_BYTE);
            continue;
        }
        unsigned char b = s[p];
        if (b < 0x80) {
            if (b != '-') break;
            ++p;
        } else {
            uint32_t cp;
            size_t len;
            if (!decode_at(s, n, p, cp, len) || !(classes(cp) & WORD_START)) break;
            p += len;
            end = p;
        }
    }
    return end;
}

// Length of the operator or symbol token at p (an ASCII symbol character).
inline size_t ascii_symbol_len(const unsigned char* s, size_t n, size_t p) {
    if (p + 1 >= n) return 1;
    unsigned char a = s[p], b = s[p + 1];
    switch (a) {
        case '!':
        case '+':
        case '*':
        case '/':
        case '%':
            return b == '=' ? 2 : 1;
        case '=':
            return (b == '=' || b == '>') ? 2 : 1;
        case '<':
            return (b == '=' || b == '<') ? 2 : 1;
        case '>':
            return (b == '=' || b == '>') ? 2 : 1;
        case '-':
            return (b == '=' || b == '>') ? 2 : 1;
        case '&':
            return b == '&' ? 2 : 1;
        case '|':
            return b == '|' ? 2 : 1;
        case ':':
            return (b == ':' || b == '=') ? 2 : 1;
        case '.':
            if (b != '.') return 1;
            return (p + 2 < n && s[p + 2] == '.') ? 3 : 2;
        default:
            return 1;
    }
}

}  // namespace

// Most text is ASCII: the classes of 64 bytes at a time are turned into bit
// masks, and white space runs, word runs and symbols are read off them with
// a count of trailing zeros. Anything else (a non-ASCII byte, a word that
// runs past the block or goes on with a hyphen or a non-ASCII character,
// the last 63 bytes) is left to the byte-by-byte scanner.
void TokenIterator::load_block(size_t p) {
    const auto* s = reinterpret_cast<const unsigned char*>(text_.data()) + p;
    uint64_t word = 0, space = 0, high = 0;
    for (unsigned k = 0; k < 4; ++k) {
        const __m128i x = load16(s + 16 * k);
        word |= uint64_t{word_bits(x)} << (16 * k);
        space |= uint64_t{space_bits(x)} << (16 * k);
        high |= uint64_t(static_cast<unsigned>(_mm_movemask_epi8(x))) << (16 * k);
    }
    block_ = p;
    word_ = word;
    // An ASCII symbol match is made of ASCII symbols only, so skipping to
    // the next word byte or non-ASCII byte cannot land inside another match;
    // a jump past the block's end may land inside an operator that crosses
    // it, whose remaining bytes are then skipped as symbols too.
    start_ = skip_symbols_ ? (word | high) : ~space;
    ascii_ = ~high;
}

bool TokenIterator::next(size_t& start, size_t& end) {
    const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
    const size_t n = text_.size();
    size_t p = pos_;
    for (;;) {
        if (p - block_ >= 64) {
            if (p >= n || n - p < 64) break;
            load_block(p);
        }
        const uint64_t starts = start_ >> (p - block_);
        if (!starts) {  // nothing to the end of the block
            p = block_ + 64;
            continue;
        }
        p += static_cast<size_t>(__builtin_ctzll(starts));
        const size_t at = p - block_;
        if (!((ascii_ >> at) & 1)) break;
        start = p;
        if ((word_ >> at) & 1) {
            const uint64_t not_word = ~word_ >> at;
            if (!not_word) {
                end = scan_word(s, n, p + 1);
            } else {
                const size_t e = p + static_cast<size_t>(__builtin_ctzll(not_word));
                // A hyphen or a non-ASCII letter may carry the word on.
                end = e < n && (s[e] == '-' || s[e] >= 0x80) ? scan_word(s, n, e) : e;
            }
        } else {
            end = p + ascii_symbol_len(s, n, p);
        }
        pos_ = end;
        return true;
    }
    pos_ = p;
    return next_scalar(start, end);
}

bool TokenIterator::next_scalar(size_t& start, size_t& end) {
    const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
    const size_t n = text_.size();
    size_t p = pos_;
    while (p < n) {
        if (SKIP_BYTE[s[p]]) {  // runs of ASCII white space (indentation)
            p = run_end<space_mask16>(s, n, p, SKIP_BYTE);
            if (p == n) {
                pos_ = n;
                return false;
            }
        }
        unsigned char b = s[p];
        if (b < 0x80) {  // a word or a symbol: white space was skipped above
            const bool word = ASCII_KIND[b] == A_WORD;
            if (!word && skip_symbols_) {
                // Byte by byte: the block scan may have jumped into the
                // middle of an operator, and all of its bytes are symbols.
                ++p;
                continue;
            }
            start = p;
            end = word ? scan_word(s, n, p + 1) : p + ascii_symbol_len(s, n, p);
            pos_ = end;
            return true;
        }
        uint32_t cp;
        size_t len;
        if (!decode_at(s, n, p, cp, len)) {
            // Broken UTF-8: the byte is a symbol of its own.
            start = p;
            end = pos_ = p + 1;
            return true;
        }
        uint16_t c = classes(cp);
        if (c & unicode::EMOJI_START) {
            end = scan_emoji(s, n, p + len);
        } else if (c & WORD_START) {
            end = scan_word(s, n, p + len);
        } else if (c & (unicode::SPACE | unicode::WORD)) {
            p += len;
            continue;
        } else {
            end = p + len;
        }
        start = p;
        pos_ = end;
        return true;
    }
    pos_ = n;
    return false;
}

std::vector<std::string> token_strings(std::string_view text) {
    std::vector<std::string> out;
    TokenIterator it(text);
    size_t start, end;
    while (it.next(start, end)) out.emplace_back(text.substr(start, end - start));
    return out;
}

}  // namespace vona::core

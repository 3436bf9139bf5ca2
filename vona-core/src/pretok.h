// The word <-> private-use character mapping, and the substitution of mapped
// words before BPE and its reverse after decoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "hash_map.h"
#include "token_table.h"

namespace vona::core {

// Two independent maps: word_to_pua serves substitution, pua_to_word the
// reverse. Immutable once built; read by any number of threads.
struct PuaMapping {
    TokenTable<uint32_t> word_to_pua;
    HashMap<uint32_t, std::string> pua_to_word;

    // From (word, code point) entries of a mapping file. Fails with
    // "invalid codepoint U+XXXX for word \"...\"" for a non-scalar value.
    static Result<PuaMapping, std::string> from_codepoints(const std::vector<std::pair<std::string, uint32_t>>& entries);
    // From already checked (word, character) and (character, word) pairs.
    static PuaMapping from_pairs(std::vector<std::pair<std::string, uint32_t>> word_to_char,
                                 std::vector<std::pair<uint32_t, std::string>> char_to_word);

    const uint32_t* pua_for_word(std::string_view word) const {
        if (word_to_pua.empty()) return nullptr;
        if (!word.empty()) {
            // Every token of a text is looked up, and nearly all miss: a
            // word of this length must begin and end with these bytes.
            const uint64_t both = word_first[static_cast<unsigned char>(word.front())] &
                                  word_last[static_cast<unsigned char>(word.back())];
            if (!(both & length_bit(word.size()))) return nullptr;
        }
        return word_to_pua.find(word);
    }
    const std::string* word_for_pua(uint32_t cp) const { return pua_to_word.find(cp); }
    bool has_words() const { return !word_to_pua.empty(); }
    bool has_puas() const { return !pua_to_word.empty(); }

    // The private-use area of the Basic Multilingual Plane, where nearly all
    // mapped characters lie, is looked up without hashing: bmp_slot[cp -
    // U+E000] is 0 when cp is unmapped, else its word's offset in bmp_bytes
    // << 32 | (its length + 1). bmp_bytes ends in 16 spare bytes, so that any
    // word can be read with whole 16-byte loads.
    static constexpr uint32_t BMP_FIRST = 0xE000, BMP_COUNT = 0x1900;
    std::vector<uint64_t> bmp_slot;
    std::string bmp_bytes;
    // Bit min(length, 63) of word_first[b] (word_last[b]) is set when some
    // mapped word of that length begins (ends) with byte b.
    static uint64_t length_bit(size_t length) { return uint64_t{1} << (length < 63 ? length : 63); }
    uint64_t word_first[256] = {};
    uint64_t word_last[256] = {};
    // Some mapped word begins with an ASCII byte other than a letter, digit
    // or '_': only then can a symbol match of the text be mapped.
    bool symbol_words = false;

    // Builds the tables above from the two maps.
    void index();
};

// U+E000..U+F8FF, U+F0000..U+FFFFD, U+100000..U+10FFFD.
inline bool is_pua(uint32_t cp) {
    return (cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xF0000 && cp <= 0xFFFFD) || (cp >= 0x100000 && cp <= 0x10FFFD);
}

// Mapped tokens and identifier parts replaced by their characters.
std::string pretokenize(std::string_view text, const PuaMapping& mapping);
// The same into out (replaced; its memory is reused).
void pretokenize_into(std::string_view text, const PuaMapping& mapping, std::string& out);
void reverse_pua_into(std::string_view text, const PuaMapping& mapping, std::string& out);
// The pieces whose concatenation is pretokenize(text, mapping).
std::vector<std::string> split_text(std::string_view text, const PuaMapping& mapping);
// Mapped private-use characters replaced by their words.
std::string reverse_pua(std::string_view text, const PuaMapping& mapping);

}  // namespace vona::core

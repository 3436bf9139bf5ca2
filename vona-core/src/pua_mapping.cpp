/*
 * Builds a PuaMapping from (word, code point) entries or from ready pairs, then index() derives
 * the lookup aids that pretokenization and its reverse rely on. These are the per-byte length
 * filters, the flag for words starting with an ASCII symbol, and a flat table over the BMP
 * private-use area.
 */
#include <algorithm>
#include <cstdio>

#include "identifier.h"
#include "pretok.h"
#include "quote.h"

namespace vona::core {

Result<PuaMapping, std::string> PuaMapping::from_codepoints(
    const std::vector<std::pair<std::string, uint32_t>>& entries) {
    PuaMapping m;
    m.word_to_pua.reserve(entries.size());
    m.pua_to_word.reserve(entries.size());
    for (const auto& [word, cp] : entries) {
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%X", cp);
            std::string msg = "invalid codepoint U+";
            msg += hex;
            msg += " for word ";
            append_quoted(msg, word);
            return msg;
        }
        // A repeated word or code point keeps the last entry's value in its map.
        m.word_to_pua[word] = cp;
        m.pua_to_word.insert_or_assign(cp, word);
    }
    m.index();
    return m;
}

PuaMapping PuaMapping::from_pairs(std::vector<std::pair<std::string, uint32_t>> word_to_char,
                                  std::vector<std::pair<uint32_t, std::string>> char_to_word) {
    PuaMapping m;
    m.word_to_pua.reserve(word_to_char.size());
    m.pua_to_word.reserve(char_to_word.size());
    for (auto& [word, cp] : word_to_char) m.word_to_pua[word] = cp;
    for (auto& [cp, word] : char_to_word) m.pua_to_word.insert_or_assign(cp, std::move(word));
    m.index();
    return m;
}

void PuaMapping::index() {
    // Everything is rebuilt from scratch, so index() can be rerun after the maps change.
    std::fill(std::begin(word_first), std::end(word_first), 0);
    std::fill(std::begin(word_last), std::end(word_last), 0);
    symbol_words = false;
    word_to_pua.for_each([this](std::string_view word, uint32_t) {
        if (word.empty()) return;
        const unsigned char first = static_cast<unsigned char>(word.front());
        if (first < 0x80 && identifier_detail::BYTE_CLASS[first] == identifier_detail::OTHER) symbol_words = true;
        word_first[first] |= length_bit(word.size());
        word_last[static_cast<unsigned char>(word.back())] |= length_bit(word.size());
    });

    bmp_slot.clear();
    bmp_bytes.clear();
    pua_to_word.for_each([this](uint32_t cp, const std::string& word) {
        // Unsigned wraparound sends code points below U+E000 past BMP_COUNT, so one comparison
        // rejects both sides.
        if (cp - BMP_FIRST >= BMP_COUNT) return;
        if (bmp_slot.empty()) bmp_slot.assign(BMP_COUNT, 0);
        // Storing length + 1 keeps an empty word's slot non-zero. For example, "ab" at offset 5
        // gives 5 << 32 | 3.
        bmp_slot[cp - BMP_FIRST] = static_cast<uint64_t>(bmp_bytes.size()) << 32 | (word.size() + 1);
        bmp_bytes += word;
    });
    bmp_bytes.append(16, '\0');
}

}  // namespace vona::core

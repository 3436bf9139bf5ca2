// TOKEN_PATTERN: the text-analysis definition of a token string, as a
// hand-written linear-time scanner with leftmost-first semantics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vona::core {

// Walks the matches of the token pattern in a UTF-8 text as half-open byte
// ranges, in increasing order, without allocating.
class TokenIterator {
public:
    // With skip_ascii_symbols, matches that begin with an ASCII character
    // other than a letter, digit or '_' (symbols and operators, made of such
    // characters only) are left out; every other match is found at the same
    // place.
    explicit TokenIterator(std::string_view text, bool skip_ascii_symbols = false)
        : text_(text), skip_symbols_(skip_ascii_symbols) {}
    // The next match, or false when there is none left.
    bool next(size_t& start, size_t& end);

private:
    bool next_scalar(size_t& start, size_t& end);
    void load_block(size_t p);

    std::string_view text_;
    bool skip_symbols_;
    size_t pos_ = 0;
    // Bit i of these describes byte block_ + i: ASCII word byte, a byte
    // where the next match may begin (not ASCII white space; with
    // skip_symbols_ only word bytes and non-ASCII ones), ASCII at all.
    // block_ starts out so that no position is in it.
    size_t block_ = static_cast<size_t>(-64);
    uint64_t word_ = 0, start_ = 0, ascii_ = 0;
};

// The matched substrings, in order (owned copies).
std::vector<std::string> token_strings(std::string_view text);

}  // namespace vona::core

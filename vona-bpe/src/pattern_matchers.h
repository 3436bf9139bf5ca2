// The matchers behind a Split pre-tokenizer: the scanners of the known
// vocabulary patterns, a literal string, and PCRE2 for other patterns.
// Every matcher answers one question with Oniguruma's leftmost-first
// semantics: the first match that starts at or after a position.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"

namespace vona::bpe::pretok {

class Matcher {
public:
    enum Found { NONE, FOUND, FAILED };
    virtual ~Matcher() = default;
    // The leftmost-first match [start, end) of the pattern in text that
    // starts at or after from (from <= text.size()); the pattern sees the
    // whole of text (look-behind, anchors). FAILED only for a match limit
    // or invalid UTF-8 on the PCRE2 path, with a message in error.
    virtual Found find(std::string_view text, size_t from, size_t& start, size_t& end, std::string& error) const = 0;
    virtual bool can_fail() const { return false; }
    // True when p (0 < p < text.size()) is a place where the matches of text
    // (valid UTF-8) are those of text[..p) followed by those of text[p..)
    // shifted by p: no match crosses p, and none before it reads text[p..)
    // in a way that changes it. False where that is not known.
    virtual bool restarts_at(std::string_view, size_t) const { return false; }
    // False when restarts_at is false everywhere.
    virtual bool has_restarts() const { return false; }
};

// The scanner of one of the known vocabulary patterns, by the exact text
// of the pattern; nullptr for any other text.
std::unique_ptr<Matcher> known_pattern(std::string_view pattern);

// A literal string (a Split's {"String": ...} pattern).
std::unique_ptr<Matcher> literal_pattern(std::string_view s);

// Any other pattern, on PCRE2, after checking that it uses only constructs
// that mean the same there and in Oniguruma. On refusal a message without
// the component prefix, e.g. "pattern uses a construct that is not supported: \h".
Result<std::unique_ptr<Matcher>, std::string> pcre_pattern(std::string_view pattern);

// The PCRE2 pattern text that pattern is run as (true), or the refusal in
// error (false).
bool translate_pattern(std::string_view pattern, std::string& out, std::string& error);

}  // namespace vona::bpe::pretok

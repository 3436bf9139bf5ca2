// The pre-tokenizer stage of a tokenizer.json: a plan of steps (ByteLevel,
// Split, Digits, Punctuation, Whitespace, WhitespaceSplit), built once at
// load from the "pre_tokenizer" value and run on every stretch of text
// between added tokens. The meaning of each step is that of Hugging Face
// `tokenizers`, whose regexes are Oniguruma's: the patterns of the
// vocabularies in use run on hand-written scanners, any other accepted
// pattern on PCRE2 restricted to constructs whose matches are the same in
// both engines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json_value.h"

namespace vona::bpe {

// Pieces of one stretch of text: piece i is text[ends[i-1], ends[i]) (from
// 0 for the first). Pieces are never empty. They are raw text bytes (not
// byte-level mapped) and may hold bytes that were not in the input
// (ByteLevel's add_prefix_space prepends a blank).
struct PieceList {
    std::string text;
    std::vector<uint32_t> ends;

    void clear() {
        text.clear();
        ends.clear();
    }
    size_t size() const { return ends.size(); }
    std::string_view operator[](size_t i) const {
        size_t start = i == 0 ? 0 : ends[i - 1];
        return std::string_view(text).substr(start, ends[i] - start);
    }
    // Appends a non-empty piece.
    void push(std::string_view piece) {
        text.append(piece);
        ends.push_back(static_cast<uint32_t>(text.size()));
    }
};

class PreTokenizer {
public:
    // v: the "pre_tokenizer" value of a tokenizer.json (not null). On
    // refusal a one-line message naming the component, e.g.
    //   pre_tokenizer "Metaspace" is not supported
    //   pre_tokenizer Split: pattern uses a construct that is not supported: \h
    static Result<PreTokenizer, std::string> build(const json::Value& v);

    // Cuts text (a stretch without added tokens, already normalized, valid
    // UTF-8) into pieces appended to out. Fails only when a pattern that
    // runs on PCRE2 hits its match limits or time budget on this text, or
    // PCRE2 finds the text is not UTF-8 (never for the scanners), or out
    // would pass 4 GiB: then returns false with a one-line message in
    // error, and out holds an unspecified part of the pieces.
    [[nodiscard]] bool split(std::string_view text, PieceList& out, std::string& error) const;

    // True when the plan contains a ByteLevel step (pieces then go through
    // the byte-level alphabet).
    bool has_byte_level() const;
    // True when the plan gives exactly GPT-2's pieces (ByteLevel with
    // use_regex and without add_prefix_space, alone), so the caller can
    // keep its own path for that.
    bool is_gpt2() const;
    // True when some step runs on PCRE2, i.e. split() can fail.
    bool can_fail() const;

    // Where a long text can be cut so that its pieces are those of the
    // parts: the first step cuts the text and later ones only its pieces, so
    // its matcher's restart places are the plan's. GPT2 when the first step
    // is GPT-2's scanner (the caller knows its places), SCANNER when it is a
    // Split whose matcher knows them (restarts_at), NONE otherwise: a
    // pattern on PCRE2 anywhere (its time budget is per split), a blank
    // added before the text, pieces joined by Contiguous.
    enum class Restarts { NONE, GPT2, SCANNER };
    Restarts restarts() const;
    // With SCANNER: true when the pieces of text (valid UTF-8) are those of
    // text[..p) followed by those of text[p..).
    bool restarts_at(std::string_view text, size_t p) const;

    struct Plan;

private:
    explicit PreTokenizer(std::shared_ptr<const Plan> plan) : plan_(std::move(plan)) {}
    std::shared_ptr<const Plan> plan_;  // immutable; shared by copies
};

}  // namespace vona::bpe

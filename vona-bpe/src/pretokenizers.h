// Pre-tokenizers: a tokenizer file's "pre_tokenizer" section, built once at
// load into the steps that cut a stretch of text into pieces.
//
// This build knows GPT-2's step alone (ByteLevel with its own pattern and no
// prefix blank); every other configuration is refused at load.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json_value.h"

namespace vona::bpe {

// Pieces of a stretch of text: their raw bytes back to back, ends[i] the end
// of piece i. A piece is never empty; it may hold a blank the
// pre-tokenizer put in front of it.
struct PieceList {
    std::string text;
    std::vector<uint32_t> ends;
    void clear() {
        text.clear();
        ends.clear();
    }
    size_t size() const { return ends.size(); }
    std::string_view operator[](size_t i) const {
        const uint32_t begin = i == 0 ? 0 : ends[i - 1];
        return std::string_view(text).substr(begin, ends[i] - begin);
    }
};

class PreTokenizer {
public:
    // v: the "pre_tokenizer" value (not null). The error names the step
    // that is not supported.
    static Result<PreTokenizer, std::string> build(const json::Value& v);

    // The pieces of a stretch of text that holds no added token.
    void split(std::string_view text, PieceList& out) const;
    // A ByteLevel step is present (always the last one).
    bool has_byte_level() const { return true; }
    // Exactly GPT-2's pieces.
    bool is_gpt2() const { return true; }
};

}  // namespace vona::bpe

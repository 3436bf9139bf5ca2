// Token ids back to text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vocab.h"

namespace vona::bpe {

// Ids at or beyond vocab_size are skipped; added tokens give their content
// verbatim, other tokens their bytes; invalid UTF-8 becomes U+FFFD (one per
// maximal invalid subpart); mapped private-use characters become words.
std::string decode(const BpeTokenizer& t, const std::vector<uint32_t>& ids);

// The first step of decode alone: the bytes of the ids' tokens, not yet
// checked as UTF-8. For a tokenizer without private-use words the rest of
// decode is the UTF-8 repair, which a caller may leave to a decoder that
// replaces the same way (Python's "replace" error handler does).
// The buffer is reused by the next call when it is large enough.
struct TokenBytes {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    size_t capacity = 0;
    std::string_view view() const { return {data.get(), size}; }
};
void decode_bytes(const BpeTokenizer& t, const std::vector<uint32_t>& ids, TokenBytes& out);

}  // namespace vona::bpe

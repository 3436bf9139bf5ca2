// Text to token ids: PUA substitution, the split at added tokens,
// pre-tokenization, byte-level mapping and merging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vocab.h"

namespace vona::bpe {

std::vector<uint32_t> encode(const BpeTokenizer& t, std::string_view text);
// The same ids appended to ids (whose memory a caller may reuse).
void encode_into(const BpeTokenizer& t, std::string_view text, std::vector<uint32_t>& ids);

// The places where a long text may be cut into parts encoded apart (byte
// offsets into the text the pre-tokenizer sees: after the PUA substitution
// and, when there is a normalizer, into its stretches' normalized forms
// one after the other); empty when the stages allow no cut. For tests.
std::vector<size_t> restart_places(const BpeTokenizer& t, std::string_view text);

// Appends the ids of a stretch of text that holds no added token. The
// pre-tokenization look-ahead sees the end of the chunk.
void encode_chunk(const BpeTokenizer& t, std::string_view chunk, std::vector<uint32_t>& ids);

}  // namespace vona::bpe

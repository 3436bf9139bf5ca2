// Token frequency counting of one text: token counts and identifier-part boosts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "token_table.h"

namespace vona::core {

struct TokenCounts {
    TokenTable<uint64_t> counts;  // token -> occurrences
    TokenTable<double> boosts;    // identifier part -> summed weight
};

// Adds the tokens of text to counts, leaving out those longer than
// max_token_len characters.
void count_tokens_into(std::string_view text, TokenTable<uint64_t>& counts, uint64_t max_token_len);

// The identifier-part boosts of counted tokens: every counted occurrence of an
// identifier adds boost_weight to each of its word parts other than itself.
// Each part's sum is the one that adding the weight once per occurrence, from
// 0.0, gives, bit for bit; it is computed from the counts, so the texts need
// not be split occurrence by occurrence. Empty unless boost_weight > 0.
TokenTable<double> identifier_boosts(const TokenTable<uint64_t>& counts, double boost_weight);

// 0.0 + w + w + ... (n additions, each rounded), without n additions where
// none of them rounds.
double repeated_sum(double w, uint64_t n);

// Counts and boosts of one text.
TokenCounts count_text(std::string_view text, uint64_t max_token_len, double boost_weight);

}  // namespace vona::core

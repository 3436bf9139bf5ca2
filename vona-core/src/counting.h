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

// Adds the statistics of text to counts.
void count_tokens_into(std::string_view text, TokenCounts& counts, uint64_t max_token_len, double boost_weight);

}  // namespace vona::core

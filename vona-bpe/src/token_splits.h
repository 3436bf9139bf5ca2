// Every way to cut each vocabulary token into two parts that are symbols of
// the merge loop, found in time near-linear in the vocabulary's bytes.
//
// The merge loop builds a token from two neighbours only, so the pair table
// needs the cuts of each token where the part before the cut and the part
// after it are both symbols (tokens, or lone bytes). Hashing every prefix of
// every token finds them in time quadratic in a token's length: a single
// token of a megabyte costs minutes. Here the tokens that begin a token are
// read off a walk through the tokens in byte order, where the tokens that
// begin the current one are a stack that the common prefix with the
// previous token trims; the tokens that end a token come from the same walk
// over the reversed texts. Both walks cost the length of the common parts
// of neighbours, and the cuts of a token are where its two lists meet.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "interrupt_poll.h"

namespace vona::bpe {

class TokenSplits {
public:
    static constexpr uint32_t NONE = 0xFFFFFFFFu;

    // texts[s] is the text of symbol s; texts are distinct. A lone byte b that
    // is no token is the symbol raw_base + b. The texts must outlive this.
    TokenSplits(const std::vector<std::string_view>& texts, uint32_t raw_base, InterruptPoll& poll);

    // The symbol of a text: its token, else the raw symbol of a lone byte,
    // else NONE.
    uint32_t symbol(std::string_view s) const;

    // Calls cut(s, left, right) for every token s and every 0 < k < |s|
    // where s[:k] is the symbol left and s[k:] the symbol right. Each cut
    // once; tokens in byte order, the cuts of one token by increasing k.
    void for_each_cut(const std::function<void(uint32_t s, uint32_t left, uint32_t right)>& cut);

private:
    const std::vector<std::string_view>& texts_;
    uint32_t raw_base_;
    InterruptPoll& poll_;
    std::vector<uint32_t> by_text_;  // symbols in byte order of their texts
};

}  // namespace vona::bpe

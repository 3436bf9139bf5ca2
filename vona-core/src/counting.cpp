// Token counts and identifier-part boosts of one text.
#include "counting.h"

#include <algorithm>
#include <cmath>

#include "identifier.h"
#include "tokens.h"
#include "utf8.h"

namespace vona::core {

void count_tokens_into(std::string_view text, TokenTable<uint64_t>& counts, uint64_t max_token_len) {
    TokenIterator it(text);
    size_t start, end;
    while (it.next(start, end)) {
        std::string_view tok = text.substr(start, end - start);
        // A token has at most as many characters as bytes, so short ones
        // need no character count.
        if (tok.size() > max_token_len && utf8::count_chars(tok) > max_token_len) continue;
        if (text.size() - start >= 8)
            counts.at_padded(tok) += 1;
        else
            counts[tok] += 1;
    }
}

double repeated_sum(double w, uint64_t n) {
    if (std::isfinite(w) && w != 0.0) {
        // w = m * 2^e with m odd. Every partial sum k * w (k <= n) is then a
        // multiple of 2^e below 2^53 * 2^e, hence exact, so no addition rounds
        // and the sum is the one product (whose own rounding, on overflow, is
        // the last addition's).
        int e;
        double f = std::frexp(std::fabs(w), &e);
        uint64_t m = static_cast<uint64_t>(std::ldexp(f, 53));
        m >>= __builtin_ctzll(m);
        if (n <= (uint64_t(1) << 53) / m) return static_cast<double>(n) * w;
    }
    double s = 0.0;
    for (uint64_t k = 0; k < n; ++k) {
        double next = s + w;
        if (next == s) break;  // w no longer moves the sum (or it is infinite)
        s = next;
    }
    return s;
}

TokenTable<double> identifier_boosts(const TokenTable<uint64_t>& counts, double boost_weight) {
    TokenTable<double> boosts;
    // NaN compares false, so it turns boosting off like zero and negatives.
    if (!(boost_weight > 0.0)) return boosts;
    // First how many times each part is boosted (the occurrences of every
    // identifier it is a part of, once per place in that identifier; a
    // double holds any count a text can give exactly), then the sums.
    boosts.reserve(counts.size() / 4);
    counts.for_each([&](std::string_view tok, uint64_t n) {
        if (!has_other_parts(tok)) return;
        for_each_identifier_part(tok, [&](std::string_view p) {
            // A part is a substring: the same size means the token itself.
            if (p.size() != tok.size()) boosts[p] += static_cast<double>(n);
        });
    });
    boosts.update_each([&](double& times) { times = repeated_sum(boost_weight, static_cast<uint64_t>(times)); });
    return boosts;
}

TokenCounts count_text(std::string_view text, uint64_t max_token_len, double boost_weight) {
    TokenCounts c;
    // Start the table near its final size instead of regrowing it from 8: a
    // document of source code or prose holds about one distinct token per 12
    // bytes.
    c.counts.reserve(std::min<size_t>(text.size() / 12, 1 << 16));
    count_tokens_into(text, c.counts, max_token_len);
    c.boosts = identifier_boosts(c.counts, boost_weight);
    return c;
}

}  // namespace vona::core

#include "token_splits.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "error.h"
#include "text_order.h"

namespace vona::bpe {
namespace {

struct Entry {
    uint32_t len;
    uint32_t sym;
};

}  // namespace

TokenSplits::TokenSplits(const std::vector<std::string_view>& texts, uint32_t raw_base, InterruptPoll& poll)
    : texts_(texts), raw_base_(raw_base), poll_(poll), by_text_(texts.size()) {
    for (std::string_view t : texts)
        if (t.size() >= UINT32_MAX) VONA_FAIL("vocabulary token of 4 GiB or more");
    std::iota(by_text_.begin(), by_text_.end(), uint32_t{0});
    sort_texts(by_text_, texts_, false, poll_);
}

uint32_t TokenSplits::symbol(std::string_view s) const {
    auto it = std::lower_bound(by_text_.begin(), by_text_.end(), s,
                               [&](uint32_t sym, std::string_view key) { return texts_[sym] < key; });
    if (it != by_text_.end() && texts_[*it] == s) return *it;
    if (s.size() == 1) return raw_base_ + static_cast<unsigned char>(s[0]);
    return NONE;
}

void TokenSplits::for_each_cut(const std::function<void(uint32_t s, uint32_t left, uint32_t right)>& cut) {
    const size_t n = texts_.size();
    std::vector<Entry> stack;

    // The tokens that end each token, as (cut, symbol) by increasing cut:
    // walking the reversed texts in byte order, the stack holds the tokens
    // that end the previous one, and those no longer than the suffix it
    // shares with the current one end the current one too.
    std::vector<uint32_t> by_rev(n);
    std::iota(by_rev.begin(), by_rev.end(), uint32_t{0});
    sort_texts(by_rev, texts_, true, poll_);
    std::vector<uint32_t> ends_begin(n + 1, 0);
    std::vector<Entry> ends;  // len here is the cut: the position where the ending token starts
    {
        // Filled in the walk's order; ends_at[s] says where s's run starts.
        std::vector<uint32_t> ends_at(n), ends_count(n);
        std::string_view prev;
        for (uint32_t s : by_rev) {
            const std::string_view t = texts_[s];
            const size_t shared = common_suffix(prev, t);
            poll_.tick(1 + shared / 8);
            while (!stack.empty() && stack.back().len > shared) stack.pop_back();
            ends_at[s] = static_cast<uint32_t>(ends.size());
            for (size_t i = stack.size(); i-- > 0;)  // longest ending first: increasing cut
                if (stack[i].len > 0) ends.push_back({static_cast<uint32_t>(t.size() - stack[i].len), stack[i].sym});
            ends_count[s] = static_cast<uint32_t>(ends.size() - ends_at[s]);
            poll_.tick(ends_count[s]);
            stack.push_back({static_cast<uint32_t>(t.size()), s});
            prev = t;
        }
        // Regrouped by symbol, so that the walk below finds a token's run.
        std::vector<Entry> grouped(ends.size());
        for (size_t s = 0; s < n; ++s) {
            ends_begin[s + 1] = ends_begin[s] + ends_count[s];
            std::copy_n(ends.begin() + ends_at[s], ends_count[s], grouped.begin() + ends_begin[s]);
        }
        ends.swap(grouped);
    }
    std::vector<uint32_t>().swap(by_rev);

    // The tokens that begin each token, walking the texts in byte order; the
    // cuts are where both lists hold an entry. A lone byte that is no token
    // is still a symbol, at the first and at the last cut.
    stack.clear();
    std::string_view prev;
    std::vector<Entry> begins;  // (cut, symbol) by increasing cut
    for (uint32_t s : by_text_) {
        const std::string_view t = texts_[s];
        const size_t shared = common_prefix(prev, t);
        poll_.tick(1 + shared / 8);
        while (!stack.empty() && stack.back().len > shared) stack.pop_back();
        if (t.size() >= 2) {
            begins.clear();
            for (const Entry& e : stack)
                if (e.len > 0) begins.push_back(e);
            if (begins.empty() || begins.front().len != 1)
                begins.insert(begins.begin(), Entry{1, raw_base_ + static_cast<unsigned char>(t.front())});
            const Entry* end = ends.data() + ends_begin[s];
            const Entry* end_stop = ends.data() + ends_begin[s + 1];
            const uint32_t last = static_cast<uint32_t>(t.size() - 1);
            const bool raw_last = end == end_stop || end_stop[-1].len != last;
            const uint32_t raw_last_sym = raw_base_ + static_cast<unsigned char>(t.back());
            size_t b = 0;
            for (;;) {
                // The next ending cut, the lone last byte after the others.
                uint32_t cut_at, right;
                if (end != end_stop) {
                    cut_at = end->len;
                    right = end->sym;
                } else if (raw_last) {
                    cut_at = last;
                    right = raw_last_sym;
                } else {
                    break;
                }
                while (b < begins.size() && begins[b].len < cut_at) ++b;
                if (b == begins.size()) break;
                if (begins[b].len == cut_at) cut(s, begins[b].sym, right);
                if (end != end_stop)
                    ++end;
                else
                    break;  // the lone last byte was the last candidate
            }
            poll_.tick(begins.size() + (ends_begin[s + 1] - ends_begin[s]));
        }
        stack.push_back({static_cast<uint32_t>(t.size()), s});
        prev = t;
    }
}

}  // namespace vona::bpe

#include "special.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>

#include "error.h"
#include "interrupt_poll.h"
#include "text_order.h"

namespace vona::bpe {
namespace {

// Up to this many patterns (and this many table entries) the automaton is a
// dense DFA: one load per byte. Beyond, the sparse trie saves the memory.
constexpr size_t DENSE_MAX_PATTERNS = 100;
constexpr size_t DENSE_MAX_ENTRIES = size_t{1} << 20;

// State numbers are 32 bits; keep one value spare.
constexpr size_t MAX_STATES = std::numeric_limits<uint32_t>::max() - 1;

// A state of the trie while it is built: the patterns (a range of the
// patterns sorted by reversed text) whose reversed texts begin with the
// state's text, and the length of that text.
struct Pending {
    uint32_t lo, hi, depth;
};

}  // namespace

uint32_t SpecialMatcher::child(uint32_t state, unsigned char byte) const {
    uint32_t lo = first_child_[state], hi = first_child_[state + 1];
    // Few children as a rule: a short scan; many (up to 256): halving.
    while (hi - lo > 8) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (label_[mid] < byte)
            lo = mid + 1;
        else
            hi = mid + 1;  // the child, if any, is at mid or before
    }
    for (uint32_t c = lo; c < hi; ++c) {
        if (label_[c] == byte) return c;
        if (label_[c] > byte) break;
    }
    return ROOT;
}

SpecialMatcher SpecialMatcher::build(const std::vector<std::string>& patterns, const std::vector<uint32_t>& ids,
                                     InterruptCheck* check) {
    if (ids.size() != patterns.size()) VONA_FAIL("special-tokens AC build: pattern and id lists differ in length");
    if (patterns.size() >= std::numeric_limits<uint32_t>::max())
        VONA_FAIL("special-tokens AC build: pattern ID overflow (too many patterns)");
    InterruptPoll poll(check);

    SpecialMatcher m;
    m.special_ids = ids;
    m.pattern_len_.reserve(patterns.size());

    size_t total = 1;
    for (const auto& p : patterns) {
        total += p.size();
        if (total > MAX_STATES)
            VONA_FAIL("special-tokens AC build: state ID overflow (patterns hold more than " +
                      std::to_string(MAX_STATES) + " bytes)");
        m.pattern_len_.push_back(static_cast<uint32_t>(p.size()));
        if (p.empty()) continue;
        m.first_byte_[static_cast<unsigned char>(p.front())] = true;
        m.last_byte_[static_cast<unsigned char>(p.back())] = true;
    }

    int firsts = 0, lasts = 0;
    for (int b = 0; b < 256; ++b) {
        if (m.first_byte_[b]) {
            ++firsts;
            m.only_first_byte_ = b;
        }
        if (m.last_byte_[b]) {
            ++lasts;
            m.only_last_byte_ = b;
        }
    }
    if (firsts != 1) m.only_first_byte_ = -1;
    if (lasts != 1) m.only_last_byte_ = -1;

    // The non-empty patterns in byte order of their reversed texts; of equal
    // texts the first pattern comes first and is the one kept.
    std::vector<uint32_t> order;
    order.reserve(patterns.size());
    for (uint32_t i = 0; i < patterns.size(); ++i)
        if (!patterns[i].empty()) order.push_back(i);
    sort_texts(order, patterns, true, poll);
    // One state per distinct prefix of the reversed texts: what each text
    // does not share with the one before it.
    size_t states = 1;
    for (size_t k = 0; k < order.size(); ++k) {
        const std::string& p = patterns[order[k]];
        const size_t shared = k ? common_suffix(patterns[order[k - 1]], p) : 0;
        states += p.size() - shared;
        poll.tick(1 + shared / 8);
    }
    m.out_.reserve(states);
    m.label_.reserve(states);
    m.first_child_.reserve(states + 1);

    // The trie, breadth-first: a state's children are the runs of its range
    // that agree on the next byte, numbered as they are made, so the states
    // of one depth come before those of the next and the children of a
    // state are consecutive. Only two depths at a time are kept.
    auto byte_at = [&](uint32_t pattern, uint32_t depth) {
        const std::string& p = patterns[pattern];
        return static_cast<unsigned char>(p[p.size() - 1 - depth]);
    };
    std::vector<Pending> level{{0, static_cast<uint32_t>(order.size()), 0}}, next;
    m.out_.push_back(0);
    m.label_.push_back(0);
    while (!level.empty()) {
        for (const Pending& u : level) {
            // A text that ends here is a pattern; being shortest, it sorts
            // first (with its repetitions, which are dropped).
            uint32_t lo = u.lo;
            if (lo < u.hi && patterns[order[lo]].size() == u.depth) {
                m.out_[m.first_child_.size()] = order[lo] + 1;
                while (lo < u.hi && patterns[order[lo]].size() == u.depth) ++lo;
            }
            m.first_child_.push_back(static_cast<uint32_t>(m.out_.size()));
            while (lo < u.hi) {
                const unsigned char b = byte_at(order[lo], u.depth);
                uint32_t hi = lo + 1;
                while (hi < u.hi && byte_at(order[hi], u.depth) == b) ++hi;
                next.push_back({lo, hi, u.depth + 1});
                m.out_.push_back(0);
                m.label_.push_back(b);
                lo = hi;
            }
            poll.tick(1 + u.hi - u.lo);
        }
        level.swap(next);
        next.clear();
    }
    m.first_child_.push_back(static_cast<uint32_t>(m.out_.size()));
    std::vector<uint32_t>().swap(order);
    if (m.out_.size() != states) VONA_FAIL("special-tokens AC build: trie has an unexpected number of states");

    for (uint32_t c = m.first_child_[ROOT]; c < m.first_child_[ROOT + 1]; ++c) m.root_next_[m.label_[c]] = c;

    // Failure links and outputs in state order, which is breadth-first: a
    // state's failure target is shallower, so it is finished before.
    m.fail_.assign(states, ROOT);
    for (uint32_t u = 0; u < states; ++u) {
        for (uint32_t v = m.first_child_[u]; v < m.first_child_[u + 1]; ++v) {
            if (u != ROOT) {
                const unsigned char b = m.label_[v];
                for (uint32_t f = m.fail_[u];; f = m.fail_[f]) {
                    const uint32_t t = f == ROOT ? m.root_next_[b] : m.child(f, b);
                    if (t != ROOT) {
                        m.fail_[v] = t;
                        break;
                    }
                    if (f == ROOT) break;
                }
            }
            // The state's own pattern is the longest one it can report.
            if (!m.out_[v]) m.out_[v] = m.out_[m.fail_[v]];
        }
        poll.tick();
    }

    // Byte classes: every byte that occurs in a pattern is its own class,
    // all other bytes share class 0 (they always lead back to the root).
    std::array<bool, 256> used{};
    for (const auto& p : patterns) {
        for (unsigned char c : p) used[c] = true;
        poll.tick(1 + p.size());
    }
    uint32_t classes = 1;
    for (int b = 0; b < 256; ++b) m.byte_class_[b] = used[b] ? static_cast<uint16_t>(classes++) : 0;
    m.class_count_ = classes;

    if (patterns.size() <= DENSE_MAX_PATTERNS && states * classes <= DENSE_MAX_ENTRIES) {
        m.dense_.assign(states * classes, ROOT);
        std::array<unsigned char, 257> class_byte{};
        for (int b = 0; b < 256; ++b)
            if (m.byte_class_[b]) class_byte[m.byte_class_[b]] = static_cast<unsigned char>(b);
        for (uint32_t u = 0; u < states; ++u) {  // breadth-first: the failure target's row is done
            uint32_t* row = &m.dense_[size_t{u} * classes];
            for (uint32_t c = 1; c < classes; ++c) {
                uint32_t t = m.child(u, class_byte[c]);
                if (t == ROOT && u != ROOT) t = m.dense_[size_t{m.fail_[u]} * classes + c];
                row[c] = t;
            }
        }
        std::vector<uint32_t>().swap(m.fail_);
        std::vector<uint32_t>().swap(m.first_child_);
        std::vector<unsigned char>().swap(m.label_);
    }
    return m;
}

inline uint32_t SpecialMatcher::step(uint32_t state, unsigned char byte) const {
    if (!dense_.empty()) return dense_[size_t{state} * class_count_ + byte_class_[byte]];
    for (uint32_t s = state;; s = fail_[s]) {
        if (s == ROOT) return root_next_[byte];
        if (uint32_t t = child(s, byte)) return t;
    }
}

size_t SpecialMatcher::first_candidate(std::string_view text) const {
    if (out_.size() <= 1) return std::string_view::npos;  // no patterns at all
    if (only_first_byte_ >= 0) {
        const void* q = std::memchr(text.data(), only_first_byte_, text.size());
        return q ? static_cast<size_t>(static_cast<const char*>(q) - text.data()) : std::string_view::npos;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size(); ++i)
        if (first_byte_[p[i]]) return i;
    return std::string_view::npos;
}

template <class Emit>
void SpecialMatcher::scan_backward(std::string_view text, size_t lo, Emit&& emit) const {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = text.size();
    uint32_t s = ROOT;
    while (i > lo) {
        if (s == ROOT) {
            // From the root only a byte that ends some pattern leads anywhere.
            if (only_last_byte_ >= 0) {
                const void* q = memrchr(p + lo, only_last_byte_, i - lo);
                if (!q) return;
                i = static_cast<size_t>(static_cast<const unsigned char*>(q) - p) + 1;
            } else {
                while (i > lo && !last_byte_[p[i - 1]]) --i;
                if (i == lo) return;
            }
        }
        --i;
        s = step(s, p[i]);
        if (out_[s]) emit(i, out_[s] - 1);
    }
}

std::optional<SpecialMatch> SpecialMatcher::find_first(std::string_view text) const {
    size_t lo = first_candidate(text);
    if (lo == std::string_view::npos) return std::nullopt;
    std::optional<SpecialMatch> best;
    // The last start reported by the backward pass is the leftmost one.
    scan_backward(text, lo, [&](size_t start, uint32_t pattern) {
        best = SpecialMatch{start, start + pattern_len_[pattern], special_ids[pattern]};
    });
    return best;
}

void SpecialMatcher::find_all(std::string_view text, std::vector<SpecialMatch>& out) const {
    size_t lo = first_candidate(text);
    if (lo == std::string_view::npos) return;
    const size_t base = out.size();
    scan_backward(text, lo, [&](size_t start, uint32_t pattern) {
        out.push_back(SpecialMatch{start, start + pattern_len_[pattern], special_ids[pattern]});
    });
    // Candidates came from right to left: turn them round, then keep the
    // greedy non-overlapping choice (each is already the longest at its start).
    std::reverse(out.begin() + static_cast<std::ptrdiff_t>(base), out.end());
    size_t w = base;
    size_t resume = 0;
    for (size_t k = base; k < out.size(); ++k) {
        if (out[k].start < resume) continue;
        resume = out[k].end;
        out[w++] = out[k];
    }
    out.resize(w);
}

}  // namespace vona::bpe

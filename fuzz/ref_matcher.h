// A slow, plain backtracking matcher over code points, and the two scanner
// patterns written as its expression trees, alternative by alternative.
//
// Leftmost-first semantics come straight from the search order: alternatives
// are tried in order, repetitions are greedy and give back one item at a
// time, and the first path that reaches the end of the expression wins. It
// is quadratic at worst on the inputs here (runs with a failing tail), which
// is why the targets keep texts short.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "unicode.h"

namespace fuzz::ref {

struct Node;
using NodeP = std::shared_ptr<const Node>;

struct Node {
    enum Kind { Class, Seq, Alt, Star, Opt, NotAhead } kind;
    std::function<bool(uint32_t)> pred;  // Class
    std::vector<NodeP> kids;
};

inline NodeP cls(std::function<bool(uint32_t)> p) { return std::make_shared<Node>(Node{Node::Class, std::move(p), {}}); }
inline NodeP ch(uint32_t c) {
    return cls([c](uint32_t x) { return x == c; });
}
inline NodeP seq(std::vector<NodeP> k) { return std::make_shared<Node>(Node{Node::Seq, {}, std::move(k)}); }
inline NodeP alt(std::vector<NodeP> k) { return std::make_shared<Node>(Node{Node::Alt, {}, std::move(k)}); }
inline NodeP star(NodeP k) { return std::make_shared<Node>(Node{Node::Star, {}, {std::move(k)}}); }
inline NodeP opt(NodeP k) { return std::make_shared<Node>(Node{Node::Opt, {}, {std::move(k)}}); }
inline NodeP plus(NodeP k) { return seq({k, star(k)}); }
inline NodeP not_ahead(NodeP k) { return std::make_shared<Node>(Node{Node::NotAhead, {}, {std::move(k)}}); }
inline NodeP lit(std::string_view s) {  // ASCII literal
    std::vector<NodeP> k;
    for (char c : s) k.push_back(ch(static_cast<unsigned char>(c)));
    return seq(std::move(k));
}

class Matcher {
public:
    explicit Matcher(const std::vector<uint32_t>& cps) : t_(cps) {}

    // End of the first match of e starting exactly at i, or -1.
    long match_at(const NodeP& e, size_t i) const {
        long end = -1;
        run(*e, i, [&](size_t j) {
            end = static_cast<long>(j);
            return true;
        });
        return end;
    }

private:
    using K = std::function<bool(size_t)>;

    bool run(const Node& e, size_t i, const K& k) const {
        switch (e.kind) {
            case Node::Class:
                return i < t_.size() && e.pred(t_[i]) && k(i + 1);
            case Node::Seq:
                return seq_from(e, 0, i, k);
            case Node::Alt:
                for (const auto& a : e.kids)
                    if (run(*a, i, k)) return true;
                return false;
            case Node::Star:
                return star_from(e, i, k);
            case Node::Opt:
                return run(*e.kids[0], i, k) || k(i);
            case Node::NotAhead:
                return !run(*e.kids[0], i, [](size_t) { return true; }) && k(i);
        }
        return false;
    }
    bool seq_from(const Node& e, size_t j, size_t i, const K& k) const {
        if (j == e.kids.size()) return k(i);
        return run(*e.kids[j], i, [&](size_t m) { return seq_from(e, j + 1, m, k); });
    }
    bool star_from(const Node& e, size_t i, const K& k) const {
        // Greedy: one more item first; an item that matched nothing ends the loop.
        if (run(*e.kids[0], i, [&](size_t m) { return m != i && star_from(e, m, k); })) return true;
        return k(i);
    }

    const std::vector<uint32_t>& t_;
};

// Class predicates from the shared table's bits.
inline uint16_t bits(uint32_t cp) { return vona::unicode::classes(cp); }
inline bool is_space(uint32_t cp) { return bits(cp) & vona::unicode::SPACE; }
inline bool is_letter(uint32_t cp) { return bits(cp) & vona::unicode::LETTER; }
inline bool is_number(uint32_t cp) { return bits(cp) & vona::unicode::NUMBER; }
// \w spelled out from its parts, so the table's combined WORD bit is checked too.
inline bool is_word(uint32_t cp) {
    using namespace vona::unicode;
    return bits(cp) & (ALPHABETIC | MARK | DIGIT | CONNECTOR | JOIN_CONTROL);
}

// The token pattern: emoji run | word | operator | symbol.
inline NodeP token_pattern() {
    using namespace vona::unicode;
    auto starter = cls([](uint32_t c) { return (bits(c) & EMOJI_START) != 0; });
    auto tail = cls([](uint32_t c) { return c == 0xFE0F || c == 0x20E3 || (bits(c) & EMOJI_MOD); });
    auto unit = seq({starter, star(seq({ch(0x200D), starter})), star(tail)});
    auto w = cls([](uint32_t c) { return c == '_' || is_letter(c) || is_number(c); });
    auto wh = cls([](uint32_t c) { return c == '_' || c == '-' || is_letter(c) || is_number(c); });
    std::vector<NodeP> ops;
    for (const char* op : {"!=", "==", "<=", ">=", "<<", ">>", "+=", "-=", "*=", "/=", "%=", "&&", "||", "->", "=>", "::",
                           ":=", "...", ".."})
        ops.push_back(lit(op));
    auto symbol = cls([](uint32_t c) { return !is_space(c) && !is_word(c); });
    return alt({plus(unit), seq({w, opt(seq({star(wh), w}))}), alt(std::move(ops)), symbol});
}

// 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
inline NodeP gpt2_pattern() {
    auto sp = ch(' ');
    auto L = cls(is_letter);
    auto N = cls(is_number);
    auto other = cls([](uint32_t c) { return !is_space(c) && !is_letter(c) && !is_number(c); });
    auto S = cls(is_space);
    auto notS = cls([](uint32_t c) { return !is_space(c); });
    return alt({lit("'s"), lit("'t"), lit("'re"), lit("'ve"), lit("'m"), lit("'ll"), lit("'d"), seq({opt(sp), plus(L)}),
                seq({opt(sp), plus(N)}), seq({opt(sp), plus(other)}), seq({plus(S), not_ahead(notS)}), plus(S)});
}

}  // namespace fuzz::ref

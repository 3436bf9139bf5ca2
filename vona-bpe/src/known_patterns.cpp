// Hand-written scanners for the Split patterns of the vocabularies in use.
// Two families cover them:
//   cl100k:  (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?LET+|\p{N}{1,K}| ?OTHER+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+
//            (Llama 3, cl100k and GLM-4 with K=3; Qwen2 with K=1; Qwen3.5 with LET=[\p{L}\p{M}], K=1)
//   o200k:   [^\r\n\p{L}\p{N}]?UP*LO+C?|[^\r\n\p{L}\p{N}]?UP+LO*C?|\p{N}{1,K}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+
//            UP=[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}], LO=[\p{Ll}\p{Lm}\p{Lo}\p{M}], C the optional
//            contraction (o200k, MiniMax with K=3; Mistral Tekken without C, K=1)
// Each scanner follows the backtracking order of the pattern exactly (the
// comments at each alternative say how), in one forward pass over the
// characters of the match. Every character is matched by some alternative,
// so matches tile the text and the match at a position starts there.
#include <cstdint>
#include <memory>
#include <string_view>

#include "pattern_matchers.h"
#include "unicode.h"

namespace vona::bpe::pretok {

namespace {

// Features of a character, as the two families ask about them.
enum : uint8_t {
    F_SPACE = 1,   // \s (White_Space)
    F_CRLF = 2,    // \r or \n
    F_L = 4,       // \p{L}
    F_N = 8,       // \p{N}
    F_M = 16,      // \p{M}
    F_UP = 32,     // Lu Lt Lm Lo M
    F_LO = 64,     // Ll Lm Lo M
};

struct FeatureTables {
    uint8_t by_category[256];  // indexed by a category entry (with GC_SPACE)
    uint8_t ascii[128];
};

const FeatureTables& FEATURES() {
    static const FeatureTables t = [] {
        FeatureTables f{};
        using namespace vona::unicode;
        for (int e = 0; e < 256; ++e) {
            uint32_t bit = gc_bit(static_cast<uint8_t>(e));
            uint8_t v = 0;
            if (e & GC_SPACE) v |= F_SPACE;
            if (bit & GC_L) v |= F_L;
            if (bit & GC_N) v |= F_N;
            if (bit & GC_M) v |= F_M;
            if (bit & (gc_bit(Lu) | gc_bit(Lt) | gc_bit(Lm) | gc_bit(Lo) | GC_M)) v |= F_UP;
            if (bit & (gc_bit(Ll) | gc_bit(Lm) | gc_bit(Lo) | GC_M)) v |= F_LO;
            f.by_category[e] = v;
        }
        for (int c = 0; c < 128; ++c) {
            f.ascii[c] = f.by_category[category(static_cast<uint32_t>(c))];
            if (c == '\r' || c == '\n') f.ascii[c] |= F_CRLF;
        }
        return f;
    }();
    return t;
}

// The features and length of the character at i (i < n). Bounded by n even
// on broken UTF-8: a truncated sequence counts as one character.
inline uint8_t feat(const unsigned char* p, size_t i, size_t n, size_t& len, const FeatureTables& t) {
    unsigned char b = p[i];
    if (b < 0x80) {
        len = 1;
        return t.ascii[b];
    }
    uint32_t cp;
    if (b < 0xE0 && i + 1 < n) {
        len = 2;
        cp = ((b & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
    } else if (b >= 0xE0 && b < 0xF0 && i + 2 < n) {
        len = 3;
        cp = ((b & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
    } else if (b >= 0xF0 && i + 3 < n) {
        len = 4;
        cp = ((b & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) | (p[i + 3] & 0x3Fu);
    } else {
        len = 1;
        return 0;
    }
    return t.by_category[unicode::category(cp)];
}

// End of the run of characters that have some feature of mask, from i.
inline size_t run(const unsigned char* p, size_t i, size_t n, uint8_t mask, const FeatureTables& t) {
    while (i < n) {
        if (p[i] < 0x80) {
            if (!(t.ascii[p[i]] & mask)) break;
            ++i;
            continue;
        }
        size_t len;
        if (!(feat(p, i, n, len, t) & mask)) break;
        i += len;
    }
    return i;
}

// End of the run of characters that have none of the features of mask.
inline size_t run_not(const unsigned char* p, size_t i, size_t n, uint8_t mask, const FeatureTables& t) {
    while (i < n) {
        if (p[i] < 0x80) {
            if (t.ascii[p[i]] & mask) break;
            ++i;
            continue;
        }
        size_t len;
        if (feat(p, i, n, len, t) & mask) break;
        i += len;
    }
    return i;
}

inline bool is_ascii_letter(unsigned char c, char lower) { return (c | 0x20) == lower; }

// Length of (?i:'s|'t|'re|'ve|'m|'ll|'d) at i (p[i] == '\''), or 0. Under
// Oniguruma's case folding the long s (U+017F) is an s; no other character
// folds to one of these letters.
size_t contraction(const unsigned char* p, size_t i, size_t n) {
    if (i + 1 >= n) return 0;
    unsigned char c = p[i + 1];
    if (is_ascii_letter(c, 's') || is_ascii_letter(c, 't') || is_ascii_letter(c, 'm') || is_ascii_letter(c, 'd'))
        return 2;
    if (c == 0xC5 && i + 2 < n && p[i + 2] == 0xBF) return 3;  // U+017F
    if (i + 2 >= n) return 0;
    unsigned char d = p[i + 2];
    if ((is_ascii_letter(c, 'r') || is_ascii_letter(c, 'v')) && is_ascii_letter(d, 'e')) return 3;
    if (is_ascii_letter(c, 'l') && is_ascii_letter(d, 'l')) return 3;
    return 0;
}

// The white-space alternatives shared by both families, at a white-space
// character: \s*[\r\n]+ | \s+(?!\S) | \s+ . With to_end, first \s++$ of
// tiktoken's newer cl100k text: the possessive run takes line breaks too, so
// $ holds only when the run reaches the end of the text, which is then the
// whole match.
size_t white_space(const unsigned char* p, size_t pos, size_t n, const FeatureTables& t, bool to_end = false) {
    // The run of white space, its last character and its last line break.
    size_t i = pos, last = pos, last_break = SIZE_MAX;
    while (i < n) {
        size_t len;
        uint8_t f = p[i] < 0x80 ? (len = 1, t.ascii[p[i]]) : feat(p, i, n, len, t);
        if (!(f & F_SPACE)) break;
        if (f & F_CRLF) last_break = i;
        last = i;
        i += len;
    }
    if (to_end && i == n) return n;
    // \s* gives back characters until [\r\n]+ can start: at the last line
    // break, which ends the match (a break after it would be later).
    if (last_break != SIZE_MAX) return last_break + 1;
    if (i == n) return n;           // \s+(?!\S) at the end of the text
    if (last > pos) return last;    // \s+(?!\S) leaves the last one
    return i;                       // \s+: one character before other text
}

// The features of the characters on either side of p (0 < p < n): a, the
// whole character that ends at p, and b, the one at p. False when p is not
// between two characters. Both scanners start every match at pos and read
// only text[pos..n), so a match at or after p sees text[p..) alike in the
// whole text and in its tail: a place restarts when the matches before it
// end at p and decide the same on meeting b as on meeting the end of the
// text. Each scanner's restarts_at says for which a and b that holds.
bool around(const unsigned char* p, size_t at, size_t n, uint8_t& a, uint8_t& b, const FeatureTables& t) {
    if (at == 0 || at >= n) return false;
    size_t start = at - 1;
    while (start > 0 && at - start < 4 && (p[start] & 0xC0) == 0x80) --start;
    size_t len;
    a = feat(p, start, n, len, t);
    if (start + len != at || (p[start] & 0xC0) == 0x80) return false;
    b = feat(p, at, n, len, t);
    return true;
}

class Cl100kScanner final : public Matcher {
public:
    Cl100kScanner(unsigned max_digits, bool marks_are_letters, bool run_to_end = false)
        : max_digits_(max_digits), run_to_end_(run_to_end), let_(marks_are_letters ? F_L | F_M : F_L),
          other_not_(marks_are_letters ? F_SPACE | F_L | F_N | F_M : F_SPACE | F_L | F_N) {}

    Found find(std::string_view text, size_t from, size_t& start, size_t& end, std::string&) const override {
        if (from >= text.size()) return NONE;
        start = from;
        end = match_end(reinterpret_cast<const unsigned char*>(text.data()), from, text.size());
        return FOUND;
    }

    // A run that reaches p reads b; nothing else does (a contraction that
    // starts two before p reads b only after a letter, an optional leading
    // character only when a is one):
    // - a is a letter (LET): the letter run ends at p when b is not one;
    //   a contraction through p would need b to be a letter.
    // - a is a number: the group of K ends at p when b is not one (with
    //   K = 1 it ends there anyway).
    // - a is \n: the line breaks after other characters and a run of white
    //   space end at p when b is not white space, a run of white space at
    //   its last line break, p, as at the end of the text (and \s++$ takes
    //   the run to the end there, p too).
    // a is then not an apostrophe, blank or other character, whose matches
    // read the character after them.
    bool restarts_at(std::string_view text, size_t at) const override {
        const FeatureTables& t = FEATURES();
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        uint8_t a, b;
        if (!around(p, at, text.size(), a, b, t)) return false;
        if (a & let_) return !(b & let_);
        if (a & F_N) return max_digits_ == 1 || !(b & F_N);
        return p[at - 1] == '\n' && !(b & F_SPACE);
    }
    bool has_restarts() const override { return true; }

private:
    size_t match_end(const unsigned char* p, size_t pos, size_t n) const {
        const FeatureTables& t = FEATURES();
        if (p[pos] == '\'') {
            size_t k = contraction(p, pos, n);
            if (k) return pos + k;
        }
        size_t len0;
        const uint8_t f0 = feat(p, pos, n, len0, t);
        // [^\r\n\p{L}\p{N}]?LET+ : when the first character is a letter,
        // taking it as the optional one or as the first letter ends the same.
        if (f0 & let_) return run(p, pos + len0, n, let_, t);
        if (!(f0 & (F_CRLF | F_L | F_N)) && pos + len0 < n) {
            size_t len1;
            if (feat(p, pos + len0, n, len1, t) & let_) return run(p, pos + len0 + len1, n, let_, t);
        }
        // \p{N}{1,K}
        if (f0 & F_N) {
            size_t i = pos + len0;
            for (unsigned k = 1; k < max_digits_ && i < n; ++k) {
                size_t len;
                if (!(feat(p, i, n, len, t) & F_N)) break;
                i += len;
            }
            return i;
        }
        //  ?OTHER+[\r\n]*
        size_t i = pos;
        if (p[pos] == ' ' && pos + 1 < n) {
            size_t len1;
            if (!(feat(p, pos + 1, n, len1, t) & other_not_)) i = pos + 1;
        }
        size_t len;
        if (!(feat(p, i, n, len, t) & other_not_)) {
            size_t j = run_not(p, i + len, n, other_not_, t);
            while (j < n && (p[j] == '\r' || p[j] == '\n')) ++j;
            return j;
        }
        return white_space(p, pos, n, t, run_to_end_);
    }

    unsigned max_digits_;
    bool run_to_end_;    // \s++$ before the other white-space alternatives
    uint8_t let_;        // the letter class: L, or L and M
    uint8_t other_not_;  // OTHER is the complement of these
};

class O200kScanner final : public Matcher {
public:
    O200kScanner(unsigned max_digits, bool contractions) : max_digits_(max_digits), contractions_(contractions) {}

    Found find(std::string_view text, size_t from, size_t& start, size_t& end, std::string&) const override {
        if (from >= text.size()) return NONE;
        start = from;
        end = match_end(reinterpret_cast<const unsigned char*>(text.data()), from, text.size());
        return FOUND;
    }

    // As for cl100k, with the case classes and [\r\n/]*:
    // - a is a letter: the UP and LO runs end at p when b is neither a
    //   letter nor a mark (both are in those classes), the look for LO+
    //   after the UP run fails on b as at the end, and no contraction
    //   follows when b is not an apostrophe. Marks are not taken for a:
    //   they are also other characters, whose run reads on.
    // - a is a number: as for cl100k.
    // - a is \n: as for cl100k, and b not '/', which [\r\n/]* would take.
    bool restarts_at(std::string_view text, size_t at) const override {
        const FeatureTables& t = FEATURES();
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        uint8_t a, b;
        if (!around(p, at, text.size(), a, b, t)) return false;
        if (a & F_L) return !(b & (F_L | F_M)) && p[at] != '\'';
        if (a & F_N) return max_digits_ == 1 || !(b & F_N);
        return p[at - 1] == '\n' && !(b & F_SPACE) && p[at] != '/';
    }
    bool has_restarts() const override { return true; }

private:
    // UP*LO+ from s, or SIZE_MAX. UP* takes its whole run; if LO+ cannot
    // start after it, UP* gives characters back until LO+ can start on one
    // that is in both classes (Lm Lo M): the last such character of the run,
    // and LO+ ends right after it (the characters after it are UP only).
    static size_t up_star_lo_plus(const unsigned char* p, size_t s, size_t n, const FeatureTables& t) {
        size_t i = s, last_both_end = SIZE_MAX;
        while (i < n) {
            size_t len;
            uint8_t f = feat(p, i, n, len, t);
            if (!(f & F_UP)) break;
            if (f & F_LO) last_both_end = i + len;
            i += len;
        }
        if (i < n) {
            size_t len;
            if (feat(p, i, n, len, t) & F_LO) return run(p, i + len, n, F_LO, t);
        }
        return last_both_end;
    }

    // UP+LO* from s, or SIZE_MAX.
    static size_t up_plus_lo_star(const unsigned char* p, size_t s, size_t n, const FeatureTables& t) {
        if (s >= n) return SIZE_MAX;
        size_t len;
        if (!(feat(p, s, n, len, t) & F_UP)) return SIZE_MAX;
        size_t i = run(p, s + len, n, F_UP, t);
        return run(p, i, n, F_LO, t);
    }

    size_t with_contraction(const unsigned char* p, size_t end, size_t n) const {
        if (contractions_ && end < n && p[end] == '\'') end += contraction(p, end, n);
        return end;
    }

    size_t match_end(const unsigned char* p, size_t pos, size_t n) const {
        const FeatureTables& t = FEATURES();
        size_t len0;
        const uint8_t f0 = feat(p, pos, n, len0, t);
        // The optional [^\r\n\p{L}\p{N}] is tried taken first, then not,
        // in each of the two letter alternatives in turn.
        const bool optional_first = !(f0 & (F_CRLF | F_L | F_N));
        size_t e;
        if (optional_first && (e = up_star_lo_plus(p, pos + len0, n, t)) != SIZE_MAX) return with_contraction(p, e, n);
        if ((e = up_star_lo_plus(p, pos, n, t)) != SIZE_MAX) return with_contraction(p, e, n);
        if (optional_first && (e = up_plus_lo_star(p, pos + len0, n, t)) != SIZE_MAX) return with_contraction(p, e, n);
        if ((e = up_plus_lo_star(p, pos, n, t)) != SIZE_MAX) return with_contraction(p, e, n);
        // \p{N}{1,K}
        if (f0 & F_N) {
            size_t i = pos + len0;
            for (unsigned k = 1; k < max_digits_ && i < n; ++k) {
                size_t len;
                if (!(feat(p, i, n, len, t) & F_N)) break;
                i += len;
            }
            return i;
        }
        //  ?[^\s\p{L}\p{N}]+[\r\n/]*
        constexpr uint8_t not_other = F_SPACE | F_L | F_N;
        size_t i = pos;
        if (p[pos] == ' ' && pos + 1 < n) {
            size_t len1;
            if (!(feat(p, pos + 1, n, len1, t) & not_other)) i = pos + 1;
        }
        size_t len;
        if (!(feat(p, i, n, len, t) & not_other)) {
            size_t j = run_not(p, i + len, n, not_other, t);
            while (j < n && (p[j] == '\r' || p[j] == '\n' || p[j] == '/')) ++j;
            return j;
        }
        return white_space(p, pos, n, t);
    }

    unsigned max_digits_;
    bool contractions_;
};

// The pattern texts, exactly as the tokenizer.json files hold them.
constexpr std::string_view CL100K =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
// The same in tiktoken's newer, possessive spelling, as a conversion of its
// rank file writes it for Oniguruma (the counted digits without their "+").
// It cuts the same pieces but for white space at the end of the text, which
// \s++$ keeps in one piece.
constexpr std::string_view CL100K_POSSESSIVE =
    R"('(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}| ?[^\s\p{L}\p{N}]++[\r\n]*+|\s++$|\s*[\r\n]|\s+(?!\S)|\s)";
constexpr std::string_view QWEN2 =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr std::string_view QWEN35 =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr std::string_view O200K =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr std::string_view TEKKEN =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

}  // namespace

std::unique_ptr<Matcher> known_pattern(std::string_view pattern) {
    if (pattern == CL100K) return std::make_unique<Cl100kScanner>(3, false);
    if (pattern == CL100K_POSSESSIVE) return std::make_unique<Cl100kScanner>(3, false, true);
    if (pattern == QWEN2) return std::make_unique<Cl100kScanner>(1, false);
    if (pattern == QWEN35) return std::make_unique<Cl100kScanner>(1, true);
    if (pattern == O200K) return std::make_unique<O200kScanner>(3, true);
    if (pattern == TEKKEN) return std::make_unique<O200kScanner>(1, false);
    return nullptr;
}

}  // namespace vona::bpe::pretok

// Split patterns that are not one of the known texts: checked construct by
// construct against the list of those whose matches are the same in
// Oniguruma's Ruby syntax (what `tokenizers` compiles them with) and in
// PCRE2, rewritten where the spelling differs, and run on PCRE2 with match
// limits so that no pattern and text can hang the caller.
//
// Where the two dialects differ, and what is done:
//   \s \S     White_Space in Oniguruma; PCRE2's lacks U+0085: written out as a class
//   \w \W     Oniguruma's is Alphabetic, M, Nd, Pc, Join_Control; written out
//   \v        a vertical tab in Oniguruma, a class in PCRE2; written as \x{0B}
//   \uHHHH    Oniguruma only; written as \x{HHHH}
//   {,n}      {0,n} in Oniguruma, literal text in PCRE2; written as {0,n}
//   ^ $       line anchors in Ruby syntax: PCRE2 runs in multiline mode
//   {n}? {n,m}+    an optional / repeated interval in Ruby syntax: refused
//   (?i)      Oniguruma folds to several characters (ss matches U+00DF):
//             only ASCII literals without such pairs are accepted in it
//   \h \H \R \X \b \B \G \K, backreferences, (?m) (?x) and other flags,
//   POSIX brackets, nested classes and &&, scripts in \p{}: refused
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "pattern_matchers.h"
#include "unicode.h"
#include "utf8.h"

namespace vona::bpe::pretok {

namespace {

// Limits for one search: a pattern with catastrophic backtracking meets
// them at once, well-behaved patterns on long runs stay far below.
constexpr uint32_t MATCH_LIMIT = 2'000'000;
constexpr uint32_t DEPTH_LIMIT = 10'000;
constexpr uint32_t HEAP_LIMIT_KIB = 32 * 1024;
constexpr size_t JIT_STACK_MAX = 1 << 20;
constexpr size_t MAX_PATTERN_BYTES = 64 * 1024;

constexpr const char* SPACE_RANGES =
    "\\t-\\r\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

using namespace vona::unicode;

// The general categories \p{} accepts, with their sets. C and Cn are not:
// which code points are unassigned depends on each engine's Unicode version.
struct CategoryName {
    const char* name;
    uint32_t set;
};
const CategoryName CATEGORIES[] = {
    {"L", GC_L}, {"Lu", gc_bit(Lu)}, {"Ll", gc_bit(Ll)}, {"Lt", gc_bit(Lt)}, {"Lm", gc_bit(Lm)}, {"Lo", gc_bit(Lo)},
    {"M", GC_M}, {"Mn", gc_bit(Mn)}, {"Mc", gc_bit(Mc)}, {"Me", gc_bit(Me)},
    {"N", GC_N}, {"Nd", gc_bit(Nd)}, {"Nl", gc_bit(Nl)}, {"No", gc_bit(No)},
    {"P", GC_P}, {"Pc", gc_bit(Pc)}, {"Pd", gc_bit(Pd)}, {"Ps", gc_bit(Ps)}, {"Pe", gc_bit(Pe)}, {"Pi", gc_bit(Pi)},
    {"Pf", gc_bit(Pf)}, {"Po", gc_bit(Po)},
    {"S", GC_S}, {"Sm", gc_bit(Sm)}, {"Sc", gc_bit(Sc)}, {"Sk", gc_bit(Sk)}, {"So", gc_bit(So)},
    {"Z", gc_bit(Zs) | gc_bit(Zl) | gc_bit(Zp)}, {"Zs", gc_bit(Zs)}, {"Zl", gc_bit(Zl)}, {"Zp", gc_bit(Zp)},
    {"Cc", gc_bit(Cc)}, {"Cf", gc_bit(Cf)}, {"Co", gc_bit(Co)},
};

// Code points that our Unicode tables assign and PCRE2's own (older) data
// does not: its \p{} misses them, so each property is written as PCRE2's
// plus the ranges of these that belong to it. Found once per process by
// letting PCRE2 search a string of every assigned code point for \p{Cn}.
const std::vector<uint32_t>& NEW_CODE_POINTS() {
    static const std::vector<uint32_t> found = [] {
        std::vector<uint32_t> out;
        std::string all;
        for (uint32_t cp = 0; cp < 0x110000; ++cp) {
            if (cp >= 0xD800 && cp <= 0xDFFF) continue;
            if ((category(cp) & 0x1F) == Cn) continue;
            char buf[4];
            all.append(buf, static_cast<size_t>(utf8::write(buf, cp) - buf));
        }
        int err = 0;
        PCRE2_SIZE off = 0;
        pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>("\\p{Cn}"), PCRE2_ZERO_TERMINATED,
                                         PCRE2_UTF | PCRE2_UCP, &err, &off, nullptr);
        pcre2_match_data* md = code ? pcre2_match_data_create(1, nullptr) : nullptr;
        if (!code || !md) {
            pcre2_match_data_free(md);
            pcre2_code_free(code);
            return out;
        }
        pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
        const auto* subject = reinterpret_cast<PCRE2_SPTR>(all.data());
        size_t at = 0;
        while (at < all.size() &&
               pcre2_match(code, subject, all.size(), at, PCRE2_NO_UTF_CHECK, md, nullptr) > 0) {
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
            size_t len;
            out.push_back(utf8::decode(reinterpret_cast<const unsigned char*>(all.data()) + ov[0], len));
            at = ov[1];
        }
        pcre2_match_data_free(md);
        pcre2_code_free(code);
        return out;
    }();
    return found;
}

// Class items for the new code points that pass keep.
template <class Keep>
std::string new_items(Keep keep) {
    std::string out;
    const std::vector<uint32_t>& cps = NEW_CODE_POINTS();
    char buf[32];
    for (size_t i = 0; i < cps.size();) {
        if (!keep(cps[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j + 1 < cps.size() && cps[j + 1] == cps[j] + 1 && keep(cps[j + 1])) ++j;
        if (j == i)
            std::snprintf(buf, sizeof buf, "\\x{%X}", cps[i]);
        else
            std::snprintf(buf, sizeof buf, "\\x{%X}-\\x{%X}", cps[i], cps[j]);
        out += buf;
        i = j + 1;
    }
    return out;
}

// Class items of a category set: PCRE2's properties plus the new code points.
std::string category_items(std::string_view name, uint32_t set) {
    return "\\p{" + std::string(name) + "}" + new_items([set](uint32_t cp) { return (gc_bit(category(cp)) & set) != 0; });
}

// Oniguruma's \w: Alphabetic, M, Nd, Pc; outside a class also the Latin-1
// digits and fractions U+00B2 U+00B3 U+00B9 U+00BC..U+00BE (its single-byte
// table counts them as word characters, its class code does not).
const std::string& WORD_ITEMS_IN_CLASS() {
    static const std::string items = "\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}" + new_items([](uint32_t cp) {
        return (classes(cp) & ALPHABETIC) || (gc_bit(category(cp)) & (GC_M | gc_bit(Nd) | gc_bit(Pc)));
    });
    return items;
}
const std::string& WORD_ITEMS() {
    static const std::string items = WORD_ITEMS_IN_CLASS() + "\\x{B2}\\x{B3}\\x{B9}\\x{BC}-\\x{BE}";
    return items;
}
const std::string& DIGIT_ITEMS() {
    static const std::string items = category_items("Nd", gc_bit(Nd));
    return items;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_punct(unsigned char c) { return c > 0x20 && c < 0x7F && !std::isalnum(c); }

// Pairs that some character folds to, as Oniguruma's case-insensitive
// matching sees them (ss, st, ff, fi, fl).
bool folds_to_pair(char a, char b) {
    a = static_cast<char>(a | 0x20);
    b = static_cast<char>(b | 0x20);
    return (a == 's' && (b == 's' || b == 't')) || (a == 'f' && (b == 'f' || b == 'i' || b == 'l'));
}

class Translator {
public:
    explicit Translator(std::string_view p) : p_(p) {}

    bool run(std::string& out, std::string& error) {
        if (p_.size() > MAX_PATTERN_BYTES) {
            error = "pattern is longer than 65536 bytes";
            return false;
        }
        groups_.push_back({ci_});
        while (i_ < p_.size() && error_.empty()) step();
        if (error_.empty() && groups_.size() > 1) error_ = "pattern has an unclosed group";
        if (!error_.empty()) {
            error = error_;
            return false;
        }
        out = std::move(out_);
        return true;
    }

private:
    struct Group {
        bool outer_ci;            // case folding in force outside this group
        bool lookaround = false;  // nothing to repeat (Oniguruma refuses that)
    };

    void refuse(std::string_view construct) {
        if (error_.empty()) error_ = "pattern uses a construct that is not supported: " + std::string(construct);
    }

    // After an atom a quantifier may follow; after anything else it may not.
    void atom() { last_ = ATOM; }

    void literal_char(size_t len) {
        if (ci_) {
            unsigned char c = static_cast<unsigned char>(p_[i_]);
            if (c >= 0x80) return refuse("a non-ASCII character under (?i)");
            if (prev_ci_letter_ && folds_to_pair(prev_ci_letter_, static_cast<char>(c)))
                return refuse(std::string("the pair ") + prev_ci_letter_ + static_cast<char>(c) + " under (?i)");
            prev_ci_letter_ = std::isalpha(c) ? static_cast<char>(c) : 0;
        }
        unsigned char c = static_cast<unsigned char>(p_[i_]);
        if (c < 0x80 && is_ascii_punct(c)) out_ += '\\';
        out_.append(p_.substr(i_, len));
        i_ += len;
        atom();
    }

    size_t char_len(size_t at) const {
        unsigned char b = static_cast<unsigned char>(p_[at]);
        size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        return at + len <= p_.size() ? len : p_.size() - at;
    }

    // \x.. \u.... : appends \x{...}; false on a fault.
    bool code_escape(char kind) {
        size_t j = i_ + 2;
        std::string hex;
        if (kind == 'x' && j < p_.size() && p_[j] == '{') {
            ++j;
            while (j < p_.size() && is_hex(p_[j]) && hex.size() < 8) hex += p_[j++];
            if (j >= p_.size() || p_[j] != '}' || hex.empty()) return refuse("\\x{ without a closing }"), false;
            ++j;
        } else {
            size_t max = kind == 'x' ? 2 : 4;
            while (j < p_.size() && is_hex(p_[j]) && hex.size() < max) hex += p_[j++];
            if (hex.empty() || (kind == 'u' && hex.size() != 4)) return refuse(std::string("\\") + kind + " without hex digits"), false;
        }
        unsigned long cp = std::stoul(hex, nullptr, 16);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return refuse("\\x{" + hex + "}"), false;
        if (ci_ && (cp >= 0x80 || std::isalpha(static_cast<int>(cp)))) return refuse("a character escape under (?i)"), false;
        out_ += "\\x{" + hex + "}";
        i_ = j;
        return true;
    }

    // \p{..} \P{..}: appends it, as a bracketed class outside a class and as
    // class items inside one (where a negated one is refused); false on a fault.
    bool property(bool in_class) {
        char kind = p_[i_ + 1];
        size_t j = i_ + 2;
        if (j >= p_.size() || p_[j] != '{') return refuse(std::string("\\") + kind + " without {"), false;
        size_t close = p_.find('}', j);
        if (close == std::string_view::npos) return refuse(std::string("\\") + kind + "{ without }"), false;
        std::string_view name = p_.substr(j + 1, close - j - 1);
        bool negate = kind == 'P';
        if (!name.empty() && name[0] == '^') {
            negate = !negate;
            name.remove_prefix(1);
        }
        const CategoryName* found = nullptr;
        for (const CategoryName& c : CATEGORIES)
            if (name == c.name) found = &c;
        if (!found) return refuse(p_.substr(i_, close + 1 - i_)), false;
        if (ci_) return refuse("\\p{} under (?i)"), false;
        std::string items = category_items(name, found->set);
        if (in_class) {
            if (negate) return refuse("a negated property inside a class"), false;
            out_ += items;
        } else {
            out_ += negate ? "[^" : "[";
            out_ += items;
            out_ += ']';
        }
        i_ = close + 1;
        return true;
    }

    // An escape outside a class.
    void escape() {
        if (i_ + 1 >= p_.size()) return refuse("\\ at the end");
        char c = p_[i_ + 1];
        switch (c) {
            case 's': out_ += std::string("[") + SPACE_RANGES + "]"; i_ += 2; return atom();
            case 'S': out_ += std::string("[^") + SPACE_RANGES + "]"; i_ += 2; return atom();
            case 'w': out_ += "[" + WORD_ITEMS() + "]"; i_ += 2; return atom();
            case 'W': out_ += "[^" + WORD_ITEMS() + "]"; i_ += 2; return atom();
            case 'd': case 'D':
                if (ci_) return refuse("\\d under (?i)");
                out_ += (c == 'd' ? "[" : "[^") + DIGIT_ITEMS() + "]"; i_ += 2; return atom();
            case 'p': case 'P':
                if (property(false)) atom();
                return;
            case 't': case 'n': case 'r': case 'f': case 'a': case 'e':
                out_ += '\\'; out_ += c; i_ += 2; return atom();
            case 'v': out_ += "\\x{0B}"; i_ += 2; return atom();
            case 'x': case 'u':
                if (code_escape(c)) atom();
                return;
            case 'A': case 'z': case 'Z':
                out_ += '\\'; out_ += c; i_ += 2; last_ = ANCHOR; return;
            default:
                if (is_ascii_punct(static_cast<unsigned char>(c))) {
                    out_ += '\\'; out_ += c; i_ += 2;
                    if (ci_) prev_ci_letter_ = 0;
                    return atom();
                }
                return refuse(p_.substr(i_, 1 + char_len(i_ + 1)));
        }
    }

    void char_class() {
        size_t j = i_ + 1;
        if (ci_) {
            // Under (?i) only plain ASCII letters, digits and ranges of them:
            // both engines then add the same simple case variants (long s,
            // Kelvin sign) and no class item folds to several characters.
            size_t k = j;
            while (k < p_.size() && p_[k] != ']') {
                unsigned char c = static_cast<unsigned char>(p_[k]);
                if (!(std::isalnum(c) && c < 0x80) && !(c == '-' && k > j)) return refuse("this class under (?i)");
                ++k;
            }
            if (k == j) return refuse("this class under (?i)");
            prev_ci_letter_ = 0;
        }
        std::string body = "[";
        if (j < p_.size() && p_[j] == '^') {
            body += '^';
            ++j;
        }
        if (j < p_.size() && p_[j] == ']') return refuse("] first in a class");
        bool prev_was_set = false;  // the previous item was \s \d \p{..} ...: no range from it
        bool any = false;
        while (true) {
            if (j >= p_.size()) return refuse("a class without ]");
            char c = p_[j];
            if (c == ']') break;
            if (c == '[') return refuse("[ inside a class");
            if (c == '&' && j + 1 < p_.size() && p_[j + 1] == '&') return refuse("&& in a class");
            if (c == '-' && any && j + 1 < p_.size() && p_[j + 1] != ']') {
                if (prev_was_set) return refuse("a range from a class escape");
                if (p_[j + 1] == '\\' && j + 2 < p_.size() && std::strchr("sSdDwWpPh", p_[j + 2]))
                    return refuse("a range to a class escape");
                if (p_[j + 1] == '[') return refuse("[ inside a class");
                body += '-';
                ++j;
                continue;
            }
            if (c == '\\') {
                if (j + 1 >= p_.size()) return refuse("\\ at the end");
                char e = p_[j + 1];
                size_t save = i_;
                i_ = j;
                prev_was_set = false;
                switch (e) {
                    case 's': body += SPACE_RANGES; i_ += 2; prev_was_set = true; break;
                    case 'w': body += WORD_ITEMS_IN_CLASS(); i_ += 2; prev_was_set = true; break;
                    case 'd': body += DIGIT_ITEMS(); i_ += 2; prev_was_set = true; break;
                    case 'p': case 'P': {
                        std::string keep;
                        keep.swap(out_);
                        bool ok = property(true);
                        body += out_;
                        out_.swap(keep);
                        if (!ok) return;
                        prev_was_set = true;
                        break;
                    }
                    case 't': case 'n': case 'r': case 'f': case 'a': case 'e':
                        body += '\\'; body += e; i_ += 2; break;
                    case 'v': body += "\\x{0B}"; i_ += 2; break;
                    case 'x': case 'u': {
                        std::string keep;
                        keep.swap(out_);
                        bool ok = code_escape(e);
                        body += out_;
                        out_.swap(keep);
                        if (!ok) return;
                        break;
                    }
                    default:
                        if (is_ascii_punct(static_cast<unsigned char>(e))) {
                            body += '\\';
                            body += e;
                            i_ += 2;
                            break;
                        }
                        i_ = save;
                        return refuse(std::string(p_.substr(j, 1 + char_len(j + 1))) + " in a class");
                }
                j = i_;
                i_ = save;
                any = true;
                continue;
            }
            size_t len = char_len(j);
            if (static_cast<unsigned char>(c) < 0x80 && is_ascii_punct(static_cast<unsigned char>(c)) && c != '-')
                body += '\\';
            body.append(p_.substr(j, len));
            j += len;
            prev_was_set = false;
            any = true;
        }
        body += ']';
        out_ += body;
        i_ = j + 1;
        atom();
    }

    void group_open() {
        std::string_view rest = p_.substr(i_);
        groups_.push_back({ci_});
        if (rest.substr(0, 2) != "(?") {
            out_ += '(';
            i_ += 1;
        } else if (rest.substr(0, 3) == "(?:" || rest.substr(0, 3) == "(?>") {
            out_.append(rest.substr(0, 3));
            i_ += 3;
        } else if (rest.substr(0, 3) == "(?=" || rest.substr(0, 3) == "(?!") {
            out_.append(rest.substr(0, 3));
            i_ += 3;
            groups_.back().lookaround = true;
        } else if (rest.substr(0, 4) == "(?<=" || rest.substr(0, 4) == "(?<!") {
            out_.append(rest.substr(0, 4));
            i_ += 4;
            groups_.back().lookaround = true;
        } else if (rest.substr(0, 4) == "(?i:" || rest.substr(0, 5) == "(?-i:") {
            bool on = rest[2] == 'i';
            out_ += on ? "(?i:" : "(?-i:";
            i_ += on ? 4 : 5;
            ci_ = on;
        } else if (rest.substr(0, 4) == "(?i)" || rest.substr(0, 5) == "(?-i)") {
            // Sets the flag up to the end of the enclosing group.
            groups_.pop_back();
            bool on = rest[2] == 'i';
            out_ += on ? "(?i)" : "(?-i)";
            i_ += on ? 4 : 5;
            ci_ = on;
            last_ = NONE;
            prev_ci_letter_ = 0;
            return;
        } else if (rest.substr(0, 3) == "(?<" && rest.size() > 3 && std::isalpha(static_cast<unsigned char>(rest[3]))) {
            size_t close = rest.find('>');
            if (close == std::string_view::npos) return refuse("(?< without >");
            for (size_t k = 3; k < close; ++k)
                if (!std::isalnum(static_cast<unsigned char>(rest[k])) && rest[k] != '_') return refuse("a group name");
            out_ += '(';  // a named group is a group; nothing refers to it
            i_ += close + 1;
        } else {
            return refuse(std::string(rest.substr(0, rest.size() > 3 ? 3 : rest.size())));
        }
        last_ = NONE;
        prev_ci_letter_ = 0;
    }

    void group_close() {
        if (groups_.size() <= 1) return refuse(") without (");
        ci_ = groups_.back().outer_ci;
        bool lookaround = groups_.back().lookaround;
        groups_.pop_back();
        out_ += ')';
        ++i_;
        if (lookaround)
            last_ = ANCHOR;
        else
            atom();
        prev_ci_letter_ = 0;
    }

    // *, +, ? or an interval after an atom, with its lazy or possessive mark.
    void quantifier() {
        char c = p_[i_];
        if (c == '{') {
            size_t j = i_ + 1;
            std::string lo, hi;
            bool comma = false;
            while (j < p_.size() && is_digit(p_[j])) lo += p_[j++];
            if (j < p_.size() && p_[j] == ',') {
                comma = true;
                ++j;
                while (j < p_.size() && is_digit(p_[j])) hi += p_[j++];
            }
            bool interval = j < p_.size() && p_[j] == '}' && (!lo.empty() || !hi.empty());
            if (!interval) {  // a literal brace in both dialects
                literal_char(1);
                return;
            }
            if (last_ != ATOM) return refuse("a quantifier without an atom before it");
            if (lo.size() > 5 || hi.size() > 5) return refuse("a repeat count above 65535");
            unsigned long n = lo.empty() ? 0 : std::stoul(lo), m = hi.empty() ? 0 : std::stoul(hi);
            if (n > 65535 || m > 65535) return refuse("a repeat count above 65535");
            if (!hi.empty() && m < n) return refuse("a repeat range whose upper bound is below its lower");
            out_ += '{' + std::to_string(n);
            if (comma) out_ += ',' + hi;
            out_ += '}';
            i_ = j + 1;
            if (i_ < p_.size() && p_[i_] == '+') return refuse("a possessive interval ({n,m}+)");
            if (i_ < p_.size() && p_[i_] == '?') {
                if (!comma) return refuse("{n}?");
                out_ += '?';
                ++i_;
            }
        } else {
            if (last_ != ATOM) return refuse(std::string("a quantifier without an atom before it: ") + c);
            out_ += c;
            ++i_;
            if (i_ < p_.size() && (p_[i_] == '?' || p_[i_] == '+')) out_ += p_[i_++];
        }
        last_ = QUANTIFIED;
        if (i_ < p_.size() && (p_[i_] == '*' || p_[i_] == '+' || p_[i_] == '?')) return refuse("a repeated quantifier");
        if (i_ < p_.size() && p_[i_] == '{') {
            // Only a literal brace may follow a quantifier.
            size_t save = i_;
            size_t j = i_ + 1;
            while (j < p_.size() && (is_digit(p_[j]) || p_[j] == ',')) ++j;
            if (j < p_.size() && p_[j] == '}' && j > save + 1) return refuse("a repeated quantifier");
        }
    }

    void step() {
        char c = p_[i_];
        switch (c) {
            case '\\': return escape();
            case '[': return char_class();
            case '(': return group_open();
            case ')': return group_close();
            case '|':
                out_ += '|';
                ++i_;
                last_ = NONE;
                prev_ci_letter_ = 0;
                return;
            case '*': case '+': case '?': case '{':
                return quantifier();
            case '.':
                if (ci_) prev_ci_letter_ = 0;
                out_ += '.';
                ++i_;
                return atom();
            case '^': case '$':
                out_ += c;
                ++i_;
                last_ = ANCHOR;
                prev_ci_letter_ = 0;
                return;
            default:
                return literal_char(char_len(i_));
        }
    }

    enum Last { NONE, ATOM, QUANTIFIED, ANCHOR };
    std::string_view p_;
    size_t i_ = 0;
    std::string out_;
    std::string error_;
    std::vector<Group> groups_;
    bool ci_ = false;
    char prev_ci_letter_ = 0;
    Last last_ = NONE;
};

// Per-thread match state: the match data and a match context holding the
// limits and a JIT stack. Patterns share nothing mutable.
struct ThreadState {
    pcre2_match_data* data = nullptr;
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* stack = nullptr;
    ThreadState() {
        data = pcre2_match_data_create(1, nullptr);
        context = pcre2_match_context_create(nullptr);
        stack = pcre2_jit_stack_create(32 * 1024, JIT_STACK_MAX, nullptr);
        if (context) {
            pcre2_set_match_limit(context, MATCH_LIMIT);
            pcre2_set_depth_limit(context, DEPTH_LIMIT);
            pcre2_set_heap_limit(context, HEAP_LIMIT_KIB);
            if (stack) pcre2_jit_stack_assign(context, nullptr, stack);
        }
    }
    ~ThreadState() {
        pcre2_match_data_free(data);
        pcre2_match_context_free(context);
        pcre2_jit_stack_free(stack);
    }
    ThreadState(const ThreadState&) = delete;
    ThreadState& operator=(const ThreadState&) = delete;
};

ThreadState& thread_state() {
    thread_local ThreadState state;
    return state;
}

std::string pcre_message(int code) {
    PCRE2_UCHAR buf[256];
    if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
    return reinterpret_cast<const char*>(buf);
}

class PcreMatcher final : public Matcher {
public:
    explicit PcreMatcher(pcre2_code* code) : code_(code) {}
    ~PcreMatcher() override { pcre2_code_free(code_); }
    PcreMatcher(const PcreMatcher&) = delete;
    PcreMatcher& operator=(const PcreMatcher&) = delete;

    bool can_fail() const override { return true; }

    Found find(std::string_view text, size_t from, size_t& start, size_t& end, std::string& error) const override {
        ThreadState& s = thread_state();
        if (!s.data || !s.context) {
            error = "out of memory for a pattern match";
            return FAILED;
        }
        // The text is checked once, at its first search; later searches
        // of the same text skip the check (it would make the whole split
        // quadratic).
        uint32_t options = from == 0 ? 0 : PCRE2_NO_UTF_CHECK;
        int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, options, s.data,
                             s.context);
        if (rc == PCRE2_ERROR_NOMATCH) return NONE;
        if (rc < 0) {
            if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
                rc == PCRE2_ERROR_JIT_STACKLIMIT)
                error = "pattern needs too many steps on this text (" + pcre_message(rc) + ")";
            else
                error = "pattern match failed: " + pcre_message(rc);
            return FAILED;
        }
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(s.data);
        start = ov[0];
        end = ov[1];
        // \K could put the start after the end; it is refused, but a
        // match outside [from, size] would break the caller's walk.
        if (start < from || end < start || end > text.size()) {
            error = "pattern match out of range";
            return FAILED;
        }
        return FOUND;
    }

private:
    pcre2_code* code_;
};

class LiteralMatcher final : public Matcher {
public:
    explicit LiteralMatcher(std::string_view s) : s_(s) {}
    Found find(std::string_view text, size_t from, size_t& start, size_t& end, std::string&) const override {
        size_t at = text.find(s_, from);
        if (at == std::string_view::npos) return NONE;
        start = at;
        end = at + s_.size();
        return FOUND;
    }

private:
    std::string s_;
};

}  // namespace

bool translate_pattern(std::string_view pattern, std::string& out, std::string& error) {
    return Translator(pattern).run(out, error);
}

Result<std::unique_ptr<Matcher>, std::string> pcre_pattern(std::string_view pattern) {
    std::string text, error;
    if (!translate_pattern(pattern, text, error)) return error;
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    if (!cc) return std::string("out of memory compiling the pattern");
    pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
    pcre2_set_parens_nest_limit(cc, 100);
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_MULTILINE | PCRE2_NEVER_BACKSLASH_C, &err, &offset, cc);
    pcre2_compile_context_free(cc);
    if (!code) return "pattern is not accepted: " + pcre_message(err);
    // Without JIT (a platform without it) the interpreter runs under the
    // same limits.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    return std::unique_ptr<Matcher>(std::make_unique<PcreMatcher>(code));
}

std::unique_ptr<Matcher> literal_pattern(std::string_view s) { return std::make_unique<LiteralMatcher>(s); }

}  // namespace vona::bpe::pretok

/*
 * Turns a JSON pre_tokenizer description into a plan of steps and runs that plan to split text
 * into pieces. add_steps flattens nested Sequences into one list of Step records. build then drops
 * a trailing map-only ByteLevel, marks a lone regex ByteLevel as GPT-2, and decides whether the
 * first step has known cut places. split runs each step over every piece the previous step
 * produced, alternating between two thread-local piece lists, with the last step appending to the
 * caller's list. Runner applies one step by finding segments and folding them by a Behavior; steps
 * after a ByteLevel run on the alphabet form and are mapped back to byte spans.
 */
#include "pretokenizers.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bytelevel.h"
#include "pattern_matchers.h"
#include "regex.h"
#include "unicode.h"
#include "utf8.h"

namespace vona::bpe {

namespace {

using pretok::Matcher;

// The step kinds a plan can run; a Sequence is flattened into its items, so it has no kind of its
// own.
enum class Kind { ByteLevel, Split, Digits, Punctuation, Whitespace, WhitespaceSplit };
// How emit folds matches and the text between them into pieces.
enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// One step of the plan; each field other than kind and behavior is read only for the kind named
// beside it.
struct Step {
    Kind kind;
    bool add_prefix_space = false;  // ByteLevel
    bool use_regex = false;         // ByteLevel
    Behavior behavior = Behavior::Isolated;
    bool invert = false;                     // Split
    bool individual_digits = false;          // Digits
    std::shared_ptr<const Matcher> matcher;  // Split
};

}  // namespace

// The steps in run order, with facts that build works out once for split and the queries.
struct PreTokenizer::Plan {
    std::vector<Step> steps;
    // Steps from this index on see the byte-level alphabet form of their
    // pieces (they come after a ByteLevel step, as `tokenizers` runs them).
    size_t mapped_from = SIZE_MAX;
    // Set by the first ByteLevel step read; a second one is refused while loading.
    bool byte_level = false;
    // True only for a plan of exactly one ByteLevel step with use_regex and no prefix blank.
    bool gpt2 = false;
    // Set when a Split pattern falls back to the general regex engine, whose search may fail or
    // run out of time; such a plan keeps restarts at NONE.
    bool can_fail = false;
    // NONE unless build finds that the first step's cut places are known.
    PreTokenizer::Restarts restarts = PreTokenizer::Restarts::NONE;
};

namespace {

using Error = std::string;

// An empty result for a missing or non-string "type", which add_steps reports as having no type.
std::string type_name(const json::Value& v) {
    const json::Value* t = v.get("type");
    return t && t->is_string() ? t->string : std::string();
}

// A required boolean field, as `tokenizers` reads them.
bool read_bool(const json::Value& v, const char* component, const char* key, bool* out, std::string& error,
               const bool* fallback = nullptr) {
    // The fallback covers only an absent field: a field that is present but not a boolean is an
    // error even when a fallback is given.
    const json::Value* f = v.get(key);
    if (!f) {
        if (fallback) {
            *out = *fallback;
            return true;
        }
        error = std::string("pre_tokenizer ") + component + ": missing field \"" + key + "\"";
        return false;
    }
    if (!f->is_bool()) {
        error = std::string("pre_tokenizer ") + component + ": \"" + key + "\" is " + f->kind_name() + ", not a boolean";
        return false;
    }
    *out = f->boolean;
    return true;
}

// Not required (Punctuation) means a missing field reads as Isolated; a non-string or unknown name
// fails, naming the kind or the string in the message.
bool read_behavior(const json::Value& v, const char* component, Behavior* out, std::string& error, bool required) {
    const json::Value* f = v.get("behavior");
    if (!f) {
        if (!required) {
            *out = Behavior::Isolated;
            return true;
        }
        error = std::string("pre_tokenizer ") + component + ": missing field \"behavior\"";
        return false;
    }
    static const std::pair<const char*, Behavior> NAMES[] = {
        {"Removed", Behavior::Removed},
        {"Isolated", Behavior::Isolated},
        {"MergedWithPrevious", Behavior::MergedWithPrevious},
        {"MergedWithNext", Behavior::MergedWithNext},
        {"Contiguous", Behavior::Contiguous},
    };
    if (f->is_string())
        for (auto& [name, b] : NAMES)
            if (f->string == name) {
                *out = b;
                return true;
            }
    error = std::string("pre_tokenizer ") + component + ": unknown behavior " +
            (f->is_string() ? "\"" + f->string + "\"" : std::string(f->kind_name()));
    return false;
}

// Appends the steps of v to plan in order. depth counts enclosing Sequences, so a Sequence found
// at depth 17 fails and at most 17 Sequences nest.
bool add_steps(const json::Value& v, PreTokenizer::Plan& plan, std::string& error, int depth) {
    if (!v.is_object()) {
        error = std::string("pre_tokenizer is ") + v.kind_name() + ", not an object";
        return false;
    }
    const std::string type = type_name(v);
    Step s{};
    if (type == "Sequence") {
        if (depth > 16) {
            error = "pre_tokenizer Sequence: nested too deeply";
            return false;
        }
        const json::Value* list = v.get("pretokenizers");
        if (!list) {
            error = "pre_tokenizer Sequence: missing field \"pretokenizers\"";
            return false;
        }
        if (!list->is_array()) {
            error = std::string("pre_tokenizer Sequence: \"pretokenizers\" is ") + list->kind_name() + ", not an array";
            return false;
        }
        // Items go into the same plan in turn, so a Sequence is just its items' steps inline; the
        // first failing item stops the load with its error.
        for (const json::Value& item : list->items)
            if (!add_steps(item, plan, error, depth + 1)) return false;
        return true;
    } else if (type == "ByteLevel") {
        s.kind = Kind::ByteLevel;
        bool trim = false;
        const bool yes = true, no = false;
        // A bare {"type": "ByteLevel"} has always loaded here with GPT-2's
        // rules (tokenizers itself wants every field): missing fields keep them.
        if (!read_bool(v, "ByteLevel", "add_prefix_space", &s.add_prefix_space, error, &no) ||
            !read_bool(v, "ByteLevel", "trim_offsets", &trim, error, &no) ||
            !read_bool(v, "ByteLevel", "use_regex", &s.use_regex, error, &yes))
            return false;
        if (plan.byte_level) {
            // Its pieces would be mapped twice.
            error = "pre_tokenizer ByteLevel: a second ByteLevel step is not supported";
            return false;
        }
        plan.byte_level = true;
        // This step is pushed at index steps.size(), so only later steps see the alphabet form: a
        // ByteLevel at index 2 gives mapped_from 3.
        plan.mapped_from = plan.steps.size() + 1;
    } else if (type == "Split") {
        s.kind = Kind::Split;
        const json::Value* pattern = v.get("pattern");
        if (!pattern) {
            error = "pre_tokenizer Split: missing field \"pattern\"";
            return false;
        }
        if (!read_behavior(v, "Split", &s.behavior, error, true) || !read_bool(v, "Split", "invert", &s.invert, error))
            return false;
        // The pattern must be an object with exactly one member whose value is a string.
        if (!pattern->is_object() || pattern->members.size() != 1 || !pattern->members[0].second.is_string()) {
            error = "pre_tokenizer Split: pattern is not {\"Regex\": ...} or {\"String\": ...}";
            return false;
        }
        const std::string& key = pattern->members[0].first;
        const std::string& text = pattern->members[0].second.string;
        if (key == "String") {
            s.matcher = pretok::literal_pattern(text);
        } else if (key == "Regex") {
            // A pattern the known matchers cover needs no time budget; only the general-engine
            // fallback marks the plan as able to fail.
            if (auto known = pretok::known_pattern(text)) {
                s.matcher = std::move(known);
            } else {
                auto m = pretok::pcre_pattern(text);
                if (!m) {
                    error = "pre_tokenizer Split: " + m.error();
                    return false;
                }
                s.matcher = std::move(m.value());
                plan.can_fail = true;
            }
        } else {
            error = "pre_tokenizer Split: pattern kind \"" + key + "\" is not supported";
            return false;
        }
    } else if (type == "Digits") {
        s.kind = Kind::Digits;
        if (!read_bool(v, "Digits", "individual_digits", &s.individual_digits, error)) return false;
    } else if (type == "Punctuation") {
        s.kind = Kind::Punctuation;
        if (!read_behavior(v, "Punctuation", &s.behavior, error, false)) return false;
    } else if (type == "Whitespace") {
        s.kind = Kind::Whitespace;
    } else if (type == "WhitespaceSplit") {
        s.kind = Kind::WhitespaceSplit;
    } else if (type.empty()) {
        error = "pre_tokenizer has no \"type\"";
        return false;
    } else {
        error = "pre_tokenizer \"" + type + "\" is not supported";
        return false;
    }
    // Every kind that reaches here, not just Split, pushes its one step.
    plan.steps.push_back(std::move(s));
    return true;
}

// ---- running a plan ----

struct Segment {
    // A half-open byte span of the piece being split: a match (or a matching character) or the
    // text between matches.
    size_t start, end;
    bool is_match;
};

// Character predicates of the built-in steps, as `tokenizers` defines them
// (Rust's char methods): numeric is Nd Nl No, white space is White_Space,
// punctuation is the P categories or ASCII punctuation.
inline uint8_t category_at(const unsigned char* p, size_t i, size_t n, size_t& len) {
    // A lead byte whose sequence would run past the end counts as one byte of category Cn, which
    // no predicate matches.
    unsigned char b = p[i];
    if (b < 0x80) {
        len = 1;
        return unicode::category(b);
    }
    size_t want = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + want > n) {
        len = 1;
        return unicode::Cn;
    }
    uint32_t cp = utf8::decode(p + i, len);
    return unicode::category(cp);
}

// `tokenizers` takes its punctuation from a crate with older Unicode data:
// these P characters of Unicode 16 are not punctuation there (assigned or
// moved into P since), and U+166D U+111C9 still are (So and Po now).
constexpr uint32_t NOT_PUNCTUATION_THERE[][2] = {
    {0x61D, 0x61D},     {0x9FD, 0x9FD},     {0xA76, 0xA76},     {0xC77, 0xC77},     {0xC84, 0xC84},
    {0x1B4E, 0x1B4F},   {0x1B7D, 0x1B7F},   {0x2E43, 0x2E4F},   {0x2E52, 0x2E5D},   {0x10D6E, 0x10D6E},
    {0x10EAD, 0x10EAD}, {0x10F55, 0x10F59}, {0x10F86, 0x10F89}, {0x113D4, 0x113D5}, {0x113D7, 0x113D8},
    {0x1144B, 0x1144F}, {0x1145A, 0x1145B}, {0x1145D, 0x1145D}, {0x11660, 0x1166C}, {0x116B9, 0x116B9},
    {0x1183B, 0x1183B}, {0x11944, 0x11946}, {0x119E2, 0x119E2}, {0x11A3F, 0x11A46}, {0x11A9A, 0x11A9C},
    {0x11A9E, 0x11AA2}, {0x11B00, 0x11B09}, {0x11BE1, 0x11BE1}, {0x11C41, 0x11C45}, {0x11C70, 0x11C71},
    {0x11EF7, 0x11EF8}, {0x11F43, 0x11F4F}, {0x11FFF, 0x11FFF}, {0x12FF1, 0x12FF2}, {0x16D6D, 0x16D6F},
    {0x16E97, 0x16E9A}, {0x16FE2, 0x16FE2}, {0x1E5FF, 0x1E5FF}, {0x1E95E, 0x1E95F},
};

// The two listed code points count first; any other needs a P category and must lie outside every
// range of the table.
bool punctuation_there(uint32_t cp, uint8_t cat) {
    if (cp == 0x166D || cp == 0x111C9) return true;
    if (!(unicode::gc_bit(cat) & unicode::GC_P)) return false;
    for (const auto& r : NOT_PUNCTUATION_THERE)
        if (cp >= r[0] && cp <= r[1]) return false;
    return true;
}

// Punctuation in ASCII is printable, non-blank, and neither letter nor digit: OR-ing 0x20
// lowercases letters, so 'A' (0x41) becomes 'a' and is rejected, while '_' (0x5F) becomes 0x7F and
// is kept. Beyond ASCII, len > 1 rejects the lone bytes of a cut sequence.
bool char_matches(Kind kind, uint8_t cat, const unsigned char* p, size_t len) {
    const unsigned char first_byte = *p;
    switch (kind) {
        case Kind::Digits: {
            if (unicode::gc_bit(cat) & unicode::GC_N) return true;
            // Rust's is_numeric in `tokenizers` already knows the digits
            // and numbers added by Unicode 17.
            if (len != 4) return false;
            size_t l;
            uint32_t cp = utf8::decode(p, l);
            return (cp >= 0x11DE0 && cp <= 0x11DE9) || (cp >= 0x16FF4 && cp <= 0x16FF6);
        }
        case Kind::WhitespaceSplit: return cat & unicode::GC_SPACE;
        case Kind::Punctuation:
            if (first_byte < 0x80)
                return first_byte > 0x20 && first_byte < 0x7F && !((first_byte | 0x20) >= 'a' && (first_byte | 0x20) <= 'z') &&
                       !(first_byte >= '0' && first_byte <= '9');
            {
                size_t l;
                return len > 1 && punctuation_there(utf8::decode(p, l), cat);
            }
        default: return false;
    }
}

// Applies steps to pieces for one split call, keeping its time budget and reusing its segment
// buffers from piece to piece.
class Runner {
public:
    // error is the caller's string, which the matcher also writes on failure; text_bytes sets the
    // time budget.
    Runner(std::string& error, size_t text_bytes) : error_(error), text_bytes_(text_bytes) {}

    // When set, pieces are recorded as spans of the piece given to apply()
    // instead of being appended (not for ByteLevel, whose blank is no span).
    std::vector<Segment>* spans = nullptr;

    // Applies one step to piece, appending the resulting pieces to out.
    bool apply(const Step& s, std::string_view piece, PieceList& out) {
        switch (s.kind) {
            case Kind::ByteLevel: return byte_level(s, piece, out);
            case Kind::Whitespace: return whitespace(piece, out);
            case Kind::Split: {
                segments_.clear();
                if (!find_segments(*s.matcher, piece)) return false;
                // Invert swaps which segments count as matches before the behavior folds them.
                if (s.invert)
                    for (Segment& g : segments_) g.is_match = !g.is_match;
                emit(s.behavior, piece, out);
                return true;
            }
            default: {
                segments_.clear();
                predicate_segments(s.kind, piece);
                // Digits with individual_digits keep each digit its own piece (each one is a
                // segment); otherwise Contiguous joins a run of digits into one. WhitespaceSplit
                // drops the blank characters.
                Behavior b = s.kind == Kind::Digits ? (s.individual_digits ? Behavior::Isolated : Behavior::Contiguous)
                             : s.kind == Kind::WhitespaceSplit ? Behavior::Removed
                                                                : s.behavior;
                emit(b, piece, out);
                return true;
            }
        }
    }

private:
    // With spans set, the offsets index the mapped piece, and run_step converts them back to raw
    // bytes.
    void put(std::string_view piece, size_t a, size_t e, PieceList& out) {
        if (spans)
            spans->push_back({a, e, true});
        else
            out.push(piece.substr(a, e - a));
    }

    bool byte_level(const Step& s, std::string_view piece, PieceList& out) {
        // A blank is added only when the piece does not already start with one; an empty piece
        // becomes " ". prefixed_ is reused, so piece points into it only for this call.
        if (s.add_prefix_space && (piece.empty() || piece[0] != ' ')) {
            prefixed_.assign(1, ' ');
            prefixed_.append(piece);
            piece = prefixed_;
        }
        // Without the regex the whole piece is one piece, and an empty one is dropped.
        if (!s.use_regex) {
            if (!piece.empty()) out.push(piece);
            return true;
        }
        PRETOKENIZE_REGEX().for_each(piece, [&](size_t a, size_t b) { put(piece, a, b, out); });
        return true;
    }

    // \w+|[^\w\s]+, keeping the matches only. `tokenizers` runs this one on
    // Rust's regex crate, not Oniguruma: \w is Alphabetic, M, Nd, Pc,
    // Join_Control (Oniguruma's differs), \s White_Space.
    bool whitespace(std::string_view piece, PieceList& out) {
        const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
        const size_t n = piece.size();
        size_t i = 0;
        // Classifies the character at `at` and sets its byte length; a lead byte whose sequence
        // would pass the end is one byte of class other.
        auto cls = [&](size_t at, size_t& len) -> int {  // 0 space, 1 word, 2 other
            uint32_t cp;
            unsigned char b = p[at];
            if (b < 0x80) {
                len = 1;
                cp = b;
            } else {
                size_t want = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
                if (at + want > n) {
                    len = 1;
                    return 2;
                }
                cp = utf8::decode(p + at, len);
            }
            uint16_t bits = unicode::classes(cp);
            return (bits & unicode::WORD) ? 1 : (bits & unicode::SPACE) ? 0 : 2;
        };
        // Each run of one class (word or other) is a piece and blank runs are skipped: "ab, c"
        // gives "ab", "," and "c".
        while (i < n) {
            size_t len;
            int k = cls(i, len);
            if (k == 0) {
                i += len;
                continue;
            }
            size_t j = i + len;
            while (j < n) {
                size_t l;
                if (cls(j, l) != k) break;
                j += l;
            }
            put(piece, i, j, out);
            i = j;
        }
        return true;
    }

    // The matches of the pattern and the text between them, as Oniguruma's
    // find iterator in `tokenizers` yields them: an empty match right where
    // the previous match ended is skipped (the search moves one character on).
    bool find_segments(const Matcher& m, std::string_view piece) {
        const size_t n = piece.size();
        size_t search = 0, prev = 0;
        size_t last_match_end = SIZE_MAX;
        // The search runs up to n inclusive so that an empty match at the very end can still be
        // found.
        while (search <= n) {
            size_t a, b;
            Matcher::Found f = m.find(piece, search, a, b, error_);
            if (f == Matcher::FAILED) return false;
            if (m.can_fail() && !in_time()) return false;
            if (f == Matcher::NONE) break;
            // An empty match where the last match ended moves the search on one whole character,
            // or one byte when the sequence is cut short, and searches again.
            if (a == b && last_match_end == b) {
                if (search >= n) break;
                size_t len = utf8::seq_len(static_cast<unsigned char>(piece[search]));
                search += search + len <= n ? len : 1;
                continue;
            }
            // The text between the previous match and this one, when not empty, is a non-match
            // segment.
            if (a > prev) segments_.push_back({prev, a, false});
            segments_.push_back({a, b, true});
            prev = b;
            search = b;
            last_match_end = b;
        }
        // Any text after the last match is a final non-match segment.
        if (prev < n) segments_.push_back({prev, n, false});
        return true;
    }

    // Each matching character is its own match segment and each run of others one non-match:
    // Digits over "a12" gives [0,1), [1,2) and [2,3), the last two matches.
    void predicate_segments(Kind kind, std::string_view piece) {
        const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
        const size_t n = piece.size();
        size_t prev = 0;
        for (size_t i = 0; i < n;) {
            size_t len;
            uint8_t cat = category_at(p, i, n, len);
            if (char_matches(kind, cat, p + i, len)) {
                if (prev < i) segments_.push_back({prev, i, false});
                segments_.push_back({i, i + len, true});
                prev = i + len;
            }
            i += len;
        }
        if (prev < n) segments_.push_back({prev, n, false});
    }

    // The behaviors as `tokenizers` folds them; empty pieces are dropped.
    void emit(Behavior b, std::string_view piece, PieceList& out) {
        auto push = [&](size_t a, size_t e) {
            if (e > a) put(piece, a, e, out);
        };
        // Every case pushes through push, which drops empty spans.
        switch (b) {
            case Behavior::Isolated:
                for (const Segment& g : segments_) push(g.start, g.end);
                return;
            case Behavior::Removed:
                for (const Segment& g : segments_)
                    if (!g.is_match) push(g.start, g.end);
                return;
            case Behavior::MergedWithPrevious:
            case Behavior::Contiguous: {
                merged_.clear();
                bool previous_match = false;
                for (const Segment& g : segments_) {
                    // MergedWithPrevious joins a match onto a preceding non-match ("a", "-", "b"
                    // gives "a-", "b"); Contiguous joins neighbours of the same kind ("a", "1",
                    // "2", "b" gives "a", "12", "b"). A first segment has nothing to join and is
                    // pushed.
                    bool join = b == Behavior::MergedWithPrevious ? (g.is_match && !previous_match)
                                                                   : (g.is_match == previous_match);
                    if (join && !merged_.empty())
                        merged_.back().end = g.end;
                    else
                        merged_.push_back(g);
                    previous_match = g.is_match;
                }
                for (const Segment& g : merged_) push(g.start, g.end);
                return;
            }
            // Walking backwards joins a match onto the segment after it, so merged_ is built in
            // reverse and pushed back to front: "a", "-", "b" gives "a", "-b".
            case Behavior::MergedWithNext: {
                merged_.clear();
                bool previous_match = false;
                for (size_t k = segments_.size(); k-- > 0;) {
                    const Segment& g = segments_[k];
                    if (g.is_match && !previous_match && !merged_.empty())
                        merged_.back().start = g.start;
                    else
                        merged_.push_back(g);
                    previous_match = g.is_match;
                }
                for (size_t k = merged_.size(); k-- > 0;) push(merged_[k].start, merged_[k].end);
                return;
            }
        }
    }

    // The match limits stop catastrophic backtracking inside one search;
    // a pattern that is slow in a polynomial way (each search scanning far
    // ahead) is stopped by a time budget for the whole split: a generous
    // second plus a microsecond per byte, far above what sound patterns need.
    bool in_time() {
        // The clock is read only on every 64th search, and the deadline is set at the 64th. A
        // 1,048,576-byte text gets one second plus 1,048,576 microseconds from then.
        if (++searches_ % 64 != 0) return true;
        auto now = std::chrono::steady_clock::now();
        if (searches_ == 64) {
            deadline_ = now + std::chrono::seconds(1) + std::chrono::microseconds(text_bytes_);
            return true;
        }
        if (now <= deadline_) return true;
        error_ = "pattern takes too long on this text (over a second plus a microsecond per byte)";
        return false;
    }

    // The caller's error string: in_time writes its message here, and the matcher's failures land
    // here too.
    std::string& error_;
    size_t text_bytes_;
    uint64_t searches_ = 0;
    std::chrono::steady_clock::time_point deadline_{};
    std::vector<Segment> segments_, merged_;
    std::string prefixed_;
};

// Per-thread scratch of split(): two piece lists for the steps between
// the first and the last, and the alphabet form of a piece.
struct Scratch {
    // a and b alternate as the input and output of the middle steps; spans and mapped serve the
    // steps after ByteLevel.
    PieceList a, b;
    std::vector<Segment> spans;
    std::string mapped;
};

}  // namespace

// Loads the steps, then works out the plan's flags from the final list, after the trailing
// ByteLevel is dropped.
Result<PreTokenizer, std::string> PreTokenizer::build(const json::Value& v) {
    auto plan = std::make_shared<Plan>();
    std::string error;
    if (!add_steps(v, *plan, error, 0)) return error;
    // A ByteLevel step that neither splits nor adds a blank only maps; as
    // the last step, the caller's mapping does that.
    if (!plan->steps.empty()) {
        const Step& last = plan->steps.back();
        // Dropping the step can leave a plan with no steps, which split treats as one whole piece.
        if (last.kind == Kind::ByteLevel && !last.use_regex && !last.add_prefix_space) plan->steps.pop_back();
    }
    plan->gpt2 = plan->steps.size() == 1 && plan->steps[0].kind == Kind::ByteLevel && plan->steps[0].use_regex &&
                 !plan->steps[0].add_prefix_space;
    // Only a plan that cannot fail gets restarts, judged by its first step alone; a Split folding
    // Contiguous gets none.
    if (!plan->can_fail && !plan->steps.empty()) {
        const Step& first = plan->steps[0];
        if (first.kind == Kind::ByteLevel && first.use_regex && !first.add_prefix_space)
            plan->restarts = Restarts::GPT2;
        else if (first.kind == Kind::Split && first.behavior != Behavior::Contiguous &&
                 first.matcher->has_restarts())
            plan->restarts = Restarts::SCANNER;
    }
    return PreTokenizer(std::move(plan));
}

bool PreTokenizer::has_byte_level() const { return plan_->byte_level; }
bool PreTokenizer::is_gpt2() const { return plan_->gpt2; }
bool PreTokenizer::can_fail() const { return plan_->can_fail; }
PreTokenizer::Restarts PreTokenizer::restarts() const { return plan_->restarts; }

// False for any plan but SCANNER, so GPT2 plans are cut by the caller's own rule.
bool PreTokenizer::restarts_at(std::string_view text, size_t p) const {
    return plan_->restarts == Restarts::SCANNER && plan_->steps[0].matcher->restarts_at(text, p);
}

bool PreTokenizer::split(std::string_view text, PieceList& out, std::string& error) const {
    // Empty text adds no pieces, not even an empty one.
    if (text.empty()) return true;
    // Piece ends are 32-bit; a blank may be added before every piece.
    if (text.size() > (UINT32_MAX - out.text.size()) / 2) {
        error = "pre_tokenizer: text too long for one split (4 GiB)";
        return false;
    }
    const std::vector<Step>& steps = plan_->steps;
    // With no steps the whole text is one piece.
    if (steps.empty()) {
        out.push(text);
        return true;
    }
    // Reused by later calls on the same thread, so its buffers keep their capacity.
    thread_local Scratch scratch;
    Runner runner(error, text.size());
    // Prefixes whatever Runner or the matcher wrote into error.
    auto fail = [&] {
        error = "pre_tokenizer Split: " + error;
        return false;
    };

    // One step on one piece, into dst: in the alphabet form when the step
    // comes after ByteLevel, with the pieces' bounds carried back to bytes
    // (each alphabet character is one byte).
    auto run_step = [&](size_t k, std::string_view piece, PieceList& dst) -> bool {
        // Steps before mapped_from split the raw bytes directly.
        if (k < plan_->mapped_from) return runner.apply(steps[k], piece, dst);
        byte_level_encode(piece, scratch.mapped);
        scratch.spans.clear();
        runner.spans = &scratch.spans;
        bool ok = runner.apply(steps[k], scratch.mapped, dst);
        runner.spans = nullptr;
        if (!ok) return false;
        // Spans of the alphabet form to bytes: one byte per character.
        size_t mapped_pos = 0, raw_pos = 0;
        const auto advance = [&](size_t to) {
            raw_pos += utf8::count_chars(std::string_view(scratch.mapped).substr(mapped_pos, to - mapped_pos));
            mapped_pos = to;
        };
        for (const Segment& g : scratch.spans) {
            advance(g.start);
            size_t raw_start = raw_pos;
            advance(g.end);
            // Pieces are always pushed as raw-byte substrings, so later steps and the caller never
            // see the alphabet form.
            dst.push(piece.substr(raw_start, raw_pos - raw_start));
        }
        return true;
    };

    // A single step writes straight into out, skipping the scratch lists.
    if (steps.size() == 1) {
        if (!run_step(0, text, out)) return fail();
        return true;
    }
    // cur holds the pieces of the step just run; the next step reads them and writes into next or,
    // at the end, into out.
    PieceList* cur = &scratch.a;
    PieceList* next = &scratch.b;
    cur->clear();
    if (!run_step(0, text, *cur)) return fail();
    for (size_t k = 1; k < steps.size(); ++k) {
        // The last step appends to out without clearing it, keeping whatever the caller already
        // had there.
        PieceList* dst = k + 1 == steps.size() ? &out : next;
        if (dst != &out) dst->clear();
        for (size_t i = 0; i < cur->size(); ++i)
            if (!run_step(k, (*cur)[i], *dst)) return fail();
        // After the swap, cur is the list just filled; the spent list becomes next and is cleared
        // before its next use.
        std::swap(cur, next);
    }
    return true;
}

}  // namespace vona::bpe

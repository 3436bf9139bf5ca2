// Building a tokenizer.json "normalizer" value into a flat list of steps,
// and running them.
#include "normalizers.h"

#include <cstring>
#include <variant>

#include "unicode.h"
#include "utf8.h"

namespace vona::bpe {

namespace {

struct FormStep {
    UnicodeForm form;
};
struct LowercaseStep {};
struct StripStep {
    bool left;
    bool right;
};
struct ReplaceStep {
    std::string pattern;
    std::string content;
    std::vector<size_t> border;  // KMP failure table, for long patterns only
};

// Patterns up to this length are searched with find() (at most this many
// compares per byte); longer ones with KMP, so a hostile file's long pattern
// stays linear.
constexpr size_t SHORT_PATTERN = 16;

// Builds the KMP failure table: border[i+1] is the length of the longest proper prefix of the
// pattern that is also a suffix of its first i+1 bytes, and border[0] and border[1] stay 0. For a
// pattern beginning "aaab" the entries begin 0, 0, 1, 2, 0.
void prepare(ReplaceStep& r) {
    // Short patterns leave border empty, and find_pattern takes an empty border as the signal to
    // use find().
    if (r.pattern.size() <= SHORT_PATTERN) return;
    const std::string& p = r.pattern;
    r.border.assign(p.size() + 1, 0);
    size_t k = 0;
    for (size_t i = 1; i < p.size(); ++i) {
        while (k > 0 && p[i] != p[k]) k = r.border[k];
        if (p[i] == p[k]) ++k;
        r.border[i + 1] = k;
    }
}

// The start of the first match of r.pattern in text at or after pos, or npos.
size_t find_pattern(const ReplaceStep& r, std::string_view text, size_t pos) {
    // Only a pattern longer than SHORT_PATTERN has a table, so this covers every short pattern.
    if (r.border.empty()) return text.find(r.pattern, pos);
    const std::string& p = r.pattern;
    // k is the number of pattern bytes matched so far; it starts at 0 on every call, so no partial
    // match carries over from an earlier call.
    size_t k = 0;
    for (size_t i = pos; i < text.size(); ++i) {
        while (k > 0 && text[i] != p[k]) k = r.border[k];
        if (text[i] == p[k]) ++k;
        // k equals the pattern length only on a full match ending at i. For a 20-byte pattern
        // ending at i = 29, the match starts at 29 + 1 - 20 = 10.
        if (k == p.size()) return i + 1 - k;
    }
    return std::string_view::npos;
}
struct PrependStep {
    std::string prepend;
};

// White space here is the SPACE class of the unicode tables, not only ASCII blanks.
bool is_white_space(uint32_t cp) { return (unicode::classes(cp) & unicode::SPACE) != 0; }

// Appends text without its leading and/or trailing white space; the two loops never cross, so
// all-white-space text appends nothing.
void strip(const StripStep& s, std::string_view text, std::string& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t begin = 0, end = text.size();
    if (s.left) {
        while (begin < end) {
            size_t len;
            uint32_t cp = utf8::decode(p + begin, len);
            if (!is_white_space(cp)) break;
            begin += len;
        }
    }
    if (s.right) {
        while (end > begin) {
            size_t start = end - 1;
            while (start > begin && (p[start] & 0xC0) == 0x80) --start;
            size_t len;
            uint32_t cp = utf8::decode(p + start, len);
            if (!is_white_space(cp)) break;
            end = start;
        }
    }
    out.append(text.data() + begin, end - begin);
}

// Replaces matches from left to right without overlaps. For pattern "aa" and content "b", the text
// "aaa" becomes "ba".
void replace(const ReplaceStep& r, std::string_view text, std::string& out) {
    size_t pos = 0;
    while (true) {
        size_t hit = find_pattern(r, text, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.data() + pos, hit - pos);
        out += r.content;
        // The search resumes after the whole match, so the inserted content is never searched
        // again. The pattern is never empty, so pos always advances.
        pos = hit + r.pattern.size();
    }
    out.append(text.data() + pos, text.size() - pos);
}

using Refusal = std::string;

const json::Value* member(const json::Value& v, const char* key) { return v.get(key); }

// Reads a required string member; on a fault sets err.
bool get_string(const json::Value& v, const char* type, const char* key, std::string& dst, Refusal& err) {
    const json::Value* m = member(v, key);
    if (m == nullptr) {
        err = std::string("normalizer ") + type + ": missing \"" + key + "\"";
        return false;
    }
    if (!m->is_string()) {
        err = std::string("normalizer ") + type + ": \"" + key + "\" must be a string, not " + m->kind_name();
        return false;
    }
    if (!utf8::valid(m->string)) {
        // The steps splice these strings into text that must stay valid.
        err = std::string("normalizer ") + type + ": \"" + key + "\" is not valid UTF-8";
        return false;
    }
    dst = m->string;
    return true;
}

bool get_bool(const json::Value& v, const char* type, const char* key, bool& dst, Refusal& err) {
    const json::Value* m = member(v, key);
    if (m == nullptr) {
        err = std::string("normalizer ") + type + ": missing \"" + key + "\"";
        return false;
    }
    if (!m->is_bool()) {
        err = std::string("normalizer ") + type + ": \"" + key + "\" must be a boolean, not " + m->kind_name();
        return false;
    }
    dst = m->boolean;
    return true;
}

}  // namespace

struct Normalizer::Step {
    std::variant<FormStep, LowercaseStep, StripStep, ReplaceStep, PrependStep> op;

    // Appends the step's result to out and never clears it; apply relies on this to write the last
    // step straight into the caller's string.
    void run(std::string_view text, std::string& out) const {
        if (auto* f = std::get_if<FormStep>(&op)) {
            normalize_unicode(f->form, text, out);
        } else if (std::holds_alternative<LowercaseStep>(op)) {
            lowercase(text, out);
        } else if (auto* s = std::get_if<StripStep>(&op)) {
            strip(*s, text, out);
        } else if (auto* r = std::get_if<ReplaceStep>(&op)) {
            replace(*r, text, out);
        } else if (auto* pre = std::get_if<PrependStep>(&op)) {
            // An empty text stays empty, with no prefix added.
            if (!text.empty()) out += pre->prepend;
            out.append(text);
        }
    }
};

namespace {

// Appends the steps of v (a Sequence contributes its members' steps, in
// order). depth bounds the nesting of Sequences that a file can ask for.
bool add_steps(const json::Value& v, std::vector<Normalizer::Step>& steps, Refusal& err, int depth) {
    // Each nested Sequence adds one to depth, so at most 65 levels of objects are read before
    // refusing.
    if (depth > 64) {
        err = "normalizer Sequence: nested too deeply";
        return false;
    }
    if (!v.is_object()) {
        err = std::string("normalizer must be an object, not ") + v.kind_name();
        return false;
    }
    const json::Value* t = v.get("type");
    if (t == nullptr) {
        err = "normalizer: missing \"type\"";
        return false;
    }
    if (!t->is_string()) {
        err = std::string("normalizer: \"type\" must be a string, not ") + t->kind_name();
        return false;
    }
    const std::string& type = t->string;
    if (type == "Sequence") {
        const json::Value* list = v.get("normalizers");
        if (list == nullptr) {
            err = "normalizer Sequence: missing \"normalizers\"";
            return false;
        }
        if (!list->is_array()) {
            err = std::string("normalizer Sequence: \"normalizers\" must be an array, not ") + list->kind_name();
            return false;
        }
        // A fault in any member stops the whole build, and err holds that member's message.
        for (const json::Value& item : list->items) {
            if (!add_steps(item, steps, err, depth + 1)) return false;
        }
        return true;
    }
    if (type == "NFC" || type == "NFD" || type == "NFKC" || type == "NFKD") {
        UnicodeForm f = type == "NFC"    ? UnicodeForm::NFC
                        : type == "NFD"  ? UnicodeForm::NFD
                        : type == "NFKC" ? UnicodeForm::NFKC
                                         : UnicodeForm::NFKD;
        steps.push_back({FormStep{f}});
        return true;
    }
    if (type == "Lowercase") {
        steps.push_back({LowercaseStep{}});
        return true;
    }
    if (type == "Strip") {
        StripStep s{};
        // Both keys are required even when one of them is false.
        if (!get_bool(v, "Strip", "strip_left", s.left, err) || !get_bool(v, "Strip", "strip_right", s.right, err)) return false;
        // A Strip with neither side set changes nothing, so it is validated but adds no step.
        if (s.left || s.right) steps.push_back({s});
        return true;
    }
    if (type == "Prepend") {
        PrependStep s;
        if (!get_string(v, "Prepend", "prepend", s.prepend, err)) return false;
        // An empty prefix would change nothing, so no step is kept.
        if (!s.prepend.empty()) steps.push_back({std::move(s)});
        return true;
    }
    if (type == "Replace") {
        ReplaceStep s;
        const json::Value* pat = v.get("pattern");
        if (pat == nullptr) {
            err = "normalizer Replace: missing \"pattern\"";
            return false;
        }
        // The object must have exactly one member, and its key selects the pattern kind.
        if (!pat->is_object() || pat->members.size() != 1) {
            err = "normalizer Replace: \"pattern\" must be an object with one key, \"String\" or \"Regex\"";
            return false;
        }
        const std::string& kind = pat->members[0].first;
        if (kind == "Regex") {
            err = "normalizer Replace: Regex patterns are not supported";
            return false;
        }
        if (kind != "String") {
            err = "normalizer Replace: \"pattern\" must be an object with one key, \"String\" or \"Regex\"";
            return false;
        }
        // The pattern is read from the inner object, so its messages still name Replace.
        if (!get_string(*pat, "Replace", "String", s.pattern, err)) return false;
        if (s.pattern.empty()) {
            // The reference fails on such a file when it encodes; there is no
            // behaviour to match.
            err = "normalizer Replace: an empty pattern is not supported";
            return false;
        }
        if (!get_string(v, "Replace", "content", s.content, err)) return false;
        prepare(s);
        // When pattern and content are equal, the step would return its input unchanged, so it is
        // dropped after validation.
        if (s.pattern != s.content) steps.push_back({std::move(s)});
        return true;
    }
    // The type is quoted in the message only when it is at most 64 printable ASCII characters
    // without a double quote, so the message stays short and readable.
    bool plain = type.size() <= 64;
    for (char c : type) plain = plain && c >= 0x20 && c < 0x7F && c != '"';
    if (!plain) {
        err = "normalizer type is not supported";
    } else {
        err = "normalizer \"" + type + "\" is not supported";
    }
    return false;
}

}  // namespace

// A default normalizer has an empty list and acts as the identity.
Normalizer::Normalizer() : steps_(std::make_shared<const std::vector<Step>>()) {}

Result<Normalizer, std::string> Normalizer::build(const json::Value& v) {
    std::vector<Step> steps;
    Refusal err;
    if (!add_steps(v, steps, err, 0)) return Result<Normalizer, std::string>(std::move(err));
    // The list is shared and const, so copies of a Normalizer share one list of steps without
    // copying it.
    return Result<Normalizer, std::string>(Normalizer(std::make_shared<const std::vector<Step>>(std::move(steps))));
}

// A moved-from normalizer has no steps list: it acts as the identity.
bool Normalizer::identity() const { return !steps_ || steps_->empty(); }

void Normalizer::apply(std::string_view text, std::string& out) const {
    if (identity()) {
        out.append(text);
        return;
    }
    const std::vector<Step>& steps = *steps_;
    // A single step writes straight into out, with no scratch buffer.
    if (steps.size() == 1) {
        steps[0].run(text, out);
        return;
    }
    // Two per-thread buffers in turn (no allocation per call once warm); the
    // last step writes straight into out. Large buffers are released after
    // use so that one huge text does not pin memory in every thread.
    thread_local std::string scratch[2];
    std::string_view cur = text;
    // Step k reads cur (the text, or the other buffer) and writes scratch[k % 2], so a step's
    // input and output are never the same string. With three steps: text into scratch[0],
    // scratch[0] into scratch[1], then scratch[1] into out.
    for (size_t k = 0; k + 1 < steps.size(); ++k) {
        std::string& dst = scratch[k % 2];
        // clear() keeps the capacity, which is why a warm buffer needs no new allocation.
        dst.clear();
        steps[k].run(cur, dst);
        cur = dst;
    }
    steps.back().run(cur, out);
    for (std::string& b : scratch) {
        // Buffers above 4 MiB (1 << 22 bytes) are swapped with an empty string to release their
        // memory.
        if (b.capacity() > (size_t{1} << 22)) std::string().swap(b);
    }
}

}  // namespace vona::bpe

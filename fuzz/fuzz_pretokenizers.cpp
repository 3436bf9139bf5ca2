// The pre-tokenizer stage. Two kinds of runs, picked by byte 0:
//   - a known vocabulary pattern: its hand-written scanner (what a Split
//     with that exact text runs on) against the same text compiled for
//     PCRE2 by the checked translation, match for match. Both claim
//     Oniguruma's meaning, so any difference is a fault in one of them.
//   - a plan made from the input: up to four steps of any supported type,
//     Split patterns taken from the input bytes (mostly refused, which is
//     fine: the refusal must be a one-line message), behaviors and flags
//     from the input. Built; if accepted, split: pieces are never empty, a
//     failure carries a message, and when no step drops text or adds a
//     blank the pieces put together give back the text.
// Hostile patterns run under the PCRE2 match limits and the time budget,
// so no input may hang (libFuzzer's -timeout catches one that does).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "alphabet.h"
#include "fuzz_util.h"
#include "json_value.h"
#include "pattern_matchers.h"
#include "pretokenizers.h"

namespace {

using vona::json::Value;
using namespace vona::bpe;

constexpr size_t MAX_TEXT_BYTES = 512;

const char* const KNOWN[] = {
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
};
constexpr size_t N_KNOWN = sizeof(KNOWN) / sizeof(KNOWN[0]);

Value str(std::string s) {
    Value v;
    v.kind = Value::Kind::String;
    v.string = std::move(s);
    return v;
}
Value boolean(bool b) {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return v;
}
Value object(std::vector<std::pair<std::string, Value>> members) {
    Value v;
    v.kind = Value::Kind::Object;
    v.members = std::move(members);
    return v;
}

std::string show(std::string_view text, const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    std::string m = "text bytes:";
    for (unsigned char c : text) {
        char h[4];
        std::snprintf(h, sizeof h, " %02x", c);
        m += h;
    }
    m += "\n  scanner:";
    for (auto p : a) m += " [" + std::to_string(p.size()) + "]";
    m += "\n  pcre2:  ";
    for (auto p : b) m += " [" + std::to_string(p.size()) + "]";
    return m;
}

void known_against_pcre(size_t k, std::string_view text) {
    static std::vector<PreTokenizer> scanners;
    static std::vector<std::unique_ptr<pretok::Matcher>> engines;
    if (scanners.empty()) {
        for (const char* pattern : KNOWN) {
            Value v = object({{"type", str("Split")},
                              {"pattern", object({{"Regex", str(pattern)}})},
                              {"behavior", str("Isolated")},
                              {"invert", boolean(false)}});
            auto built = PreTokenizer::build(v);
            FUZZ_CHECK(built.ok() && !built.value().can_fail(), "a known pattern is not on its scanner");
            scanners.push_back(built.value());
            auto engine = pretok::pcre_pattern(pattern);
            FUZZ_CHECK(engine.ok(), "a known pattern is refused by the translation");
            engines.push_back(std::move(engine.value()));
        }
    }
    PieceList pieces;
    std::string error;
    FUZZ_CHECK(scanners[k].split(text, pieces, error), "a scanner failed");
    std::vector<std::string_view> a, b;
    for (size_t i = 0; i < pieces.size(); ++i) a.push_back(pieces[i]);
    size_t from = 0;
    while (from < text.size()) {
        size_t s, e;
        auto found = engines[k]->find(text, from, s, e, error);
        FUZZ_CHECK(found == pretok::Matcher::FOUND, error);
        FUZZ_CHECK(s == from && e > s, "the pattern does not tile the text");
        b.push_back(text.substr(s, e - s));
        from = e;
    }
    FUZZ_CHECK(a == b, show(text, a, b));
}

// A pattern from the input: bytes up to a 0xFF, mapped onto the characters
// patterns are made of, so that most of them parse.
std::string pattern_from(const uint8_t*& p, const uint8_t* end) {
    static const char* const PARTS[] = {"a", "b", " ", "\\s", "\\S", "\\d", "\\w", "\\W", "\\p{L}", "\\p{N}", "\\P{P}",
                                    "[", "]", "^", "-", "(", ")", "(?:", "(?=", "(?<!", "(?i)", "|", "*", "+", "?",
                                    "{2}", "{1,3}", "{,2}", "$", "\\A", "\\z", ".", "\\n", "\\x{e9}", "é", "ß",
                                    "'", "\\h", "\\b", "\\1", "(?<n>", "[[:alpha:]]", "&&", "{", "}", "\\"};
    constexpr size_t N = sizeof(PARTS) / sizeof(PARTS[0]);
    std::string out;
    while (p < end && *p != 0xFF && out.size() < 200) out += PARTS[*p++ % N];
    if (p < end) ++p;
    return out;
}

void random_plan(const uint8_t* p, size_t size) {
    const uint8_t* end = p + size;
    static const char* const BEHAVIORS[] = {"Removed", "Isolated", "MergedWithPrevious", "MergedWithNext", "Contiguous"};
    std::vector<Value> steps;
    bool drops = false, adds = false;
    size_t n_steps = p < end ? (*p++ % 4) + 1 : 1;
    for (size_t i = 0; i < n_steps && p < end; ++i) {
        uint8_t kind = *p++;
        uint8_t flags = p < end ? *p++ : 0;
        const char* behavior = BEHAVIORS[flags % 5];
        switch (kind % 7) {
            case 0: {
                bool prefix = flags & 8, regex = flags & 16;
                adds = adds || prefix;
                steps.push_back(object({{"type", str("ByteLevel")},
                                        {"add_prefix_space", boolean(prefix)},
                                        {"trim_offsets", boolean(true)},
                                        {"use_regex", boolean(regex)}}));
                break;
            }
            case 1: case 2: {
                bool invert = flags & 32;
                drops = drops || flags % 5 == 0;
                std::string pattern = pattern_from(p, end);
                steps.push_back(object({{"type", str("Split")},
                                        {"pattern", object({{(flags & 64) ? "String" : "Regex", str(pattern)}})},
                                        {"behavior", str(behavior)},
                                        {"invert", boolean(invert)}}));
                break;
            }
            case 3:
                steps.push_back(object({{"type", str("Digits")}, {"individual_digits", boolean(flags & 1)}}));
                break;
            case 4:
                drops = drops || flags % 5 == 0;
                steps.push_back(object({{"type", str("Punctuation")}, {"behavior", str(behavior)}}));
                break;
            case 5:
                drops = true;
                steps.push_back(object({{"type", str("Whitespace")}}));
                break;
            default:
                drops = true;
                steps.push_back(object({{"type", str("WhitespaceSplit")}}));
                break;
        }
    }
    Value plan;
    plan.kind = Value::Kind::Object;
    Value list;
    list.kind = Value::Kind::Array;
    list.items = std::move(steps);
    plan.members = {{"type", str("Sequence")}, {"pretokenizers", std::move(list)}};

    auto built = PreTokenizer::build(plan);
    if (!built.ok()) {
        const std::string& m = built.error();
        FUZZ_CHECK(fuzz::starts_with(m, "pre_tokenizer ") && m.find('\n') == std::string::npos, m);
        return;
    }
    size_t rest = static_cast<size_t>(end - p);
    std::string text = fuzz::from_alphabet(p, rest < MAX_TEXT_BYTES ? rest : MAX_TEXT_BYTES);
    PieceList pieces;
    std::string error;
    bool ok = built.value().split(text, pieces, error);
    if (!ok) {
        FUZZ_CHECK(built.value().can_fail() && !error.empty() && error.find('\n') == std::string::npos, error);
        return;
    }
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
        FUZZ_CHECK(!pieces[i].empty(), "an empty piece");
        joined.append(pieces[i]);
    }
    if (!drops && !adds) FUZZ_CHECK(joined == text, "the pieces do not give back the text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t mode = data[0];
    if (mode % 2 == 0) {
        size_t k = (mode / 2) % N_KNOWN;
        size_t n = size - 1 < MAX_TEXT_BYTES ? size - 1 : MAX_TEXT_BYTES;
        std::string text = (mode & 0x80) ? fuzz::repaired(data + 1, n)
                                         : fuzz::from_alphabet(data + 1, n);
        known_against_pcre(k, text);
    } else {
        random_plan(data + 1, size - 1);
    }
    return 0;
}

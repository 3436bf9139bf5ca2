// The token pattern scanner and the GPT-2 pre-tokenization scanner against
// the plain backtracking matcher of ref_matcher.h, span by span.
//
// Input: first byte picks how the rest becomes text (alphabet or repaired
// bytes); texts are capped so the quadratic reference stays cheap.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "alphabet.h"
#include "fuzz_util.h"
#include "ref_matcher.h"
#include "regex.h"
#include "tokens.h"
#include "unicode.h"

namespace {

constexpr size_t MAX_TEXT_BYTES = 384;

using Spans = std::vector<std::pair<size_t, size_t>>;

std::string show(std::string_view text, const Spans& a, const Spans& b) {
    std::string m = "text bytes:";
    for (unsigned char c : text) {
        char h[4];
        std::snprintf(h, sizeof h, " %02x", c);
        m += h;
    }
    m += "\n  scanner:  ";
    for (auto [s, e] : a) m += "[" + std::to_string(s) + "," + std::to_string(e) + ")";
    m += "\n  reference:";
    for (auto [s, e] : b) m += "[" + std::to_string(s) + "," + std::to_string(e) + ")";
    return m;
}

// Ranges ordered, not overlapping, non-empty, on character boundaries.
void check_shape(std::string_view text, const Spans& spans, const std::vector<size_t>& offs) {
    size_t last = 0;
    for (auto [s, e] : spans) {
        FUZZ_CHECK(s >= last && e > s && e <= text.size(), show(text, spans, {}));
        FUZZ_CHECK(std::binary_search(offs.begin(), offs.end(), s) && std::binary_search(offs.begin(), offs.end(), e),
                   show(text, spans, {}));
        last = e;
    }
}

void check_tokens(std::string_view text, const std::vector<uint32_t>& cps, const std::vector<size_t>& offs) {
    static const fuzz::ref::NodeP PATTERN = fuzz::ref::token_pattern();
    Spans got;
    vona::core::TokenIterator it(text);
    size_t s, e;
    while (it.next(s, e)) {
        got.emplace_back(s, e);
        FUZZ_CHECK(got.size() <= cps.size(), "more tokens than characters");
    }
    check_shape(text, got, offs);

    Spans want;
    fuzz::ref::Matcher m(cps);
    for (size_t i = 0; i < cps.size();) {
        long end = m.match_at(PATTERN, i);
        if (end < 0) {
            ++i;
            continue;
        }
        want.emplace_back(offs[i], offs[static_cast<size_t>(end)]);
        i = static_cast<size_t>(end);
    }
    FUZZ_CHECK(got == want, show(text, got, want));

    // Every uncovered character is white space or a word character that no
    // alternative can start (not a letter, number, underscore or emoji starter).
    size_t k = 0;
    for (size_t i = 0; i < cps.size(); ++i) {
        while (k < got.size() && got[k].second <= offs[i]) ++k;
        bool covered = k < got.size() && got[k].first <= offs[i];
        if (covered) continue;
        uint32_t c = cps[i];
        uint16_t b = vona::unicode::classes(c);
        bool skippable = fuzz::ref::is_space(c) ||
                         (fuzz::ref::is_word(c) && c != '_' && !(b & (vona::unicode::LETTER | vona::unicode::NUMBER)) &&
                          !(b & vona::unicode::EMOJI_START));
        FUZZ_CHECK(skippable, show(text, got, want));
    }

    // Skipping ASCII symbols leaves out exactly the matches that begin with one.
    Spans kept, expected;
    vona::core::TokenIterator skipping(text, true);
    for (size_t s, e; skipping.next(s, e);) kept.emplace_back(s, e);
    for (auto [s, e] : got) {
        const unsigned char b = static_cast<unsigned char>(text[s]);
        if (b >= 0x80 || std::isalnum(b) || b == '_') expected.emplace_back(s, e);
    }
    FUZZ_CHECK(kept == expected, show(text, kept, expected));

    auto strings = vona::core::token_strings(text);
    FUZZ_CHECK(strings.size() == got.size());
    for (size_t j = 0; j < got.size(); ++j)
        FUZZ_CHECK(strings[j] == text.substr(got[j].first, got[j].second - got[j].first));
}

void check_pretokenize(std::string_view text, const std::vector<uint32_t>& cps, const std::vector<size_t>& offs) {
    static const fuzz::ref::NodeP PATTERN = fuzz::ref::gpt2_pattern();
    Spans got;
    vona::bpe::PRETOKENIZE_REGEX().for_each(text, [&](size_t s, size_t e) {
        got.emplace_back(s, e);
        FUZZ_CHECK(got.size() <= cps.size(), "more pieces than characters");
    });
    check_shape(text, got, offs);
    // Every character lies in some piece: the pieces tile the text.
    size_t pos = 0;
    for (auto [s, e] : got) {
        FUZZ_CHECK(s == pos, show(text, got, {}));
        pos = e;
    }
    FUZZ_CHECK(pos == text.size(), show(text, got, {}));

    Spans want;
    fuzz::ref::Matcher m(cps);
    for (size_t i = 0; i < cps.size();) {
        long end = m.match_at(PATTERN, i);
        FUZZ_CHECK(end > static_cast<long>(i), "reference found no piece");
        want.emplace_back(offs[i], offs[static_cast<size_t>(end)]);
        i = static_cast<size_t>(end);
    }
    FUZZ_CHECK(got == want, show(text, got, want));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t mode = data[0];
    ++data, --size;
    if (size > MAX_TEXT_BYTES) size = MAX_TEXT_BYTES;
    std::string text = (mode & 1) ? fuzz::repaired(data, size) : fuzz::from_alphabet(data, size);

    std::vector<uint32_t> cps;
    std::vector<size_t> offs;
    fuzz::code_points(text, cps, offs);
    // The table's combined word bit agrees with its parts.
    for (uint32_t c : cps)
        FUZZ_CHECK(((vona::unicode::classes(c) & vona::unicode::WORD) != 0) == fuzz::ref::is_word(c), "WORD bit");

    check_tokens(text, cps, offs);
    check_pretokenize(text, cps, offs);
    return 0;
}

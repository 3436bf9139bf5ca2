// The loader at scale: vocabularies and added tokens generated from the
// input (words over a few letters, repeats of earlier tokens up to 64 KiB,
// their concatenations, beginnings and endings, so that tokens begin and end
// one another), written as a tokenizer file and loaded. Checked against
// plain references:
//   - the pair table holds exactly the cuts of every token into two symbols,
//     found by looking up each beginning and ending of each token in a set
//     of the vocabulary's texts;
//   - the added-token matcher finds what a plain scan for the longest added
//     token at each position finds, on texts made of added tokens, parts of
//     them and letters;
//   - the raw text of every vocabulary token that is valid UTF-8 encodes and
//     decodes back.
// Each check is skipped when its plain reference would cost too much for
// one run (a long token is still loaded).
//
// Input: byte 0 picks the letters and the id order; then one operation per
// two or three bytes, until 300 tokens; the rest of the input makes the
// texts for the matcher.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bytelevel.h"
#include "decoder.h"
#include "encoder.h"
#include "fuzz_util.h"
#include "pipeline.h"
#include "vocab.h"

namespace {

using vona::bpe::BpeTokenizer;

constexpr size_t MAX_TOKEN = size_t{1} << 16;
constexpr size_t MAX_TOKENS = 300;
constexpr size_t MAX_REFERENCE_COST = size_t{20} << 20;

// A letter as a vocabulary string (byte-level) and as raw text: a, b, c and
// é, whose byte-level form is two characters (four bytes).
const char* const BYTE_LEVEL[] = {"a", "b", "c", "\xC3\x83\xC2\xA9"};
const char* const RAW[] = {"a", "b", "c", "\xC3\xA9"};

struct Input {
    const uint8_t* p;
    size_t n;
    size_t i = 0;
    uint8_t byte() { return i < n ? p[i++] : 0; }
    bool more() const { return i < n; }
};

struct Token {
    std::vector<uint8_t> letters;
    bool added;
};

std::string render(const std::vector<uint8_t>& letters, const char* const* table) {
    std::string s;
    for (uint8_t l : letters) s += table[l];
    return s;
}

const std::string& tok_path() {
    static const std::string p = fuzz::scratch_path("load-tokenizer.json");
    return p;
}
const std::string& map_path() {
    static const std::string p = fuzz::scratch_path("load-mapping.json");
    return p;
}

// The byte-level alphabet as vocabulary entries "c":b (escaped for JSON).
std::string alphabet_entries() {
    std::string out;
    for (int b = 0; b < 256; ++b) {
        const auto& b2c = vona::bpe::BYTE_TO_CHAR();
        const std::string ch(b2c.utf8[b].data(), b2c.utf8_len[b]);
        std::string quoted = "\"";
        for (char c : ch) {
            if (c == '"' || c == '\\') quoted += '\\';
            quoted += c;
        }
        out += (b ? "," : "") + quoted + "\":" + std::to_string(b);
    }
    return out;
}

// Every cut of every token into two symbols, by lookups of its beginnings
// and endings; only cuts at lengths some token has can hit, so only those
// are looked up. Symbols are numbered as the loader numbers them: tokens by
// id, then by text.
void check_pairs(const BpeTokenizer& t) {
    std::vector<std::pair<uint32_t, std::string>> entries;
    t.token_to_id.for_each([&](const std::string& s, uint32_t id) { entries.emplace_back(id, s); });
    std::sort(entries.begin(), entries.end());
    std::unordered_map<std::string, uint32_t> sym;
    std::set<size_t> lengths;
    size_t cost = 0;
    for (uint32_t s = 0; s < entries.size(); ++s) {
        sym[entries[s].second] = s;
        lengths.insert(entries[s].second.size());
    }
    for (const auto& e : entries) cost += e.second.size() * (lengths.size() + 2);
    if (cost > MAX_REFERENCE_COST) return;
    const auto& d = vona::bpe::tables(t);
    const bool compact = !d.compact_pairs.empty();
    const uint32_t raw_base = static_cast<uint32_t>(entries.size());
    auto symbol = [&](const std::string& x) -> uint32_t {
        auto it = sym.find(x);
        if (it != sym.end()) return it->second;
        if (x.size() == 1) return raw_base + static_cast<unsigned char>(x[0]);
        return UINT32_MAX;
    };
    size_t expected = 0;
    for (uint32_t s = 0; s < entries.size(); ++s) {
        const std::string& text = entries[s].second;
        for (size_t k = 1; k < text.size(); ++k) {
            if (k != 1 && !lengths.count(k)) continue;
            if (text.size() - k != 1 && !lengths.count(text.size() - k)) continue;
            const uint32_t l = symbol(text.substr(0, k));
            if (l == UINT32_MAX) continue;
            const uint32_t r = symbol(text.substr(k));
            if (r == UINT32_MAX) continue;
            ++expected;
            // The compact table ranks a pair by its merged symbol (symbols
            // are numbered in id order); the wide one keeps the id.
            if (compact) {
                auto hit = d.compact_pairs.find(l, r);
                FUZZ_CHECK(hit.merged == s && hit.rank == s, text);
            } else {
                auto hit = d.pairs.find(l, r);
                FUZZ_CHECK(hit.merged == s && hit.rank == entries[s].first, text);
            }
        }
    }
    const size_t pairs = compact ? d.compact_pairs.size() : d.pairs.size();
    FUZZ_CHECK(pairs == expected, std::to_string(pairs) + " pairs, " + std::to_string(expected) + " expected");
}

// The longest added token at each position, else one byte; left to right.
// Texts: one made from the input, and each added token without its last or
// its first byte (near misses, where a shorter token inside must be found).
void check_matcher(const BpeTokenizer& t, const std::map<std::string, uint32_t>& added, Input& in) {
    std::vector<std::string> contents;
    std::set<size_t, std::greater<>> lengths;
    std::unordered_set<std::string_view> set;
    for (const auto& [c, id] : added) {
        if (c.empty()) continue;
        contents.push_back(c);
        lengths.insert(c.size());
        set.insert(c);
    }
    auto compare = [&](const std::string& text) {
        if (text.size() * (lengths.size() + 1) > MAX_REFERENCE_COST / 4) return;
        std::vector<vona::bpe::SpecialMatch> want;
        for (size_t i = 0; i < text.size();) {
            size_t len = 0;
            for (size_t n : lengths)
                if (i + n <= text.size() && set.count(std::string_view(text).substr(i, n))) {
                    len = n;
                    break;
                }
            if (!len) {
                ++i;
                continue;
            }
            want.push_back({i, i + len, added.at(text.substr(i, len))});
            i += len;
        }
        std::vector<vona::bpe::SpecialMatch> got;
        if (t.special_matcher) t.special_matcher->find_all(text, got);
        FUZZ_CHECK(got.size() == want.size(), text.substr(0, 200));
        for (size_t k = 0; k < got.size(); ++k)
            FUZZ_CHECK(got[k].start == want[k].start && got[k].end == want[k].end && got[k].id == want[k].id,
                       text.substr(0, 200));
    };
    std::string text;
    while (in.more() && text.size() < (size_t{1} << 17)) {
        uint8_t b = in.byte();
        if (b < 64 && !contents.empty()) {
            text += contents[b % contents.size()];
        } else if (b < 128 && !contents.empty()) {
            const std::string& c = contents[b % contents.size()];
            text += c.substr(0, in.byte() % (c.size() + 1));  // may cut a character: bytes all the same
        } else {
            text += RAW[b % 4];
        }
    }
    compare(text);
    size_t budget = size_t{1} << 16;
    for (const auto& c : contents) {
        if (c.size() > budget) break;
        budget -= c.size();
        compare(c.substr(0, c.size() - 1));
        compare(c.substr(1));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Input in{data, size};
    const uint8_t mode = in.byte();
    const uint8_t letter_count = 1 + (mode & 3);
    const bool reverse_ids = mode & 4;

    std::vector<Token> tokens;
    while (in.more() && tokens.size() < MAX_TOKENS) {
        const uint8_t op = in.byte();
        Token tok{{}, (op & 0x80) != 0};
        auto earlier = [&]() -> const std::vector<uint8_t>& {
            static const std::vector<uint8_t> none;
            return tokens.empty() ? none : tokens[in.byte() % tokens.size()].letters;
        };
        switch (op % 5) {
            case 0:
                for (int k = 1 + in.byte() % 8; k > 0; --k) tok.letters.push_back(in.byte() % letter_count);
                break;
            case 1: {
                const auto& base = earlier();
                for (int k = 2 + in.byte(); k > 0 && tok.letters.size() + base.size() <= MAX_TOKEN; --k)
                    tok.letters.insert(tok.letters.end(), base.begin(), base.end());
                break;
            }
            case 2: {
                tok.letters = earlier();
                const auto& more = earlier();
                if (tok.letters.size() + more.size() <= MAX_TOKEN)
                    tok.letters.insert(tok.letters.end(), more.begin(), more.end());
                break;
            }
            default: {
                const auto& base = earlier();
                const size_t cut = base.empty() ? 0 : (in.byte() | size_t{in.byte()} << 8) % (base.size() + 1);
                if (op % 5 == 3)
                    tok.letters.assign(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(cut));
                else
                    tok.letters.assign(base.begin() + static_cast<std::ptrdiff_t>(cut), base.end());
            }
        }
        tokens.push_back(std::move(tok));
    }

    // The files, and what the loader must make of them: a repeated text keeps
    // its last id, in the vocabulary and among the added tokens.
    const size_t n = tokens.size();
    std::map<std::string, uint32_t> added;
    std::string vocab = alphabet_entries(), added_json;
    for (size_t k = 0; k < n; ++k) {
        const uint32_t id = 256 + static_cast<uint32_t>(reverse_ids ? n - 1 - k : k);
        if (tokens[k].added) {
            std::string c = render(tokens[k].letters, RAW);
            added_json += (added_json.empty() ? "" : ",") + std::string("{\"id\":") + std::to_string(id) +
                          ",\"content\":\"" + c + "\"}";
            added[c] = id;
        } else {
            vocab += ",\"" + render(tokens[k].letters, BYTE_LEVEL) + "\":" + std::to_string(id);
        }
    }
    fuzz::write_file(tok_path(), "{\"added_tokens\":[" + added_json + "],\"model\":{\"type\":\"BPE\",\"vocab\":{" +
                                     vocab + "},\"merges\":[]}}");
    fuzz::write_file(map_path(), "{\"word_to_codepoint\":{}}");
    auto r = BpeTokenizer::load(tok_path(), map_path());
    unlink(tok_path().c_str());
    unlink(map_path().c_str());
    if (!r) fuzz::die("a generated tokenizer does not load", r.error().message);
    const BpeTokenizer& t = r.value();

    check_pairs(t);
    check_matcher(t, added, in);
    // Round trips (an added token inside a token's text comes back as its
    // own id, which decodes to the same bytes).
    size_t budget = MAX_TOKEN * 4;
    t.token_to_id.for_each([&](const std::string& s, uint32_t) {
        if (s.size() > budget) return;
        budget -= s.size();
        std::string raw = vona::bpe::byte_level_decode(s);
        if (!fuzz::strict_utf8(raw)) return;  // a lone byte of the alphabet: no text has it
        std::vector<uint32_t> ids = vona::bpe::encode(t, raw);
        FUZZ_CHECK(vona::bpe::decode(t, ids) == raw, raw.substr(0, 200));
    });
    return 0;
}

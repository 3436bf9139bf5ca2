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
//     decodes back;
//   - the same vocabulary with declared stages (when bits 3-7 of byte 0 are
//     not all clear; a hash of the input picks them): a pre-tokenizer, a normalizer and a
//     decoder from small tables, merges for its tokens in either layout and
//     order, ignore_merges, added-token flags. The file loads or is refused
//     with a one-line message; loaded, a token's text encodes to what a plain
//     transcription of the merges-list loop gives (when the list decides)
//     and, where the stages keep the text, decodes back.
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

// ---- Declared stages --------------------------------------------------

struct Stage {
    const char* json;
    bool keeps_text;    // our texts (letters a, b, c, é) come back from decoding
    bool single_piece;  // a run of letters is one piece
};

const Stage PRE_TOKENIZERS[] = {
    {R"({"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":true})", true, true},
    {R"({"type":"ByteLevel","add_prefix_space":true,"trim_offsets":true,"use_regex":true})", false, false},
    {R"({"type":"ByteLevel","add_prefix_space":false,"use_regex":false})", true, true},
    {R"({"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":"[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"},"behavior":"Isolated","invert":false},{"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":false}]})",
     true, true},
    {R"({"type":"Sequence","pretokenizers":[{"type":"Digits","individual_digits":true},{"type":"ByteLevel","add_prefix_space":false,"use_regex":false}]})",
     true, true},
    {R"({"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"String":"b"},"behavior":"Removed","invert":false},{"type":"ByteLevel","add_prefix_space":false,"use_regex":false}]})",
     false, false},
    {R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"always","split":true})", false, false},
    {R"({"type":"Whitespace"})", false, false},
    {"null", true, true},
};

const Stage NORMALIZERS[] = {
    {"null", true, true},
    {R"({"type":"NFC"})", true, true},
    {R"({"type":"NFKC"})", true, true},
    {R"({"type":"Lowercase"})", true, true},
    {R"({"type":"Sequence","normalizers":[]})", true, true},
    {R"({"type":"NFD"})", false, true},
    {R"({"type":"Replace","pattern":{"String":"a"},"content":"\u2581"})", false, false},
    {R"({"type":"Prepend","prepend":"\u2581"})", false, false},
    {R"({"type":"Precompiled","precompiled_charsmap":""})", false, false},
};

const Stage DECODERS[] = {
    {R"({"type":"ByteLevel","add_prefix_space":true,"trim_offsets":true,"use_regex":true})", true, true},
    {"null", true, true},
    {R"({"type":"Sequence","decoders":[{"type":"ByteLevel"}]})", true, true},
    {R"({"type":"Metaspace","replacement":"\u2581"})", false, false},
    {R"({"type":"Sequence","decoders":[{"type":"ByteLevel"},{"type":"ByteLevel"}]})", false, false},
};

uint64_t next_random(uint64_t& s) {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The characters of a byte-level string.
std::vector<std::string> chars_of(const std::string& s) {
    std::vector<std::string> out;
    for (size_t i = 0; i < s.size();) {
        const size_t len = (static_cast<unsigned char>(s[i]) & 0x80) ? 2 : 1;  // the alphabet's are 1 or 2 bytes
        out.push_back(s.substr(i, len));
        i += len;
    }
    return out;
}

// The merges-list loop as written down: only listed pairs whose result is a
// token merge, the earliest listed first, the leftmost of equals.
std::vector<uint32_t> list_rule(const BpeTokenizer& t, const std::map<std::pair<std::string, std::string>, size_t>& rank,
                                bool ignore_merges, const std::string& piece) {
    if (ignore_merges)
        if (const uint32_t* id = t.token_to_id.find(piece)) return {*id};
    std::vector<std::string> sym = chars_of(piece);
    for (;;) {
        size_t best = SIZE_MAX, at = 0;
        for (size_t i = 0; i + 1 < sym.size(); ++i) {
            auto it = rank.find({sym[i], sym[i + 1]});
            if (it != rank.end() && it->second < best && t.token_to_id.find(sym[i] + sym[i + 1])) {
                best = it->second;
                at = i;
            }
        }
        if (best == SIZE_MAX) break;
        sym[at] += sym[at + 1];
        sym.erase(sym.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    }
    std::vector<uint32_t> ids;
    for (const auto& s : sym) ids.push_back(*t.token_to_id.find(s));
    return ids;
}

void check_stages(const std::vector<Token>& tokens, uint64_t seed) {
    uint64_t rng = seed;
    // The first entries of each table, the likeliest.
    const uint64_t pick = next_random(rng);
    const Stage& pre = PRE_TOKENIZERS[(pick & 1) ? 0 : (pick >> 8) % std::size(PRE_TOKENIZERS)];
    const Stage& norm = NORMALIZERS[(pick & 2) ? 0 : (pick >> 24) % std::size(NORMALIZERS)];
    const Stage& dec = DECODERS[next_random(rng) % std::size(DECODERS)];
    const bool ignore_merges = next_random(rng) & 1;
    const bool strings = next_random(rng) & 1;

    // A merge for each vocabulary token of two letters or more, cut where the
    // input says (its parts need not be tokens), in token order or shuffled.
    const size_t n = tokens.size();
    std::vector<std::pair<std::string, std::string>> merges;
    std::string vocab = alphabet_entries(), added_json;
    bool strips = false, ascii_added = true;
    for (size_t k = 0; k < n; ++k) {
        const uint32_t id = 256 + static_cast<uint32_t>(k);
        const auto& letters = tokens[k].letters;
        if (tokens[k].added) {
            const uint64_t f = next_random(rng);
            std::string c = render(letters, RAW);
            strips |= (f & 3) != 0;
            for (uint8_t l : letters) ascii_added &= l != 3;
            added_json += (added_json.empty() ? "" : ",") + std::string("{\"id\":") + std::to_string(id) +
                          ",\"content\":\"" + c + "\",\"lstrip\":" + (f & 1 ? "true" : "false") +
                          ",\"rstrip\":" + (f & 2 ? "true" : "false") + ",\"single_word\":" +
                          (f & 4 ? "true" : "false") + ",\"normalized\":" + (f & 8 ? "true" : "false") +
                          ",\"special\":" + (f & 16 ? "true" : "false") + "}";
            continue;
        }
        vocab += ",\"" + render(letters, BYTE_LEVEL) + "\":" + std::to_string(id);
        if (letters.size() >= 2 && letters.size() <= 64) {
            const size_t cut = 1 + next_random(rng) % (letters.size() - 1);
            merges.emplace_back(render({letters.begin(), letters.begin() + static_cast<std::ptrdiff_t>(cut)}, BYTE_LEVEL),
                                render({letters.begin() + static_cast<std::ptrdiff_t>(cut), letters.end()}, BYTE_LEVEL));
        }
    }
    if (next_random(rng) & 1)
        for (size_t i = merges.size(); i > 1; --i) std::swap(merges[i - 1], merges[next_random(rng) % i]);
    std::string merges_json;
    for (const auto& [l, r] : merges) {
        merges_json += merges_json.empty() ? "" : ",";
        merges_json += strings ? "\"" + l + " " + r + "\"" : "[\"" + l + "\",\"" + r + "\"]";
    }
    fuzz::write_file(tok_path(), "{\"added_tokens\":[" + added_json + "],\"normalizer\":" + norm.json +
                                     ",\"pre_tokenizer\":" + pre.json + ",\"decoder\":" + dec.json +
                                     ",\"model\":{\"type\":\"BPE\",\"ignore_merges\":" +
                                     (ignore_merges ? "true" : "false") + ",\"vocab\":{" + vocab +
                                     "},\"merges\":[" + merges_json + "]}}");
    fuzz::write_file(map_path(), "{\"word_to_codepoint\":{}}");
    auto r = BpeTokenizer::load(tok_path(), map_path());
    unlink(tok_path().c_str());
    unlink(map_path().c_str());
    if (!r) {
        const std::string& m = r.error().message;
        FUZZ_CHECK(m.rfind("tokenizer.json: ", 0) == 0 && m.find('\n') == std::string::npos, m);
        return;
    }
    const BpeTokenizer& t = r.value();
    std::map<std::pair<std::string, std::string>, size_t> rank;
    for (size_t i = 0; i < merges.size(); ++i) rank[merges[i]] = i;  // a repeated pair keeps its last place
    const bool keeps = pre.keeps_text && norm.keeps_text && dec.keeps_text && !strips &&
                       (ascii_added || std::string_view(dec.json) == "null");
    size_t budget = MAX_TOKEN * 4;
    t.token_to_id.for_each([&](const std::string& s, uint32_t) {
        if (s.size() > budget) return;
        budget -= s.size();
        const std::string raw = vona::bpe::byte_level_decode(s);
        if (!fuzz::strict_utf8(raw)) return;
        const std::vector<uint32_t> ids = vona::bpe::encode(t, raw);
        const std::string back = vona::bpe::decode(t, ids);
        if (keeps) FUZZ_CHECK(back == raw, raw.substr(0, 200));
        const bool has_added = (t.special_matcher && t.special_matcher->find_first(raw)) ||
                               (t.stages->normalized_matcher && t.stages->normalized_matcher->find_first(raw));
        // (An empty text has no piece, whatever the vocabulary holds.)
        if (t.rules.by_list && pre.single_piece && norm.single_piece && norm.keeps_text && !has_added &&
            !raw.empty() && raw.size() <= 256)
            FUZZ_CHECK(ids == list_rule(t, rank, ignore_merges, s), raw.substr(0, 200));
    });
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
    if (mode >> 3) {
        uint64_t seed = size;
        for (size_t k = 0; k < size; ++k) seed = seed * 0x100000001B3ull ^ data[k];
        check_stages(tokens, seed);
    }
    return 0;
}

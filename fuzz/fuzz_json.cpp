// The JSON reader on arbitrary bytes, and both tokenizer files through the
// loader. The first byte picks the path:
//   0  shard line parser, against the reader's syntax walk of the same line
//   1  skip_value against check_value: whatever checks also skips
//   2  tokenizer.json records, in memory
//   3  mapping-file records, in memory
//   4  BpeTokenizer::load; the rest split at "\n@@\n" into the two files
//   5  BpeTokenizer::load with a fixed tokenizer file; the rest is the mapping file
// Invariants: no crash, every failure is a value whose message has its
// documented form, and a loaded tokenizer is consistent and encodes and
// decodes a short text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bytelevel.h"
#include "decoder.h"
#include "fuzz_util.h"
#include "json_reader.h"
#include "pipeline.h"
#include "pretok.h"
#include "tokenizer_json.h"
#include "vocab.h"

namespace {

using fuzz::starts_with;

const std::string& tok_path() {
    static const std::string p = fuzz::scratch_path("tokenizer.json");
    return p;
}
const std::string& map_path() {
    static const std::string p = fuzz::scratch_path("mapping.json");
    return p;
}

void check_fault(std::string_view m) { FUZZ_CHECK(fuzz::has_position_suffix(m), m); }

void shard_line(std::string_view in) {
    std::string text;
    bool has_text = false;
    std::string err = vona::json::parse_text_line(in, "text", text, has_text);
    // The syntax and the depth decide; values (numbers, surrogate escapes)
    // fail no line.
    vona::json::Reader r(in);
    bool ok = r.skip_value(128) && r.end_document();
    FUZZ_CHECK(err.empty() == ok, err.empty() ? r.fault_text() : err);
    if (!err.empty()) {
        check_fault(err);
        FUZZ_CHECK(!has_text);
    } else {
        FUZZ_CHECK(has_text || text.empty());
        FUZZ_CHECK(fuzz::strict_utf8(text) || !fuzz::strict_utf8(in), text);
    }
}

void skip_and_check(std::string_view in) {
    vona::json::Reader skip(in), check(in);
    bool skipped = skip.skip_value() && skip.end_document();
    bool checked = check.check_value(1 << 20) && check.end_document();
    if (!skipped) check_fault(skip.fault_text());
    if (!checked) check_fault(check.fault_text());
    // Checking adds surrogate and depth rules and converts numbers; it never accepts more.
    FUZZ_CHECK(skipped || !checked, skip.fault_text());
}

void tokenizer_records(std::string_view in) {
    auto t = vona::bpe::parse_tokenizer_json(in);
    if (!t) return check_fault(t.error());
    std::vector<std::string_view> keys;
    for (const auto& [k, v] : t.value().model.vocab) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    FUZZ_CHECK(std::adjacent_find(keys.begin(), keys.end()) == keys.end(), "repeated vocabulary key");
}

void mapping_records(std::string_view in) {
    auto m = vona::bpe::parse_vona_mapping_json(in);
    if (!m) return check_fault(m.error());
    std::vector<std::string_view> keys;
    for (const auto& [k, v] : m.value().word_to_codepoint) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    FUZZ_CHECK(std::adjacent_find(keys.begin(), keys.end()) == keys.end(), "repeated mapping key");
}

// The short text encoded with a loaded tokenizer: its added tokens and some
// of its vocabulary, written out as text, and a fixed phrase.
std::string sample_text(const vona::bpe::BpeTokenizer& t) {
    std::string s = "Hi, wörld 42\n";
    size_t n = 0;
    t.id_to_added_token.for_each([&](uint32_t, const std::string& c) {
        if (n++ < 4) s += c + " ";
    });
    n = 0;
    t.token_to_id.for_each([&](const std::string& tok, uint32_t) {
        if (n++ < 4 && fuzz::strict_utf8(tok)) {
            std::string bytes = vona::bpe::byte_level_decode(tok);
            if (fuzz::strict_utf8(bytes)) s += bytes;
        }
    });
    return s;
}

// Whether encode can run without missing a single-byte symbol: every byte
// outside the added-token matches of the substituted text has one.
bool all_bytes_present(const vona::bpe::BpeTokenizer& t, std::string_view text) {
    std::string work = t.pua_mapping.has_words() ? vona::core::pretokenize(text, t.pua_mapping) : std::string(text);
    std::vector<vona::bpe::SpecialMatch> m;
    if (t.special_matcher) t.special_matcher->find_all(work, m);
    size_t k = 0;
    for (size_t i = 0; i < work.size(); ++i) {
        while (k < m.size() && m[k].end <= i) ++k;
        if (k < m.size() && m[k].start <= i) continue;
        std::string sym;
        fuzz::put_utf8(sym, vona::bpe::byte_to_char(static_cast<uint8_t>(work[i])));
        if (!t.token_to_id.find(sym)) return false;
    }
    return true;
}

void load(std::string_view tok, std::string_view map) {
    fuzz::write_file(tok_path(), tok);
    fuzz::write_file(map_path(), map);
    auto r = vona::bpe::BpeTokenizer::load(tok_path(), map_path());
    if (!r) {
        const std::string& m = r.error().message;
        FUZZ_CHECK(r.error().kind == vona::IoError::Kind::InvalidData, m);
        bool known = m == "stream did not contain valid UTF-8" || starts_with(m, "invalid codepoint U+") ||
                     starts_with(m, "tokenizer.json: token id ");
        if (starts_with(m, "tokenizer.json parse error: ") || starts_with(m, "vona_mapping.json parse: ")) {
            check_fault(m);
            known = true;
        }
        FUZZ_CHECK(known, m);
        return;
    }
    const auto& t = r.value();
    FUZZ_CHECK(t.vocab_size >= 1 && t.id_to_token.size() == t.vocab_size);
    t.token_to_id.for_each([&](const std::string& tok, uint32_t id) {
        FUZZ_CHECK(id < t.vocab_size, tok);
    });
    t.id_to_added_token.for_each([&](uint32_t id, const std::string&) { FUZZ_CHECK(id < t.vocab_size); });
    if (t.special_matcher)
        for (uint32_t id : t.special_matcher->special_ids) FUZZ_CHECK(t.id_to_added_token.find(id) != nullptr);

    std::string text = sample_text(t);
    if (all_bytes_present(t, text)) {
        std::vector<uint32_t> ids = vona::bpe::encode(t, text);
        for (uint32_t id : ids) FUZZ_CHECK(id < t.vocab_size);
        std::string back = vona::bpe::decode(t, ids);
        FUZZ_CHECK(fuzz::strict_utf8(back), back);
    }
    // Decoding any ids is safe, in range or not.
    std::vector<uint32_t> probe;
    for (uint32_t id = 0; id < t.vocab_size && id < 64; ++id) probe.push_back(id);
    probe.push_back(static_cast<uint32_t>(t.vocab_size));
    probe.push_back(UINT32_MAX);
    std::string d = vona::bpe::decode(t, probe);
    FUZZ_CHECK(fuzz::strict_utf8(d), d);
}

constexpr std::string_view FIXED_TOKENIZER =
    R"({"added_tokens":[{"id":3,"content":"<s>","special":true}],)"
    R"("model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2,"\u0120":4},"merges":[["a","b"]]}})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 6) {
        case 0:
            shard_line(in);
            break;
        case 1:
            skip_and_check(in);
            break;
        case 2:
            tokenizer_records(in);
            break;
        case 3:
            mapping_records(in);
            break;
        case 4: {
            size_t cut = in.find("\n@@\n");
            if (cut == std::string_view::npos)
                load(in, R"({"word_to_codepoint":{}})");
            else
                load(in.substr(0, cut), in.substr(cut + 4));
            break;
        }
        default:
            load(FIXED_TOKENIZER, in);
            break;
    }
    return 0;
}

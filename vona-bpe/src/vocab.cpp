#include "vocab.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "bytelevel.h"
#include "file_io.h"
#include "interrupt_poll.h"
#include "quote.h"
#include "tokenizer_json.h"
#include "utf8.h"

namespace vona::bpe {
namespace {

// Sort order of the matcher's patterns: longest first, then ascending bytes.
bool pattern_before(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() > b.size();
    return a < b;  // std::string compares as unsigned bytes
}

IoError refused(const std::string& what) { return IoError::invalid_data("tokenizer.json: " + what); }

// The other kinds of model. Any other type name is read as BPE, as before:
// the vocabulary and merges are what decide.
bool other_model_kind(const std::string& type) {
    return type == "WordPiece" || type == "WordLevel" || type == "Unigram";
}

// The model options that change ids and are not honoured.
std::optional<IoError> check_model(const ModelJson& m) {
    if (m.has_dropout) return refused("dropout is not supported");
    if (m.byte_fallback) return refused("byte_fallback is not supported");
    if (!m.continuing_subword_prefix.empty()) return refused("continuing_subword_prefix is not supported");
    if (!m.end_of_word_suffix.empty()) return refused("end_of_word_suffix is not supported");
    return std::nullopt;
}

// The decoder: none (each token's bytes, as always), ByteLevel, or a
// Sequence of that one step. A second ByteLevel step would map the text
// again, so longer sequences are refused with the other decoders.
std::optional<IoError> check_decoder(const json::Value& v, bool& byte_level) {
    byte_level = false;
    if (v.is_null()) return std::nullopt;
    const json::Value* type = v.get("type");
    if (type == nullptr || !type->is_string()) return refused("decoder without a type is not supported");
    if (type->string == "ByteLevel") {
        byte_level = true;
        return std::nullopt;
    }
    if (type->string == "Sequence") {
        const json::Value* steps = v.get("decoders");
        if (steps != nullptr && steps->is_array() && steps->items.size() == 1) return check_decoder(steps->items[0], byte_level);
    }
    return refused("decoder " + quoted(type->string) + " is not supported");
}

// A matcher over distinct texts (a repeated text keeps its first id).
std::optional<SpecialMatcher> build_matcher(std::vector<std::pair<std::string, uint32_t>>& patterns,
                                            InterruptPoll& poll, InterruptCheck* check) {
    if (patterns.empty()) return std::nullopt;
    std::sort(patterns.begin(), patterns.end(), [&](const auto& a, const auto& b) {
        poll.tick(1 + std::min(a.first.size(), b.first.size()) / 8);
        return pattern_before(a.first, b.first);
    });
    std::vector<std::string> texts;
    std::vector<uint32_t> ids;
    texts.reserve(patterns.size());
    ids.reserve(patterns.size());
    for (auto& [text, id] : patterns) {
        texts.push_back(std::move(text));
        ids.push_back(id);
    }
    patterns = {};
    return SpecialMatcher::build(texts, ids, check);
}

// Whether the merges list or the ids decide the order of merges, and the
// fate of characters without a token, for a file that declares its stages
// (one that does not keeps the id rule). The ids decide when the list builds
// its tokens in id order and builds all of them: GPT-2's file and those of
// its kind, where the id tables give the same ids faster.
std::optional<IoError> choose_merge_rules(ModelJson& m, bool declared, std::optional<uint32_t> unk_id,
                                          BpeTokenizer& t) {
    MergeRules& rules = t.rules;
    rules.ignore_merges = m.ignore_merges;
    rules.fuse_unk = m.fuse_unk;
    if (!declared) return std::nullopt;  // the fixed rules: ids decide, as always

    const ByteToChar& b2c = BYTE_TO_CHAR();
    bool char_missing = false;
    for (int b = 0; b < 256 && !char_missing; ++b)
        char_missing = !t.token_to_id.find(std::string(b2c.utf8[b].data(), b2c.utf8_len[b]));
    if (char_missing && m.has_unk_token && !unk_id)
        return refused("unk_token " + quoted(m.unk_token) + " is not in the vocabulary");
    rules.has_unk = unk_id.has_value();
    rules.unk_id = unk_id.value_or(0);

    // The id tables merge any two symbols that make a token, the lowest id
    // first; they agree with the list when its results come in id order and
    // every token of two or more characters is one of them (a token no merge
    // builds is never reached by the list). They also need every character
    // to be a token.
    bool by_list = char_missing;
    std::string joined;
    int64_t last = -1;
    std::vector<uint32_t> results;  // increasing, as checked
    results.reserve(m.merges.size());
    for (const auto& [left, right] : m.merges) {
        if (by_list) break;
        joined.assign(left).append(right);
        const uint32_t* l = t.token_to_id.find(left);
        const uint32_t* r = t.token_to_id.find(right);
        const uint32_t* j = t.token_to_id.find(joined);
        by_list = !l || !r || !j || int64_t{*j} <= last;
        if (j) last = *j;
        if (j) results.push_back(*j);
    }
    if (!by_list) {
        const CharToByte& c2b = CHAR_TO_BYTE();
        t.token_to_id.for_each([&](const std::string& token, uint32_t id) {
            if (by_list) return;
            size_t chars = 0;
            const auto* p = reinterpret_cast<const unsigned char*>(token.data());
            for (size_t i = 0; i < token.size();) {
                size_t len;
                const uint32_t cp = utf8::decode(p + i, len);
                if (cp >= CharToByte::LIMIT || c2b.byte[cp] < 0) return;  // never part of a piece
                ++chars;
                i += len;
            }
            if (chars >= 2 && !std::binary_search(results.begin(), results.end(), id)) by_list = true;
        });
    }
    rules.by_list = by_list;
    if (by_list) rules.merges = std::move(m.merges);
    return std::nullopt;
}

// Everything the tokenizer file contributes. Kept in its own function so the
// file text and the parsed records are gone before the mapping file is opened.
Result<BpeTokenizer> load_tokenizer_file(const std::string& path, InterruptCheck* check, WaitHooks* waits) {
    TokenizerJson file;
    {
        auto text = read_text_file(path, check, waits);
        if (!text) return std::move(text.error());
        std::string model_type;
        auto parsed = parse_tokenizer_json(text.value(), check, &model_type);
        if (other_model_kind(model_type)) return refused("model type " + quoted(model_type) + " is not supported");
        if (!parsed) return IoError::invalid_data("tokenizer.json parse error: " + parsed.error());
        file = std::move(parsed.value());
    }
    if (auto e = check_model(file.model)) return std::move(*e);

    // The stages before the model, then the decoder.
    auto stages = std::make_shared<TextStages>();
    if (!file.normalizer.is_null()) {
        auto n = Normalizer::build(file.normalizer);
        if (!n) return refused(n.error());
        stages->normalizer.emplace(std::move(n.value()));
    }
    if (!file.pre_tokenizer.is_null()) {
        auto p = PreTokenizer::build(file.pre_tokenizer);
        if (!p) return refused(p.error());
        if (!p.value().has_byte_level())
            return refused("pre_tokenizer without a ByteLevel step is not supported (not a byte-level vocabulary)");
        stages->pre_tokenizer.emplace(std::move(p.value()));
    } else if (stages->normalizer) {
        return refused("normalizer without a ByteLevel pre_tokenizer is not supported (not a byte-level vocabulary)");
    }
    // A file that declares its stages is held to what they mean; one that
    // declares none keeps the fixed GPT-2 rules.
    const bool declared = stages->pre_tokenizer.has_value();

    BpeTokenizer t;
    if (auto e = check_decoder(file.decoder, t.rules.byte_level_decoder)) return std::move(*e);
    InterruptPoll poll(check);
    const auto& added = file.added_tokens;
    auto& vocab = file.model.vocab;  // distinct keys: the reader keeps the last value of a repeated one

    // Added tokens in file order; a later entry replaces an earlier one,
    // both for a repeated content and for a repeated id.
    HashMap<std::string, uint32_t> added_token_to_id(added.size());
    HashMap<std::string, uint32_t> added_entry(added.size());  // content -> index of its last entry
    t.id_to_added_token.reserve(added.size());
    HashMap<uint32_t, bool> special_ids;
    uint32_t max_id = 0;
    for (size_t i = 0; i < added.size(); ++i) {
        const auto& a = added[i];
        added_token_to_id.insert_or_assign(a.content, a.id);
        added_entry.insert_or_assign(a.content, static_cast<uint32_t>(i));
        t.id_to_added_token.insert_or_assign(a.id, a.content);
        if (a.special) special_ids.insert_or_assign(a.id, true);
        max_id = std::max(max_id, a.id);
        poll.tick(a.content.size() + 1);
    }

    size_t special_in_vocab = 0;
    std::optional<uint32_t> unk_id;
    for (const auto& [token, id] : vocab) {
        max_id = std::max(max_id, id);
        if (!special_ids.empty() && special_ids.find(id)) ++special_in_vocab;
        if (file.model.has_unk_token && token == file.model.unk_token) unk_id = id;
    }

    // One more than the largest id, in 32 bits. id_to_token is dense, so an
    // id of 2^32-1 (vocab_size would wrap to 0) or ids far beyond the number
    // of tokens are refused instead of wrapping or allocating gigabytes.
    if (max_id == UINT32_MAX)
        return IoError::invalid_data("tokenizer.json: token id 4294967295 is too large: the vocabulary size "
                                     "would not fit in 32 bits");
    const uint64_t entries = vocab.size() + t.id_to_added_token.size();
    const uint64_t bound = max_vocab_size_for(entries);
    if (uint64_t{max_id} + 1 > bound)
        return IoError::invalid_data("tokenizer.json: token id " + std::to_string(max_id) + " is too large for " +
                                     std::to_string(entries) + " tokens (ids must be below " +
                                     std::to_string(bound) + ")");
    t.vocab_size = size_t{max_id} + 1;
    t.id_to_token.assign(t.vocab_size, std::string());

    // The vocabulary. A token whose id belongs to a special added token keeps
    // its slot in id_to_token but is not looked up by text when merging.
    t.token_to_id.reserve(vocab.size() - special_in_vocab);
    for (auto& [token, id] : vocab) {
        poll.tick(token.size() + 1);
        if (special_in_vocab == 0 || !special_ids.find(id)) t.token_to_id.insert_or_assign(token, id);
        t.id_to_token[id] = std::move(token);
    }

    // Added tokens fill only the slots the vocabulary left empty.
    for (const auto& a : added)
        if (a.id < t.vocab_size && t.id_to_token[a.id].empty()) t.id_to_token[a.id] = a.content;

    if (auto e = choose_merge_rules(file.model, declared, unk_id, t)) return std::move(*e);
    file.model = ModelJson();

    // The matchers over the added tokens' texts. An empty text is left out:
    // it would match between every two bytes and split characters apart.
    // One pass over the raw text finds them all unless some are looked for
    // in the normalized text and others not, or flags change what a match
    // takes; then the tokens with normalized=false are looked for first in
    // the raw text, the others in the normalized stretches between them.
    bool any_flags = false, any_normalized = false, any_raw = false;
    added_entry.for_each([&](const std::string& content, uint32_t i) {
        if (content.empty()) return;
        const auto& a = added[i];
        if (a.lstrip || a.rstrip || a.single_word) any_flags = true;
        (a.normalized ? any_normalized : any_raw) = true;
    });
    const bool identity = !stages->normalizer || stages->normalizer->identity();
    stages->plain = !any_flags && !(any_normalized && any_raw) && identity;

    std::vector<std::pair<std::string, uint32_t>> raw_patterns, normalized_patterns;
    added_entry.for_each([&](const std::string& content, uint32_t i) {
        if (content.empty()) return;
        const auto& a = added[i];
        const uint32_t id = *added_token_to_id.find(content);
        const uint8_t f = (a.lstrip ? LSTRIP : 0) | (a.rstrip ? RSTRIP : 0) | (a.single_word ? SINGLE_WORD : 0);
        if (f) stages->flags.insert_or_assign(id, f);
        if (stages->plain || !a.normalized) {
            raw_patterns.emplace_back(content, id);
        } else {
            std::string normalized;
            if (stages->normalizer) stages->normalizer->apply(content, normalized);
            else normalized = content;
            if (!normalized.empty()) normalized_patterns.emplace_back(std::move(normalized), id);
        }
    });
    added_token_to_id = {};  // copies of every added text, no longer needed
    added_entry = {};
    file = TokenizerJson();
    t.special_matcher = build_matcher(raw_patterns, poll, check);
    stages->normalized_matcher = build_matcher(normalized_patterns, poll, check);
    t.stages = std::move(stages);
    return t;
}

}  // namespace

Result<BpeTokenizer> BpeTokenizer::load(const std::string& tokenizer_path, const std::string& mapping_path,
                                        InterruptCheck* check, WaitHooks* waits) {
    auto loaded = load_tokenizer_file(tokenizer_path, check, waits);
    if (!loaded) return std::move(loaded.error());
    BpeTokenizer t = std::move(loaded.value());

    VonaMappingJson mapping;
    {
        auto text = read_text_file(mapping_path, check, waits);
        if (!text) return std::move(text.error());
        auto parsed = parse_vona_mapping_json(text.value(), check);
        if (!parsed) return IoError::invalid_data("vona_mapping.json parse: " + parsed.error());
        mapping = std::move(parsed.value());
    }
    auto pua = core::PuaMapping::from_codepoints(mapping.word_to_codepoint);
    if (!pua) return IoError::invalid_data(std::move(pua.error()));
    t.pua_mapping = std::move(pua.value());

    build_derived_tables(t, check);
    return t;
}

}  // namespace vona::bpe

// The records of the two tokenizer files, read straight from their text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "json_value.h"
#include "worker_pool.h"  // InterruptCheck

namespace vona::bpe {

struct AddedTokenJson {
    uint32_t id = 0;
    std::string content;
    bool special = false;
    bool single_word = false;
    bool lstrip = false;
    bool rstrip = false;
    bool normalized = false;
};

struct ModelJson {
    std::string type;
    std::vector<std::pair<std::string, uint32_t>> vocab;  // distinct keys, in order of first
                                                          // appearance; a repeated key keeps its last value
    // In file order; a merge written as one string "left right" is split at its blank.
    std::vector<std::pair<std::string, std::string>> merges;
    // The options of the model (absent and null read as their defaults).
    bool has_dropout = false;  // a dropout other than null or 0
    bool has_unk_token = false;
    std::string unk_token;
    std::string continuing_subword_prefix;
    std::string end_of_word_suffix;
    bool fuse_unk = false;
    bool byte_fallback = false;
    bool ignore_merges = false;
};

struct TokenizerJson {
    std::vector<AddedTokenJson> added_tokens;
    ModelJson model;
    // The tree-shaped stages, null when absent.
    json::Value normalizer;
    json::Value pre_tokenizer;
    json::Value decoder;
};

struct VonaMappingJson {
    std::vector<std::pair<std::string, uint32_t>> word_to_codepoint;  // distinct keys, as vocab
};

// On failure: the reader's description, "... at line L column C" (no file prefix).
// check, when given, is asked now and then; a stop throws Interrupted.
// model_type, when given, receives the model's type as far as it was read,
// also when the parse fails (a model of another kind fails on its layout).
Result<TokenizerJson, std::string> parse_tokenizer_json(std::string_view text, InterruptCheck* check = nullptr,
                                                        std::string* model_type = nullptr);
Result<VonaMappingJson, std::string> parse_vona_mapping_json(std::string_view text, InterruptCheck* check = nullptr);

}  // namespace vona::bpe

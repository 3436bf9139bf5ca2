// The loaded BPE model.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "file_io.h"  // WaitHooks
#include "hash_map.h"
#include "normalizers.h"
#include "pretok.h"
#include "pretokenizers.h"
#include "special.h"
#include "worker_pool.h"  // InterruptCheck

namespace vona::bpe {

struct DerivedTables;  // encoder.h

// What the model section says about merging, beyond the vocabulary.
struct MergeRules {
    // The merges list decides the order of merges (only listed pairs merge,
    // the earlier first) instead of the ids of the merged tokens: set when
    // the list does not rank its merges in id order. The list itself is kept
    // only until the tables are built.
    bool by_list = false;
    std::vector<std::pair<std::string, std::string>> merges;
    // A piece that is a vocabulary token is that token, merges or not.
    bool ignore_merges = false;
    // A character without a token becomes unk_id (consecutive ones one unk_id
    // when fuse_unk), or is left out without one (the merges-list rule only).
    bool has_unk = false;
    uint32_t unk_id = 0;
    bool fuse_unk = false;
    // Decoding maps each token (added ones too) back through the byte-level
    // alphabet only when all of its characters are in it.
    bool byte_level_decoder = false;
};

// Added-token flags other than the defaults.
enum AddedFlag : uint8_t { LSTRIP = 1, RSTRIP = 2, SINGLE_WORD = 4 };

// The stages between the raw text and the pieces that are merged, when the
// file declares more than GPT-2's fixed rules.
struct TextStages {
    std::optional<Normalizer> normalizer;       // absent: text as it is
    std::optional<PreTokenizer> pre_tokenizer;  // absent, or GPT-2's: the GPT-2 scanner
    // Added tokens found in the normalized text (normalized=true), when they
    // are not all found in one pass (special_matcher holds the others then).
    std::optional<SpecialMatcher> normalized_matcher;
    HashMap<uint32_t, uint8_t> flags;  // by id, AddedFlag bits; only non-zero entries
    // One leftmost-longest pass of special_matcher over the raw text finds
    // every added token, and the GPT-2 scanner cuts the rest: the fixed path.
    bool plain = true;
};

struct BpeTokenizer {
    std::vector<std::string> id_to_token;             // length vocab_size; "" where no token
    HashMap<std::string, uint32_t> token_to_id;       // vocabulary less special ids
    HashMap<uint32_t, std::string> id_to_added_token;  // every added token
    size_t vocab_size = 0;
    std::optional<SpecialMatcher> special_matcher;    // absent without added tokens
    core::PuaMapping pua_mapping;
    MergeRules rules;
    std::shared_ptr<const TextStages> stages;  // never null after a load
    // Merge and decode tables built from the fields above (immutable, shared
    // by copies of the record).
    std::shared_ptr<const DerivedTables> derived;

    // check, when given, is asked while the files are opened and read and
    // now and then while the tables are built; when it says stop the load
    // throws Interrupted and leaves nothing behind. waits, when given, are
    // called around each wait for a stream's data (a FIFO, say).
    static Result<BpeTokenizer> load(const std::string& tokenizer_path, const std::string& mapping_path,
                                     InterruptCheck* check = nullptr, WaitHooks* waits = nullptr);
};

// Tables derived from the loaded vocabulary for encoding and decoding,
// filled in at the end of a successful load (defined with the encoder).
void build_derived_tables(BpeTokenizer& t, InterruptCheck* check = nullptr);

// Largest vocab_size a load accepts for a file with n_entries distinct
// tokens: id_to_token is dense, so ids far beyond the number of tokens would
// cost memory for nothing but empty slots.
inline uint64_t max_vocab_size_for(uint64_t n_entries) { return (uint64_t{1} << 20) + 2 * n_entries; }

}  // namespace vona::bpe

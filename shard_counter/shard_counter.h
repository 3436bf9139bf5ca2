// Token frequencies of a corpus of JSON-lines shards.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "counting.h"
#include "error.h"
#include "shard_documents.h"
#include "token_table.h"

namespace vona::shard {

using FinalCounts = TokenTable<uint64_t>;

// What a counting job counts: the parameters of every text's count, and
// whether documents that hold a credential are left out.
struct CountJob {
    uint64_t max_token_len = 0;
    double boost_weight = 0.0;
    bool skip_secrets = false;
    ReadOptions read;  // the text key (part of a count result), the formats (not)
};

// Documents counted, documents left out for holding a credential, and lines
// without a string text member.
struct DocumentTally {
    uint64_t documents = 0;
    uint64_t skipped = 0;
    uint64_t missing = 0;
    void add(const DocumentTally& o) {
        documents += o.documents;
        skipped += o.skipped;
        missing += o.missing;
    }
};

// One shard's counts with its boosts unrounded, so that results made
// anywhere can be merged exactly.
struct ShardCounts {
    core::TokenCounts counts;
    DocumentTally tally;
};

// Room for the next shard's table: shards of one corpus hold about as many
// distinct tokens each, and a table that starts at the size of the last one
// is not rebuilt again and again as it grows. Shared by the threads of a job.
class ShapeHint {
public:
    TokenTable<uint64_t>::Shape get() const {
        return {short_.load(std::memory_order_relaxed), long_.load(std::memory_order_relaxed)};
    }
    void put(TokenTable<uint64_t>::Shape s) {
        short_.store(s.short_keys, std::memory_order_relaxed);
        long_.store(s.long_keys, std::memory_order_relaxed);
    }

private:
    std::atomic<size_t> short_{0}, long_{0};
};

// Counts every "text" of one shard (read by ShardDocuments, whose faults
// fail it). The file is closed on every path. The counts table starts with
// room for keys of the given shape (that of a similar shard) instead of
// growing from empty. progress is passed to ShardDocuments::open.
Result<ShardCounts> count_shard(const std::string& path, const CountJob& job, TokenTable<uint64_t>::Shape room = {},
                                ReadProgress* progress = nullptr);

// A summed boost as a whole count: nearest integer, halves away from zero,
// saturated to u64 (NaN and negatives give 0).
uint64_t boost_to_count(double boost);

// Folds shard results into the final table. Shards must be added in the
// order of the shard list: the boosts are floating-point sums, and that order
// of additions is what makes the result reproducible.
class ShardMerge {
public:
    void add(core::TokenCounts&& shard);
    // Turns the summed boosts into counts and adds them; the merge is spent.
    FinalCounts finish();

private:
    bool first_ = true;
    FinalCounts counts_;
    TokenTable<double> boosts_;
};

// The final table of shard results given in shard order.
FinalCounts merge_shard_counts(std::vector<core::TokenCounts> results);

// The result of a whole counting job.
struct CorpusCounts {
    FinalCounts counts;
    DocumentTally tally;
};

// A failed job: the error and the index of the shard it came from.
struct ShardError {
    size_t shard = 0;
    IoError error;
};

// Where a running job has come: the text and documents read and the shards
// finished, updated by the workers as they go, read by whoever reports
// progress.
struct JobProgress {
    ReadProgress read;
    std::atomic<size_t> shards_done{0};
};

// Counts all shards on the worker pool and merges them in the order of
// paths. Any shard failure fails the whole call with the first error that
// was recorded; no partial table is returned.
Result<CorpusCounts, ShardError> count_corpus(const std::vector<std::string>& paths, const CountJob& job,
                                              JobProgress* progress = nullptr);

// count_corpus with every document counted, gzip shards only and "text"
// the text member, and the error alone.
Result<FinalCounts> count_frequencies(const std::vector<std::string>& paths, double boost_weight,
                                      uint64_t max_token_len);

}  // namespace vona::shard

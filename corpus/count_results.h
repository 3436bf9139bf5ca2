// One shard's counts as bytes: what a task on another machine sends back,
// or a file keeps, to be merged later with exactly the result of a local
// count. Boosts travel unrounded (their exact doubles); the job's
// parameters travel along, so that results of different jobs are never
// merged by mistake.
//
//   "VONACNT2", u64 max_token_len, f64 boost_weight, u8 skip_secrets,
//   varint text key length, text key bytes (UTF-8),
//   u64 documents, u64 skipped, u64 missing (lines without the text member),
//   u64 count entries, each: varint key length, key bytes, varint count,
//   u64 boost entries, each: varint key length, key bytes, f64 boost
//
// Integers and doubles little-endian; a varint is 7 bits a byte, low first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "shard_counter.h"

namespace vona::corpus {

std::string serialize_counts(const shard::ShardCounts& counts, const shard::CountJob& job);

// One shard counted and serialized: the unit of a counting job run as
// separate tasks. The tasks of one process (a cluster worker's) start each
// table at the size of the last one, as the shards of a local job do.
Result<std::string> count_shard_bytes(const std::string& path, const shard::CountJob& job,
                                      shard::ReadProgress* progress = nullptr);

// Fails (invalid data "corrupt count result: ...") on anything that
// serialize_counts cannot have written: bad framing, truncation, trailing
// bytes, a key that is empty, not UTF-8 or repeated, a count of 0, counts
// without documents, skipped documents from a job that skips none, boosts
// from a job without boosting, a boost that is NaN, not positive, or
// infinite where the weight cannot overflow. The bytes may come from anyone.
Result<shard::ShardCounts> deserialize_counts(std::string_view bytes, shard::CountJob& job);

// Folds serialized results in the order they are added (the order of the
// shard paths) into the final table, exactly as a local count folds them.
class CountMerge {
public:
    // Every failure starts "count result K: " (K the result's index in the
    // order added, from 0): a corrupt result, one of another job's
    // parameters or text key (invalid input), or tallies whose sum would pass 2^64 - 1
    // ("document tally overflows"). A failed result is not added.
    std::optional<IoError> add(std::string_view bytes);
    shard::CorpusCounts finish();
    size_t added() const { return added_; }

private:
    shard::ShardMerge merge_;
    shard::DocumentTally tally_;
    shard::CountJob job_;
    size_t added_ = 0;
};

}  // namespace vona::corpus

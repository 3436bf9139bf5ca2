// The per-shard work of the corpus jobs, and a runner that spreads shards
// over the worker pool. A job's unit of work is one shard: the same call
// serves a whole local job and one task on a cluster.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "shard_counter.h"
#include "vocab.h"
#include "worker_pool.h"

namespace vona::corpus {

using shard::JobProgress;
using shard::ShardError;

// ---- Encoding shards to token files -------------------------------------

struct EncodeJob {
    const bpe::BpeTokenizer* tokenizer = nullptr;
    std::optional<uint32_t> bos;        // put before every document
    std::optional<uint32_t> separator;  // appended after every document
    bool skip_secrets = false;
    shard::ReadOptions read;
};

// Where one shard's outputs go: the ids, little-endian, 2 bytes each when
// the vocabulary has at most 65,536 ids (4 otherwise), and the document
// boundaries, a .npy int64 array of documents + 1 offsets into the ids.
// record_path (when not empty) gets the shard's tallies as a small JSON
// object once both outputs are in place: a finished shard of a job that
// died before its commit is then known to be whole, and can be reused.
struct EncodeTarget {
    std::string shard, tokens_path, docs_path, record_path;
};

struct EncodeStats {
    uint64_t documents = 0, skipped = 0, tokens = 0;
    uint64_t missing = 0;  // lines without a string text member
};

// 2 or 4: the bytes of one id in the token files of this tokenizer.
unsigned id_width(const bpe::BpeTokenizer& t);

Result<EncodeStats> encode_shard(const EncodeTarget& target, const EncodeJob& job,
                                 shard::ReadProgress* progress = nullptr);

// ---- Scanning shards for credentials ------------------------------------

struct Finding {
    uint64_t line = 0;  // from 1, in the decompressed data
    int kind = 0;       // index into core::SECRET_PATTERN_NAMES
};

struct ScanResult {
    std::vector<Finding> found;
    uint64_t documents = 0, missing = 0;  // documents scanned; lines without a string text member
};

Result<ScanResult> scan_shard(const std::string& path, const shard::ReadOptions& read = {},
                              shard::ReadProgress* progress = nullptr);

// ---- Many shards on the pool --------------------------------------------

// Runs work(j) -> Result<R> for every shard index on the pool; results in
// shard order. The first failure recorded wins (by time), stops the shards
// not yet started, and is the call's result with its shard's index. Memory
// running out in a shard's work is such a failure too (an Os error of
// ENOMEM), so that the caller can say which shard it was.
template <class R, class Work>
Result<std::vector<R>, ShardError> run_shards(size_t n, JobProgress* progress, Work&& work) {
    std::vector<std::optional<R>> slots(n);
    std::atomic<bool> stop{false};
    std::mutex error_mutex;
    std::optional<ShardError> error;
    parallel_for(n, [&](size_t j) {
        if (stop.load(std::memory_order_relaxed)) return;
        Result<R> r = [&]() -> Result<R> {
            try {
                return work(j);
            } catch (const std::bad_alloc&) {
                return IoError::os(ENOMEM);
            }
        }();
        if (!r) {
            if (error_mutex.try_lock()) {
                if (!error) error = ShardError{j, std::move(r.error())};
                error_mutex.unlock();
            }
            stop.store(true, std::memory_order_relaxed);
            return;
        }
        slots[j] = std::move(r.value());
        if (progress) progress->shards_done.fetch_add(1, std::memory_order_relaxed);
    });
    if (stop.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (error) return std::move(*error);
        VONA_FAIL("a shard failed without recording its error");
    }
    std::vector<R> out;
    out.reserve(n);
    for (auto& s : slots) {
        if (!s) VONA_FAIL("a shard ended without a result");
        out.push_back(std::move(*s));
    }
    return out;
}

}  // namespace vona::corpus

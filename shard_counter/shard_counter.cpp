#include "shard_counter.h"

#include <cerrno>
#include <new>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "secrets.h"
#include "shard_documents.h"
#include "worker_pool.h"

namespace vona::shard {

namespace {

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t s = a + b;
    return s < a ? std::numeric_limits<uint64_t>::max() : s;
}

}  // namespace

Result<ShardCounts> count_shard(const std::string& path, const CountJob& job, TokenTable<uint64_t>::Shape room,
                                ReadProgress* progress) {
    auto opened = ShardDocuments::open(path, job.read, progress);
    if (!opened) return std::move(opened.error());
    ShardDocuments& docs = *opened.value();
    ShardCounts result;
    result.counts.counts.reserve(room);
    std::string_view text;
    uint64_t line = 0;
    for (;;) {
        auto status = docs.next(text, line);
        if (status == ShardDocuments::Status::End) break;
        if (status == ShardDocuments::Status::Error) return std::move(docs.error());
        if (job.skip_secrets && core::SECRET_PATTERNS().first_match(text) >= 0) {
            ++result.tally.skipped;
        } else {
            ++result.tally.documents;
            core::count_tokens_into(text, result.counts.counts, job.max_token_len);
        }
    }
    result.tally.missing = docs.missing();
    result.counts.boosts = core::identifier_boosts(result.counts.counts, job.boost_weight);
    return result;
}

uint64_t boost_to_count(double boost) {
    double r = std::round(boost);  // halves away from zero
    if (!(r > 0.0)) return 0;      // NaN, zero and negatives
    if (r >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(r);
}

void ShardMerge::add(core::TokenCounts&& shard) {
    if (first_) {
        // Adding one table to empty ones: the sums are the values themselves
        // (0.0 + b == b for every boost a positive weight can give), so the
        // first table is taken over instead of copied.
        first_ = false;
        counts_ = std::move(shard.counts);
        boosts_ = std::move(shard.boosts);
        return;
    }
    auto add_counts = [](uint64_t& c, uint64_t v) { c = saturating_add(c, v); };
    auto add_boosts = [](double& b, double v) { b += v; };
    // The long keys' tables, the larger share, go to another worker if one
    // is free: at the end of a run the last shard's merge holds up the call
    // while the other core has nothing to do. Otherwise this thread merges
    // them too, after its half.
    Async longs([&] {
        counts_.merge_long(shard.counts, add_counts);
        boosts_.merge_long(shard.boosts, add_boosts);
    });
    counts_.merge_short(shard.counts, add_counts);
    boosts_.merge_short(shard.boosts, add_boosts);
    longs.join();
}

FinalCounts ShardMerge::finish() {
    auto add_boost = [this](std::string_view part, double b) {
        uint64_t r = boost_to_count(b);
        if (r == 0) return;
        uint64_t& c = counts_[part];
        c = saturating_add(c, r);
    };
    // Halves by key length, as in add.
    Async longs([&] { boosts_.for_each_long(add_boost); });
    boosts_.for_each_short(add_boost);
    longs.join();
    boosts_ = {};
    return std::move(counts_);
}

FinalCounts merge_shard_counts(std::vector<core::TokenCounts> results) {
    ShardMerge merge;
    for (auto& r : results) merge.add(std::move(r));
    return merge.finish();
}

namespace {

// One counting job. Shards are claimed in list order, so results come in
// roughly that order, and each finished result is folded into the merge as
// soon as every earlier shard has been folded. Only results that overtook an
// unfinished earlier shard wait in `pending`, which keeps memory near
// (number of workers) tables instead of (number of shards) tables; the
// additions are exactly those of a merge in list order.
class ShardRun {
public:
    ShardRun(const std::vector<std::string>& paths, const CountJob& job, JobProgress* progress)
        : paths_(paths), job_(job), progress_(progress), pending_(paths.size()) {}

    void work() {
        if (stop_.load(std::memory_order_relaxed)) return;
        size_t j = ticket_.fetch_add(1, std::memory_order_relaxed);
        Result<ShardCounts> r = [&]() -> Result<ShardCounts> {
            // Memory running out in one shard fails as that shard, so that
            // the message can name it (an Os error of ENOMEM).
            try {
                return count_shard(paths_[j], job_, room_.get(), progress_ ? &progress_->read : nullptr);
            } catch (const std::bad_alloc&) {
                return IoError::os(ENOMEM);
            }
        }();
        if (!r) {
            record(j, std::move(r.error()));
            return;
        }
        if (stop_.load(std::memory_order_relaxed)) return;  // the call fails anyway
        room_.put(r.value().counts.counts.shape());
        deposit(j, std::move(r.value()));
        if (progress_) progress_->shards_done.fetch_add(1, std::memory_order_relaxed);
    }

    Result<CorpusCounts, ShardError> result() {
        if (stop_.load(std::memory_order_relaxed)) {
            std::lock_guard<std::mutex> lock(error_mutex_);
            if (error_) return std::move(*error_);
            VONA_FAIL("a shard failed without recording its error");
        }
        if (next_ != paths_.size()) VONA_FAIL("not every shard result reached the merge");
        return CorpusCounts{merge_.finish(), tally_};
    }

private:
    // The first error to take the slot wins; a worker never waits for it.
    void record(size_t j, IoError e) {
        if (error_mutex_.try_lock()) {
            if (!error_) error_ = ShardError{j, std::move(e)};
            error_mutex_.unlock();
        }
        stop_.store(true, std::memory_order_relaxed);
    }

    void deposit(size_t j, ShardCounts&& counts) {
        auto owned = std::make_unique<ShardCounts>(std::move(counts));
        std::unique_lock<std::mutex> lock(fold_mutex_);
        pending_[j] = std::move(owned);
        if (folding_) return;  // the thread that is folding will take it
        folding_ = true;
        while (next_ < pending_.size() && pending_[next_]) {
            auto shard = std::move(pending_[next_]);
            lock.unlock();
            tally_.add(shard->tally);
            merge_.add(std::move(shard->counts));
            shard.reset();
            lock.lock();
            ++next_;
        }
        folding_ = false;
    }

    const std::vector<std::string>& paths_;
    const CountJob& job_;
    JobProgress* progress_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> ticket_{0};
    ShapeHint room_;
    std::mutex error_mutex_;
    std::optional<ShardError> error_;
    std::mutex fold_mutex_;
    std::vector<std::unique_ptr<ShardCounts>> pending_;
    size_t next_ = 0;
    bool folding_ = false;
    DocumentTally tally_;
    ShardMerge merge_;
};

}  // namespace

Result<CorpusCounts, ShardError> count_corpus(const std::vector<std::string>& paths, const CountJob& job,
                                              JobProgress* progress) {
    if (paths.empty()) return CorpusCounts{};
    ShardRun run(paths, job, progress);
    parallel_for(paths.size(), [&](size_t) { run.work(); });
    return run.result();
}

Result<FinalCounts> count_frequencies(const std::vector<std::string>& paths, double boost_weight,
                                      uint64_t max_token_len) {
    CountJob job;
    job.max_token_len = max_token_len;
    job.boost_weight = boost_weight;
    job.read.gzip_only = true;
    auto r = count_corpus(paths, job);
    if (!r && r.error().error.kind == IoError::Kind::Os && r.error().error.os_errno == ENOMEM) throw std::bad_alloc();
    if (!r) return std::move(r.error().error);
    return std::move(r.value().counts);
}

}  // namespace vona::shard

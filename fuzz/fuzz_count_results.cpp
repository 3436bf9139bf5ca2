// Serialized shard counts come back from other machines and may be kept in
// files: any bytes must be refused cleanly or read into tables that write
// back to the same bytes' meaning.
//
// Checks: deserializing never crashes; what it accepts is what a count can
// give (no empty key, boosts positive and not NaN, infinite only for a weight
// that can overflow, boosts only with a positive weight, skipped documents
// only from a job that skips, counts only with documents); it serializes to
// bytes that deserialize to the same tables and job parameters; a merge of
// one accepted result gives each count plus its rounded boost; the same
// result merged twice adds its tallies, or is refused when they would wrap.
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>

#include "count_results.h"
#include "fuzz_util.h"

namespace {

using vona::corpus::deserialize_counts;
using vona::corpus::serialize_counts;

template <class V>
std::map<std::string, V> as_map(const vona::TokenTable<V>& t) {
    std::map<std::string, V> m;
    t.for_each([&](std::string_view k, V v) { m.emplace(std::string(k), v); });
    return m;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    vona::shard::CountJob job;
    auto r = deserialize_counts(bytes, job);
    if (!r) {
        FUZZ_CHECK(r.error().message.rfind("corrupt count result: ", 0) == 0, r.error().message);
        return 0;
    }
    const auto counts = as_map(r.value().counts.counts);
    const auto boosts = as_map(r.value().counts.boosts);
    const auto tally = r.value().tally;
    const bool may_overflow = job.boost_weight > std::numeric_limits<double>::max() / 18446744073709551616.0;
    for (const auto& [k, c] : counts) FUZZ_CHECK(!k.empty() && c > 0, k);
    for (const auto& [k, b] : boosts) {
        FUZZ_CHECK(!k.empty(), "an empty boost key accepted");
        FUZZ_CHECK(b > 0.0 && (!std::isinf(b) || may_overflow), k);
    }
    FUZZ_CHECK(boosts.empty() || job.boost_weight > 0.0, "boosts without boosting accepted");
    FUZZ_CHECK(tally.skipped == 0 || job.skip_secrets, "skipped documents without skipping accepted");
    FUZZ_CHECK(counts.empty() || tally.documents > 0, "counts without documents accepted");
    std::string again = serialize_counts(r.value(), job);
    vona::shard::CountJob job2;
    auto r2 = deserialize_counts(again, job2);
    FUZZ_CHECK(r2.ok(), "re-serialized result refused");
    FUZZ_CHECK(as_map(r2.value().counts.counts) == counts, "counts changed in a round trip");
    auto boosts2 = as_map(r2.value().counts.boosts);
    FUZZ_CHECK(boosts2.size() == boosts.size(), "boosts changed in a round trip");
    for (const auto& [k, b] : boosts) FUZZ_CHECK(same_bits(boosts2.at(k), b), k);
    FUZZ_CHECK(job2.max_token_len == job.max_token_len && job2.skip_secrets == job.skip_secrets &&
                   same_bits(job2.boost_weight, job.boost_weight) && job2.read.text_key == job.read.text_key,
               "job parameters changed in a round trip");
    FUZZ_CHECK(r2.value().tally.documents == r.value().tally.documents &&
                   r2.value().tally.missing == r.value().tally.missing,
               "tally changed");

    vona::corpus::CountMerge twice;
    FUZZ_CHECK(!twice.add(bytes), "accepted bytes refused by the merge");
    auto again_added = twice.add(bytes);
    const bool wraps = tally.documents > UINT64_MAX - tally.documents || tally.skipped > UINT64_MAX - tally.skipped ||
                       tally.missing > UINT64_MAX - tally.missing;
    if (wraps) {
        FUZZ_CHECK(again_added && again_added->message == "count result 1: document tally overflows",
                   again_added ? again_added->message : "wrapping tallies merged");
    } else {
        FUZZ_CHECK(!again_added, again_added->message);
        auto t = twice.finish().tally;
        FUZZ_CHECK(t.documents == 2 * tally.documents && t.skipped == 2 * tally.skipped, "tallies not added");
    }

    vona::corpus::CountMerge merge;
    FUZZ_CHECK(!merge.add(bytes), "accepted bytes refused by the merge");
    auto final_counts = as_map(merge.finish().counts);
    for (const auto& [k, c] : counts) FUZZ_CHECK(final_counts.count(k) && final_counts.at(k) >= c, k);
    for (const auto& [k, b] : boosts) {
        uint64_t rounded = vona::shard::boost_to_count(b);
        uint64_t base = counts.count(k) ? counts.at(k) : 0;
        if (rounded == 0 && base == 0) {
            FUZZ_CHECK(!final_counts.count(k), k);
        } else {
            uint64_t want = base + rounded < base ? UINT64_MAX : base + rounded;
            FUZZ_CHECK(final_counts.at(k) == want, k);
        }
    }
    FUZZ_CHECK(final_counts.size() <= counts.size() + boosts.size(), "extra keys after the merge");
    return 0;
}

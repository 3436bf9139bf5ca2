/*
 * Converts one shard's counts, with the parameters of the job that made them, to bytes and back,
 * and folds many such results into one corpus table. serialize_counts writes the fields in one
 * fixed order, and deserialize_counts reads them in that same order through Reader. After reading,
 * deserialize_counts refuses any value a real count cannot produce. CountMerge::add deserializes
 * each result and takes the first one's job as the one all later results must match. It then
 * checks that the tallies cannot wrap, and only then passes the tables to the shard merge.
 */
#include "count_results.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "utf8.h"

namespace vona::corpus {

namespace {

// Eight bytes compared exactly on read; any other prefix is refused as not a count result.
constexpr std::string_view MAGIC = "VONACNT2";

// Low byte first whatever the host order: 0x0102 is written 02 01 00 00 00 00 00 00.
void put_u64(std::string& out, uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
    out.append(b, 8);
}

// The raw bits are stored, so NaN payloads, -0.0 and infinities come back identical.
void put_f64(std::string& out, double d) {
    uint64_t v;
    std::memcpy(&v, &d, 8);
    put_u64(out, v);
}

// Seven bits per byte, high bit set while more follow: 300 becomes 0xAC 0x02, and 2^64 - 1 takes
// ten bytes.
void put_varint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

// A cursor over the input: each read checks the bytes left and returns false rather than reading
// past the end.
class Reader {
public:
    explicit Reader(std::string_view b) : b_(b) {}
    bool u64(uint64_t& v) {
        if (b_.size() - pos_ < 8) return false;
        v = 0;
        for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<unsigned char>(b_[pos_ + i])} << (8 * i);
        pos_ += 8;
        return true;
    }
    bool f64(double& d) {
        uint64_t v;
        if (!u64(v)) return false;
        std::memcpy(&d, &v, 8);
        return true;
    }
    bool u8(uint8_t& v) {
        if (pos_ == b_.size()) return false;
        v = static_cast<uint8_t>(b_[pos_++]);
        return true;
    }
    bool varint(uint64_t& v) {
        v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            uint8_t c;
            if (!u8(c)) return false;
            v |= uint64_t{c & 0x7fu} << shift;
            // The tenth byte sits at shift 63, where only one bit fits, so a value above 1 there
            // is refused. A tenth byte with the high bit set ends the loop and fails as well.
            if (!(c & 0x80)) return shift < 63 || c <= 1;
        }
        return false;
    }
    bool bytes(size_t n, std::string_view& out) {
        if (b_.size() - pos_ < n) return false;
        out = b_.substr(pos_, n);
        pos_ += n;
        return true;
    }
    size_t remaining() const { return b_.size() - pos_; }

private:
    std::string_view b_;
    size_t pos_ = 0;
};

// Every deserialization failure carries this prefix; add puts the result's index in front of it.
IoError corrupt(const std::string& what) { return IoError::invalid_data("corrupt count result: " + what); }

// Reads n entries of key and value into table; false with a reason on a fault.
template <class V, class ReadValue>
std::optional<IoError> read_table(Reader& r, TokenTable<V>& table, ReadValue&& read_value) {
    uint64_t n;
    if (!r.u64(n)) return corrupt("truncated");
    // Every entry takes at least two bytes: a bound on n before reserving.
    if (n > r.remaining() / 2) return corrupt("entry count larger than the data");
    table.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t len;
        std::string_view key;
        V value;
        // len is compared as uint64_t before the cast, so a huge length cannot be cut down to a
        // small size_t.
        if (!r.varint(len) || len > r.remaining() || !r.bytes(static_cast<size_t>(len), key) || !read_value(r, value))
            return corrupt("truncated");
        if (key.empty()) return corrupt("an empty key");  // no token is empty
        if (!utf8::valid(key)) return corrupt("a key is not UTF-8");
        // The table grows only for a new key, so a size unchanged by the assignment means the key
        // was already present.
        size_t before = table.size();
        table[key] = value;
        if (table.size() == before) return corrupt("a key is repeated");
    }
    return std::nullopt;
}

// The text key is left out here and compared in add, so that its mismatch gets its own message.
bool same_job(const shard::CountJob& a, const shard::CountJob& b) {
    // The weights compare as bits: a NaN weight is a parameter like any other.
    return a.max_token_len == b.max_token_len && a.skip_secrets == b.skip_secrets &&
           std::memcmp(&a.boost_weight, &b.boost_weight, sizeof(double)) == 0;
}

}  // namespace

std::string serialize_counts(const shard::ShardCounts& c, const shard::CountJob& job) {
    std::string out;
    // A capacity guess only, e.g. 16,064 bytes for 1,000 entries; appending grows past it when
    // keys are long.
    out.reserve(64 + 16 * (c.counts.counts.size() + c.counts.boosts.size()));
    out += MAGIC;
    put_u64(out, job.max_token_len);
    put_f64(out, job.boost_weight);
    out += static_cast<char>(job.skip_secrets ? 1 : 0);
    put_varint(out, job.read.text_key.size());
    out += job.read.text_key;
    put_u64(out, c.tally.documents);
    put_u64(out, c.tally.skipped);
    put_u64(out, c.tally.missing);
    put_u64(out, c.counts.counts.size());
    c.counts.counts.for_each([&](std::string_view k, uint64_t v) {
        put_varint(out, k.size());
        out += k;
        put_varint(out, v);
    });
    put_u64(out, c.counts.boosts.size());
    c.counts.boosts.for_each([&](std::string_view k, double b) {
        put_varint(out, k.size());
        out += k;
        put_f64(out, b);
    });
    return out;
}

Result<std::string> count_shard_bytes(const std::string& path, const shard::CountJob& job,
                                      shard::ReadProgress* progress) {
    // Shared by every call in the process. put runs only after a successful count, so a failed
    // shard leaves the hint as it was.
    static shard::ShapeHint room;
    auto c = shard::count_shard(path, job, room.get(), progress);
    if (!c) return std::move(c.error());
    room.put(c.value().counts.counts.shape());
    return serialize_counts(c.value(), job);
}

// job is overwritten from the bytes as they are read, so after a failure it may hold part of a
// header.
Result<shard::ShardCounts> deserialize_counts(std::string_view bytes, shard::CountJob& job) {
    Reader r(bytes);
    std::string_view magic;
    if (!r.bytes(MAGIC.size(), magic) || magic != MAGIC) return corrupt("not a count result");
    uint8_t skip;
    uint64_t key_len;
    std::string_view key;
    shard::ShardCounts c;
    // skip above 1 is refused because serialize_counts writes only 0 or 1.
    if (!r.u64(job.max_token_len) || !r.f64(job.boost_weight) || !r.u8(skip) || skip > 1 || !r.varint(key_len) ||
        key_len > r.remaining() || !r.bytes(static_cast<size_t>(key_len), key) || !r.u64(c.tally.documents) ||
        !r.u64(c.tally.skipped) || !r.u64(c.tally.missing))
        return corrupt("truncated header");
    if (!utf8::valid(key)) return corrupt("the text key is not UTF-8");
    job.skip_secrets = skip == 1;
    job.read.text_key.assign(key);
    // A count is at least 1: a token that was never seen has no entry, and
    // one with 0 would reach the final table as a token counted 0 times.
    bool zero = false;
    // A false return from this callback would be reported as truncation, so a 0 is only flagged
    // here and gets its own message once the table is read.
    if (auto e = read_table(r, c.counts.counts, [&](Reader& rd, uint64_t& v) {
            if (!rd.varint(v)) return false;
            zero |= v == 0;
            return true;
        }))
        return *e;
    if (zero) return corrupt("a count is 0");
    if (auto e = read_table(r, c.counts.boosts, [](Reader& rd, double& v) { return rd.f64(v); })) return *e;
    if (r.remaining()) return corrupt("trailing bytes");
    // Values a count cannot give. Each would pass into the merge unseen: a
    // NaN or negative boost cancels the boosts of other shards, an infinite
    // one saturates the part's count.
    if (!job.skip_secrets && c.tally.skipped > 0) return corrupt("skipped documents from a job without secret skipping");
    if (c.tally.documents == 0 && c.counts.counts.size() > 0) return corrupt("counts without documents");
    // !(weight > 0.0) also holds for a NaN or negative weight, so those allow no boosts either.
    if (!(job.boost_weight > 0.0) && c.counts.boosts.size() > 0) return corrupt("boosts from a job without boosting");
    // A sum of at most 2^64 boosts of the weight overflows to infinity only
    // when the weight is this large.
    const bool may_overflow = job.boost_weight > std::numeric_limits<double>::max() / 18446744073709551616.0;
    std::optional<IoError> bad;
    // for_each cannot stop early, so bad keeps the first fault and the remaining boosts are passed
    // over.
    c.counts.boosts.for_each([&](std::string_view, double b) {
        if (bad) return;
        // NaN is tested first, since it would also fail b > 0.0 and be reported as not positive.
        if (std::isnan(b)) bad = corrupt("a boost is NaN");
        else if (!(b > 0.0)) bad = corrupt("a boost is not positive");
        else if (std::isinf(b) && !may_overflow) bad = corrupt("a boost is infinite");
    });
    if (bad) return std::move(*bad);
    return c;
}

std::optional<IoError> CountMerge::add(std::string_view bytes) {
    // added_ counts only accepted results, so after a refused one the next result is reported with
    // the same index.
    const std::string where = "count result " + std::to_string(added_) + ": ";
    shard::CountJob job;
    auto c = deserialize_counts(bytes, job);
    if (!c) {
        c.error().message.insert(0, where);
        return std::move(c.error());
    }
    if (added_ == 0) {
        job_ = job;
    } else if (!same_job(job, job_)) {
        return IoError::invalid_input(where + "count results of jobs with different parameters cannot be merged");
    } else if (job.read.text_key != job_.read.text_key) {
        return IoError::invalid_input(where + "count results of jobs with different text keys cannot be merged");
    }
    const shard::DocumentTally& t = c.value().tally;
    // Checked before tally_ changes, so a refused result adds nothing. With 2^64 - 5 documents so
    // far, a result with 10 is refused because 10 > 4.
    if (t.documents > UINT64_MAX - tally_.documents || t.skipped > UINT64_MAX - tally_.skipped ||
        t.missing > UINT64_MAX - tally_.missing)
        return IoError::invalid_data(where + "document tally overflows");
    tally_.add(t);
    // The counts move into the merge last, after every check that can refuse the result.
    merge_.add(std::move(c.value().counts));
    ++added_;
    return std::nullopt;
}

shard::CorpusCounts CountMerge::finish() { return shard::CorpusCounts{merge_.finish(), tally_}; }

}  // namespace vona::corpus

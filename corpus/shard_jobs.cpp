/*
 * Turns one shard's documents into two output files, a flat run of token ids and a .npy array of
 * document boundaries, and also scans shards for credentials. encode_shard opens the document
 * stream, creates both outputs under temporary names and runs encode_documents with 2- or 4-byte
 * ids. It then commits the ids, then the boundaries with a header sized from the document count,
 * and last the optional JSON record. scan_shard reads the same stream and records the line and
 * pattern index of each matching document.
 */
#include "shard_jobs.h"

#include <memory>
#include <string_view>

#include "output_file.h"
#include "pipeline.h"
#include "secrets.h"
#include "shard_documents.h"

namespace vona::corpus {

namespace {

bool holds_secret(std::string_view text) { return core::SECRET_PATTERNS().first_match(text) >= 0; }

// The ids of one document as the token file stores them.
template <class Id>
void put_ids(OutputFile& out, const std::vector<uint32_t>& ids) {
    if constexpr (sizeof(Id) == 4) {
        out.put(ids.data(), ids.size() * 4);  // the machine is little-endian, as the file
    } else {
        // Narrowed in chunks through a stack buffer: 10,000 ids go out as 4096, 4096 and 1808.
        Id buf[4096];
        for (size_t i = 0; i < ids.size();) {
            size_t n = std::min(ids.size() - i, std::size(buf));
            for (size_t k = 0; k < n; ++k) buf[k] = static_cast<Id>(ids[i + k]);
            out.put(buf, n * sizeof(Id));
            i += n;
        }
    }
}

template <class Id>
Result<EncodeStats> encode_documents(shard::ShardDocuments& docs, OutputFile& tokens, OutputFile& bounds,
                                     const EncodeJob& job) {
    EncodeStats stats;
    std::vector<uint32_t> ids;
    int64_t offset = 0;
    // The leading 0 makes the boundaries one longer than the document count: documents of 3 and 5
    // ids give 0, 3, 8.
    bounds.put(&offset, sizeof offset);
    std::string_view text;
    uint64_t line = 0;
    for (;;) {
        auto status = docs.next(text, line);
        if (status == shard::ShardDocuments::Status::End) break;
        if (status == shard::ShardDocuments::Status::Error) return std::move(docs.error());
        // A skipped document writes neither ids nor an offset, so neither file shows it.
        if (job.skip_secrets && holds_secret(text)) {
            ++stats.skipped;
            continue;
        }
        ids.clear();
        if (job.bos) ids.push_back(*job.bos);
        bpe::encode_into(*job.tokenizer, text, ids);
        if (job.separator) ids.push_back(*job.separator);
        put_ids<Id>(tokens, ids);
        offset += static_cast<int64_t>(ids.size());
        bounds.put(&offset, sizeof offset);
        ++stats.documents;
        stats.tokens += ids.size();
        // One huge document must not pin its memory for the rest of the shard.
        if (ids.capacity() > (size_t{1} << 20)) std::vector<uint32_t>().swap(ids);
    }
    stats.missing = docs.missing();
    return stats;
}

}  // namespace

// 65,536 ids span 0 to 65,535, the range of uint16_t.
unsigned id_width(const bpe::BpeTokenizer& t) { return t.vocab_size <= 65536 ? 2 : 4; }

Result<EncodeStats> encode_shard(const EncodeTarget& target, const EncodeJob& job,
                                 shard::ReadProgress* progress) {
    auto docs = shard::ShardDocuments::open(target.shard, job.read, progress);
    if (!docs) return std::move(docs.error());
    auto tokens = OutputFile::create(target.tokens_path);
    if (!tokens) return std::move(tokens.error());
    auto bounds = OutputFile::create(target.docs_path, NPY_HEADER);
    if (!bounds) return std::move(bounds.error());
    auto stats = id_width(*job.tokenizer) == 2
                     ? encode_documents<uint16_t>(*docs.value(), *tokens.value(), *bounds.value(), job)
                     : encode_documents<uint32_t>(*docs.value(), *tokens.value(), *bounds.value(), job);
    // Returning here destroys both OutputFiles uncommitted, so their temporary files are removed
    // and nothing reaches the final paths.
    if (!stats) return stats;
    // The ids first: boundaries that exist always describe a whole token file.
    if (auto e = tokens.value()->commit()) return std::move(*e);
    // documents + 1 matches the entries written to bounds: the leading 0 and one per encoded
    // document.
    if (auto e = bounds.value()->commit(npy_int64_header(stats.value().documents + 1))) return std::move(*e);
    // Created only after both commits succeed, so the record exists only when both outputs are
    // complete.
    if (!target.record_path.empty()) {
        auto record = OutputFile::create(target.record_path);
        if (!record) return std::move(record.error());
        const EncodeStats& s = stats.value();
        // Built by hand; every value is a number, so nothing needs escaping.
        std::string text = "{\"documents\": " + std::to_string(s.documents) + ", \"tokens\": " +
                           std::to_string(s.tokens) + ", \"skipped\": " + std::to_string(s.skipped) +
                           ", \"missing\": " + std::to_string(s.missing) + "}\n";
        record.value()->put(text.data(), text.size());
        if (auto e = record.value()->commit()) return std::move(*e);
    }
    return stats;
}

Result<ScanResult> scan_shard(const std::string& path, const shard::ReadOptions& read,
                              shard::ReadProgress* progress) {
    auto docs = shard::ShardDocuments::open(path, read, progress);
    if (!docs) return std::move(docs.error());
    ScanResult result;
    std::string_view text;
    uint64_t line = 0;
    for (;;) {
        auto status = docs.value()->next(text, line);
        if (status == shard::ShardDocuments::Status::End) break;
        if (status == shard::ShardDocuments::Status::Error) return std::move(docs.value()->error());
        // Every document is counted, and a matching one adds a single finding for the first
        // pattern it matches.
        ++result.documents;
        int kind = core::SECRET_PATTERNS().first_match(text);
        if (kind >= 0) result.found.push_back({line, kind});
    }
    result.missing = docs.value()->missing();
    return result;
}

}  // namespace vona::corpus

// The documents of one corpus shard: the text member of every counted line
// of a JSON-lines file, gzip- or zstd-compressed or plain, in line order. Every job that reads
// shards (counting, encoding, scanning) reads them through this, so that
// all of them see the same documents and fail with the same messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "file_io.h"
#include "byte_source.h"
#include "gzip_reader.h"
#include "zstd_reader.h"

namespace vona::shard {

// How a shard is read: the member that holds the document, and whether
// only gzip is accepted (count_frequencies' contract) instead of every
// format told by its content.
struct ReadOptions {
    std::string text_key = "text";
    bool gzip_only = false;
};

// The formats a shard's first bytes tell apart.
enum class ShardFormat { Gzip, Zstd, Plain, Unsupported };

// The format of a file that starts with head (its first HEAD_BYTES bytes, or
// all of it when shorter): gzip and zstd by their magic numbers (a zstd
// skippable frame too); plain JSON lines when the first byte that is not
// blank (space, tab, CR, LF) is '{', or when there is none (an empty or
// blank file is an empty shard); anything else is unsupported.
inline constexpr size_t HEAD_BYTES = 65536;
ShardFormat sniff_format(std::string_view head);

// The one-line refusal of an unsupported file; names a Parquet file as such.
std::string unsupported_format_message(std::string_view head);

class ShardDocuments {
public:
    // Failures: a NUL in the path (invalid input), open errors (os). On a
    // pool worker whose job is being stopped, opening, waiting for a
    // stream's data and reading a line throw Interrupted. bytes_read, when
    // given, has the compressed bytes added as they are read: how far a job
    // has come, for whoever reports its progress.
    // The format is told by the file's content (sniff_format), or is gzip
    // with options.gzip_only; an unsupported file fails here (invalid data,
    // unsupported_format_message).
    static Result<std::unique_ptr<ShardDocuments>> open(const std::string& path, const ReadOptions& options = {},
                                                        std::atomic<uint64_t>* bytes_read = nullptr);

    enum class Status { Document, End, Error };

    // The next counted document. Lines are cut at LF; a CR before the LF
    // is dropped; empty lines are skipped unparsed; a line that is one JSON
    // object with a string member "text" is a document, any other JSON value
    // is passed over and counted in missing() (the rules of
    // json::parse_text_line, with options.text_key). Faults: read and
    // decompression errors, "stream did not contain valid UTF-8", "shard JSON parse
    // error: <what> at line L column C" (L the line in the shard). text stays valid until
    // the next call; line is the document's line number (from 1) in the
    // decompressed data.
    Status next(std::string_view& text, uint64_t& line);
    IoError& error() { return error_; }

    // Non-empty lines read so far that are not a document: JSON values
    // without a string member of the text key.
    uint64_t missing() const { return missing_; }

    ShardDocuments(const ShardDocuments&) = delete;
    ShardDocuments& operator=(const ShardDocuments&) = delete;

private:
    ShardDocuments(InputFile file, ShardFormat format, const ReadOptions& options,
                   std::atomic<uint64_t>* bytes_read);
    void report_progress();

    ByteSource& make_source(ShardFormat format);  // emplaces the reader of the format

    InputFile file_;
    // The one reader in use lives inside this object: the whole reader is
    // one allocation, made and freed once per shard.
    std::optional<GzipReader> gzip_;
    std::optional<ZstdReader> zstd_;
    std::optional<PlainReader> plain_;
    ByteSource* source_;
    LineReader lines_;
    std::string key_;
    uint64_t missing_ = 0;
    std::string text_;
    uint64_t line_ = 0;
    IoError error_{};
    std::atomic<uint64_t>* bytes_read_;
    uint64_t reported_ = 0;
};

}  // namespace vona::shard

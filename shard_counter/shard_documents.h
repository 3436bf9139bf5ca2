// The documents of one corpus shard, in order: the text member of every
// counted line of a JSON-lines file (gzip- or zstd-compressed or plain), or
// the values of a Parquet file's text column. Every job that reads shards
// (counting, encoding, scanning) reads them through this, so that all of
// them see the same documents and fail with the same messages.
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
enum class ShardFormat { Gzip, Zstd, Plain, Parquet, Unsupported };

// The format of a file that starts with head (its first HEAD_BYTES bytes, or
// all of it when shorter): gzip, zstd (a skippable frame too) and Parquet
// by their magic numbers; plain JSON lines when the first byte that is not
// blank (space, tab, CR, LF) is '{', or when there is none (an empty or
// blank file is an empty shard); anything else is unsupported.
inline constexpr size_t HEAD_BYTES = 65536;
ShardFormat sniff_format(std::string_view head);

// The one-line refusal of an unsupported file, naming the formats read.
std::string unsupported_format_message();

// A batch of documents laid out as Arrow lays out a column of strings: how
// a Parquet shard's text column arrives (read by the Python side; nothing
// here knows Parquet). Value i (0 <= i < rows) is absent when bit
// offset + i of validity (least significant bit first) is 0; otherwise it
// is data[o[offset + i], o[offset + i + 1]) for the offsets o, little-endian
// integers of width bytes. The sizes are those of the buffers as given:
// ShardDocuments checks every value against them.
struct StringBatch {
    uint64_t rows = 0;
    uint64_t offset = 0;
    unsigned width = 0;  // 4 or 8; 0: rows that have no such column, all absent
    const unsigned char* validity = nullptr;  // null: no value is absent
    size_t validity_size = 0;
    const unsigned char* offsets = nullptr;
    size_t offsets_size = 0;
    const char* data = nullptr;
    size_t data_size = 0;
};

class StringBatches {
public:
    virtual ~StringBatches() = default;
    // The next batch; false at the end. Its memory stays valid until the
    // next call. Faults are one line (the shard's path is added by the job).
    virtual Result<bool> next(StringBatch& batch) = 0;
};

// Opens the text column of a Parquet shard in batches. Set by whoever can
// read Parquet (the Python module, once it is loaded); until then a Parquet
// shard is refused as unsupported.
using ParquetOpener = Result<std::unique_ptr<StringBatches>> (*)(const std::string& path,
                                                                   const std::string& text_key);
void set_parquet_opener(ParquetOpener opener);

// How far the jobs reading shards have come: bytes of document text (UTF-8,
// whatever the format's compression) and documents read, updated by the
// readers as they go (a few times a second), read by whoever reports
// progress.
struct ReadProgress {
    std::atomic<uint64_t> text_bytes{0};
    std::atomic<uint64_t> documents{0};
};

class ShardDocuments {
public:
    // Failures: a NUL in the path (invalid input), open errors (os). On a
    // pool worker whose job is being stopped, opening, waiting for a
    // stream's data and reading a line throw Interrupted. progress, when
    // given, has the documents and their text added as they are read.
    // The format is told by the file's content (sniff_format), or is gzip
    // with options.gzip_only; an unsupported file fails here (invalid data,
    // unsupported_format_message), and so does a Parquet file that the
    // opener cannot read.
    static Result<std::unique_ptr<ShardDocuments>> open(const std::string& path, const ReadOptions& options = {},
                                                        ReadProgress* progress = nullptr);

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
    // A Parquet shard's documents are the values of its text column; a
    // null is passed over and counted in missing(), and line is the row
    // (from 1) in the file. Faults: the opener's, a value that is not UTF-8
    // or lies outside the batch's data.
    Status next(std::string_view& text, uint64_t& line);
    IoError& error() { return error_; }

    // Non-empty lines (or rows) read so far that are not a document: JSON
    // values without a string member of the text key, nulls of Parquet.
    uint64_t missing() const { return missing_; }

    ShardDocuments(const ShardDocuments&) = delete;
    ShardDocuments& operator=(const ShardDocuments&) = delete;
    ~ShardDocuments();

private:
    ShardDocuments(InputFile file, ShardFormat format, const ReadOptions& options, ReadProgress* progress);

    ByteSource& make_source(ShardFormat format);  // emplaces the reader of the format
    Status next_line(std::string_view& text);
    Status next_value(std::string_view& text);
    Status fail(IoError e);
    void flush_progress();

    InputFile file_;
    // The one reader in use lives inside this object: the whole reader is
    // one allocation, made and freed once per shard.
    std::optional<GzipReader> gzip_;
    std::optional<ZstdReader> zstd_;
    std::optional<PlainReader> plain_;
    std::optional<LineReader> lines_;
    // A Parquet shard's batches, and the row of the batch read next.
    std::unique_ptr<StringBatches> batches_;
    StringBatch batch_;
    uint64_t row_ = 0;
    std::string key_;
    uint64_t missing_ = 0;
    std::string text_;
    uint64_t line_ = 0;
    IoError error_{};
    ReadProgress* progress_;
    uint64_t unreported_bytes_ = 0, unreported_documents_ = 0;
};

}  // namespace vona::shard

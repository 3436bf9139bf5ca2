// The documents of one corpus shard: the "text" of every counted line of a
// gzip-compressed JSON-lines file, in line order. Every job that reads
// shards (counting, encoding, scanning) reads them through this, so that
// all of them see the same documents and fail with the same messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "file_io.h"
#include "gzip_reader.h"

namespace vona::shard {

class ShardDocuments {
public:
    // Failures: a NUL in the path (invalid input), open errors (os). On a
    // pool worker whose job is being stopped, opening, waiting for a
    // stream's data and reading a line throw Interrupted. bytes_read, when
    // given, has the compressed bytes added as they are read: how far a job
    // has come, for whoever reports its progress.
    static Result<std::unique_ptr<ShardDocuments>> open(const std::string& path,
                                                        std::atomic<uint64_t>* bytes_read = nullptr);

    enum class Status { Document, End, Error };

    // The next counted document. Lines are cut at LF; a CR before the LF
    // is dropped; empty lines are skipped unparsed; a line that is one JSON
    // object with a string member "text" is a document, any other JSON value
    // is passed over (the rules of json::parse_text_line). Faults: read and
    // gzip errors, "stream did not contain valid UTF-8", "shard JSON parse
    // error: <what> at line L column C" (L the line in the shard). text stays valid until
    // the next call; line is the document's line number (from 1) in the
    // decompressed data.
    Status next(std::string_view& text, uint64_t& line);
    IoError& error() { return error_; }

    ShardDocuments(const ShardDocuments&) = delete;
    ShardDocuments& operator=(const ShardDocuments&) = delete;

private:
    ShardDocuments(InputFile file, std::atomic<uint64_t>* bytes_read);
    void report_progress();

    InputFile file_;
    GzipReader gz_;
    LineReader lines_;
    std::string text_;
    uint64_t line_ = 0;
    IoError error_{};
    std::atomic<uint64_t>* bytes_read_;
    uint64_t reported_ = 0;
};

}  // namespace vona::shard

#include "shard_documents.h"

#include <cstring>

#include "json_reader.h"
#include "zstd_reader.h"
#include "utf8.h"
#include "worker_pool.h"

namespace vona::shard {

namespace {

// A shard is read on a pool worker, which takes no signals: it stops when
// its job is being stopped (Ctrl-C seen by the caller), also while it waits
// for a FIFO's writer or inflates one endless line.
struct JobStopCheck final : InterruptCheck {
    bool stop_now() override { return stop_requested(); }
};
JobStopCheck JOB_STOP;

// Parquet shards are read by whoever set the opener (the Python module).
std::atomic<ParquetOpener> PARQUET_OPENER{nullptr};

// Document text is added to the job's progress in pieces of about this
// size: a few times a second per reader, not once per document.
constexpr uint64_t PROGRESS_STEP = 256 * 1024;

uint64_t load_offset(const unsigned char* p, unsigned width) {
    if (width == 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;  // the machine is little-endian, as Arrow's buffers
    }
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Whether a batch's buffers hold what its rows and offset say: offsets for
// every value and one more, a validity bit for every value.
bool batch_fits(const StringBatch& b) {
    if (b.offset > UINT64_MAX - b.rows - 1) return false;
    const uint64_t end = b.offset + b.rows;
    if (b.validity && b.validity_size < end / 8 + (end % 8 != 0)) return false;
    if (b.width == 0) return true;
    if (b.width != 4 && b.width != 8) return false;
    return b.offsets && b.offsets_size / b.width > end;
}

}  // namespace

void set_parquet_opener(ParquetOpener opener) { PARQUET_OPENER.store(opener); }

ShardFormat sniff_format(std::string_view head) {
    auto b = reinterpret_cast<const unsigned char*>(head.data());
    if (head.size() >= 2 && b[0] == 0x1f && b[1] == 0x8b) return ShardFormat::Gzip;
    if (is_zstd_magic(b, head.size())) return ShardFormat::Zstd;
    if (head.substr(0, 4) == "PAR1") return ShardFormat::Parquet;
    size_t i = head.find_first_not_of(" \t\r\n");
    if (i == std::string_view::npos || head[i] == '{') return ShardFormat::Plain;
    return ShardFormat::Unsupported;
}

std::string unsupported_format_message() {
    return "not a supported shard format (JSON lines, gzip- or zstd-compressed or plain, or Parquet)";
}

ByteSource& ShardDocuments::make_source(ShardFormat format) {
    switch (format) {
        case ShardFormat::Gzip: return gzip_.emplace(file_);
        case ShardFormat::Zstd: return zstd_.emplace(file_);
        case ShardFormat::Plain: return plain_.emplace(file_);
        case ShardFormat::Parquet:
        case ShardFormat::Unsupported: break;
    }
    VONA_FAIL("no byte reader for this shard format");
}

ShardDocuments::ShardDocuments(InputFile file, ShardFormat format, const ReadOptions& options, ReadProgress* progress)
    : file_(std::move(file)), key_(options.text_key), progress_(progress) {
    if (format != ShardFormat::Parquet) lines_.emplace(make_source(format), &JOB_STOP);
}

ShardDocuments::~ShardDocuments() { flush_progress(); }

Result<std::unique_ptr<ShardDocuments>> ShardDocuments::open(const std::string& path, const ReadOptions& options,
                                                             ReadProgress* progress) {
    auto file = InputFile::open(path, &JOB_STOP);
    if (!file) return std::move(file.error());
    ShardFormat format = ShardFormat::Gzip;
    if (!options.gzip_only) {
        // The magic numbers first: a compressed shard needs no more.
        auto head = file.value().peek(4);
        if (!head) return std::move(head.error());
        format = sniff_format(head.value());
        if (format == ShardFormat::Plain || format == ShardFormat::Unsupported) {
            head = file.value().peek(HEAD_BYTES);
            if (!head) return std::move(head.error());
            format = sniff_format(head.value());
        }
        if (format == ShardFormat::Unsupported) return IoError::invalid_data(unsupported_format_message());
    }
    std::unique_ptr<StringBatches> batches;
    if (format == ShardFormat::Parquet) {
        ParquetOpener opener = PARQUET_OPENER.load();
        if (!opener) return IoError::invalid_data("a Parquet file, and no Parquet reader is loaded");
        auto opened = opener(path, options.text_key);
        if (!opened) return std::move(opened.error());
        batches = std::move(opened.value());
    }
    // On the heap: the reader's buffers (about 200 KiB) are more than a
    // worker's stack should carry.
    std::unique_ptr<ShardDocuments> docs(new ShardDocuments(std::move(file.value()), format, options, progress));
    docs->batches_ = std::move(batches);
    return docs;
}

void ShardDocuments::flush_progress() {
    if (!progress_ || (unreported_bytes_ == 0 && unreported_documents_ == 0)) return;
    progress_->text_bytes.fetch_add(unreported_bytes_, std::memory_order_relaxed);
    progress_->documents.fetch_add(unreported_documents_, std::memory_order_relaxed);
    unreported_bytes_ = unreported_documents_ = 0;
}

ShardDocuments::Status ShardDocuments::fail(IoError e) {
    error_ = std::move(e);
    flush_progress();
    return Status::Error;
}

ShardDocuments::Status ShardDocuments::next(std::string_view& text, uint64_t& line_number) {
    Status status = batches_ ? next_value(text) : next_line(text);
    if (status == Status::Document) {
        line_number = line_;
        unreported_bytes_ += text.size();
        ++unreported_documents_;
        if (unreported_bytes_ >= PROGRESS_STEP) flush_progress();
    } else if (status == Status::End) {
        flush_progress();
    }
    return status;
}

ShardDocuments::Status ShardDocuments::next_line(std::string_view& text) {
    // After a very long document, give its memory back instead of keeping
    // it for the rest of the shard.
    if (text_.capacity() > LineReader::KEEP_CAPACITY) std::string().swap(text_);
    std::string_view line;
    bool ended_by_lf = false;
    for (;;) {
        auto status = lines_->next(line, ended_by_lf);
        if (status == LineReader::Status::End) return Status::End;
        if (status == LineReader::Status::Error) return fail(std::move(lines_->error()));
        ++line_;
        // Checked before the CR is cut: a CR is valid UTF-8 either way, and the
        // check sees exactly the bytes of the line.
        if (!utf8::valid(line)) return fail(IoError::invalid_data("stream did not contain valid UTF-8"));
        if (ended_by_lf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (stop_requested()) return fail(IoError::invalid_data("interrupted"));  // the result is thrown away
        bool has_text = false;
        std::string fault = json::parse_text_line(line, key_, text_, has_text, line_);
        if (!fault.empty()) return fail(IoError::invalid_data("shard JSON parse error: " + fault));
        if (!has_text) {
            ++missing_;
            continue;
        }
        text = text_;
        return Status::Document;
    }
}

ShardDocuments::Status ShardDocuments::next_value(std::string_view& text) {
    for (;;) {
        if (row_ == batch_.rows) {
            if (stop_requested()) return fail(IoError::invalid_data("interrupted"));
            batch_ = {};
            row_ = 0;
            auto got = batches_->next(batch_);
            if (!got) return fail(std::move(got.error()));
            if (!got.value()) return Status::End;
            if (!batch_fits(batch_))
                return fail(IoError::invalid_data("a batch of the Parquet column \"" + key_ +
                                                  "\" is not laid out as its rows say (near row " +
                                                  std::to_string(line_ + 1) + ")"));
            continue;
        }
        const uint64_t i = batch_.offset + row_++;
        ++line_;
        if (batch_.width == 0 || (batch_.validity && !((batch_.validity[i / 8] >> (i % 8)) & 1))) {
            ++missing_;
            continue;
        }
        const uint64_t a = load_offset(batch_.offsets + i * batch_.width, batch_.width);
        const uint64_t b = load_offset(batch_.offsets + (i + 1) * batch_.width, batch_.width);
        // Offsets read as unsigned: a negative one is larger than any size.
        if (a > b || b > batch_.data_size)
            return fail(IoError::invalid_data("row " + std::to_string(line_) + " of the Parquet column \"" + key_ +
                                              "\" lies outside its data"));
        text = std::string_view(batch_.data + a, static_cast<size_t>(b - a));
        if (!utf8::valid(text))
            return fail(IoError::invalid_data("row " + std::to_string(line_) + " of the Parquet column \"" + key_ +
                                              "\" is not valid UTF-8"));
        return Status::Document;
    }
}

}  // namespace vona::shard

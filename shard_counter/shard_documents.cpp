#include "shard_documents.h"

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

}  // namespace

ShardFormat sniff_format(std::string_view head) {
    auto b = reinterpret_cast<const unsigned char*>(head.data());
    if (head.size() >= 2 && b[0] == 0x1f && b[1] == 0x8b) return ShardFormat::Gzip;
    if (is_zstd_magic(b, head.size())) return ShardFormat::Zstd;
    size_t i = head.find_first_not_of(" \t\r\n");
    if (i == std::string_view::npos || head[i] == '{') return ShardFormat::Plain;
    return ShardFormat::Unsupported;
}

std::string unsupported_format_message(std::string_view head) {
    const char* formats = "(gzip, zstd or plain JSON lines)";
    if (head.substr(0, 4) == "PAR1") return std::string("a Parquet file, not a supported shard format ") + formats;
    return std::string("not a supported shard format ") + formats;
}

ByteSource& ShardDocuments::make_source(ShardFormat format) {
    switch (format) {
        case ShardFormat::Gzip: return gzip_.emplace(file_);
        case ShardFormat::Zstd: return zstd_.emplace(file_);
        case ShardFormat::Plain: return plain_.emplace(file_);
        case ShardFormat::Unsupported: break;
    }
    VONA_FAIL("no reader for an unsupported shard format");
}

ShardDocuments::ShardDocuments(InputFile file, ShardFormat format, const ReadOptions& options,
                               std::atomic<uint64_t>* bytes_read)
    : file_(std::move(file)),
      source_(&make_source(format)),
      lines_(*source_, &JOB_STOP),
      key_(options.text_key),
      bytes_read_(bytes_read) {}

Result<std::unique_ptr<ShardDocuments>> ShardDocuments::open(const std::string& path, const ReadOptions& options,
                                                             std::atomic<uint64_t>* bytes_read) {
    auto file = InputFile::open(path, &JOB_STOP);
    if (!file) return std::move(file.error());
    ShardFormat format = ShardFormat::Gzip;
    if (!options.gzip_only) {
        // The magic numbers first: a compressed shard needs no more.
        auto head = file.value().peek(4);
        if (!head) return std::move(head.error());
        format = sniff_format(head.value());
        if (format != ShardFormat::Gzip && format != ShardFormat::Zstd) {
            head = file.value().peek(HEAD_BYTES);
            if (!head) return std::move(head.error());
            format = sniff_format(head.value());
        }
        if (format == ShardFormat::Unsupported) return IoError::invalid_data(unsupported_format_message(head.value()));
    }
    // On the heap: the reader's buffers (about 200 KiB) are more than a
    // worker's stack should carry.
    return std::unique_ptr<ShardDocuments>(
        new ShardDocuments(std::move(file.value()), format, options, bytes_read));
}

void ShardDocuments::report_progress() {
    uint64_t now = source_->bytes_read();
    if (bytes_read_ && now != reported_) {
        bytes_read_->fetch_add(now - reported_, std::memory_order_relaxed);
        reported_ = now;
    }
}

ShardDocuments::Status ShardDocuments::next(std::string_view& text, uint64_t& line_number) {
    // After a very long document, give its memory back instead of keeping
    // it for the rest of the shard.
    if (text_.capacity() > LineReader::KEEP_CAPACITY) std::string().swap(text_);
    std::string_view line;
    bool ended_by_lf = false;
    for (;;) {
        auto status = lines_.next(line, ended_by_lf);
        report_progress();
        if (status == LineReader::Status::End) return Status::End;
        if (status == LineReader::Status::Error) {
            error_ = std::move(lines_.error());
            return Status::Error;
        }
        ++line_;
        // Checked before the CR is cut: a CR is valid UTF-8 either way, and the
        // check sees exactly the bytes of the line.
        if (!utf8::valid(line)) {
            error_ = IoError::invalid_data("stream did not contain valid UTF-8");
            return Status::Error;
        }
        if (ended_by_lf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (stop_requested()) {  // the result is thrown away
            error_ = IoError::invalid_data("interrupted");
            return Status::Error;
        }
        bool has_text = false;
        std::string fault = json::parse_text_line(line, key_, text_, has_text, line_);
        if (!fault.empty()) {
            error_ = IoError::invalid_data("shard JSON parse error: " + fault);
            return Status::Error;
        }
        if (!has_text) {
            ++missing_;
            continue;
        }
        text = text_;
        line_number = line_;
        return Status::Document;
    }
}

}  // namespace vona::shard

#include "shard_documents.h"

#include "json_reader.h"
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

ShardDocuments::ShardDocuments(InputFile file, std::atomic<uint64_t>* bytes_read)
    : file_(std::move(file)), gz_(file_), lines_(gz_, &JOB_STOP), bytes_read_(bytes_read) {}

Result<std::unique_ptr<ShardDocuments>> ShardDocuments::open(const std::string& path,
                                                             std::atomic<uint64_t>* bytes_read) {
    auto file = InputFile::open(path, &JOB_STOP);
    if (!file) return std::move(file.error());
    // On the heap: the reader's buffers (160 KiB) are more than a worker's
    // stack should carry.
    return std::unique_ptr<ShardDocuments>(new ShardDocuments(std::move(file.value()), bytes_read));
}

void ShardDocuments::report_progress() {
    if (bytes_read_ && gz_.bytes_read() != reported_) {
        bytes_read_->fetch_add(gz_.bytes_read() - reported_, std::memory_order_relaxed);
        reported_ = gz_.bytes_read();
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
        std::string fault = json::parse_text_line(line, text_, has_text, line_);
        if (!fault.empty()) {
            error_ = IoError::invalid_data("shard JSON parse error: " + fault);
            return Status::Error;
        }
        if (!has_text) continue;
        text = text_;
        line_number = line_;
        return Status::Document;
    }
}

}  // namespace vona::shard

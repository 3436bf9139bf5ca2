// Streaming reader of a zstd file (libzstd): every frame in turn, skippable
// frames passed over as the format says, with memory bounded by the
// decoder's window limit whatever the file's size.
//
// Faults:
//   "truncated zstd stream (ends inside a frame at byte N)"  N the file's length
//   "corrupt zstd stream at byte N: <libzstd's reason>"
//                       damaged data, a checksum that does not match, or
//                       bytes after a frame that start no frame; N is about
//                       where the decoder stopped
//   "zstd frame needs a window larger than 128 MiB (at byte N)"
//                       written with --long or a high level's window; refused
//                       to keep memory bounded
// Read errors are the system's "<strerror> (os error N)".
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_source.h"
#include "error.h"
#include "file_io.h"

struct ZSTD_DCtx_s;

namespace vona::shard {

// The largest decoding window accepted: 2^27 bytes (libzstd's own default limit).
inline constexpr int ZSTD_WINDOW_LOG_MAX = 27;

class ZstdReader final : public ByteSource {
public:
    static constexpr size_t INPUT_BUFFER = 65536;

    explicit ZstdReader(InputFile& file);  // reads file, does not own it
    ~ZstdReader() override;
    ZstdReader(const ZstdReader&) = delete;
    ZstdReader& operator=(const ZstdReader&) = delete;

    Result<size_t> read(unsigned char* out, size_t cap) override;

private:
    bool fill();
    uint64_t offset() const { return bytes_read_ - (in_size_ - in_pos_); }
    Result<size_t> fail(IoError e);

    InputFile& file_;
    ZSTD_DCtx_s* dctx_ = nullptr;
    size_t in_pos_ = 0, in_size_ = 0;
    bool eof_ = false;
    bool in_frame_ = false;  // the decoder needs more input or holds output: not at a frame's end
    bool failed_ = false;
    IoError error_{};
    uint64_t bytes_read_ = 0;
    unsigned char in_[INPUT_BUFFER];
};

// The first four bytes of a zstd frame or of a skippable frame.
bool is_zstd_magic(const unsigned char* b, size_t n);

}  // namespace vona::shard

/*
 * Decompresses a zstd shard as a ByteSource. read moves compressed bytes into a fixed input buffer
 * through fill and feeds them to one libzstd decoding context until some output appears. in_frame_
 * records whether the last decoder call left a frame unfinished, so that reaching the end of the
 * file tells a clean end (0 bytes) from a truncated stream. The first fault is stored, and every
 * later read returns it again.
 */
#include "zstd_reader.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <new>
#include <string>

namespace vona::shard {

bool is_zstd_magic(const unsigned char* b, size_t n) {
    if (n < 4) return false;
    if (b[0] == 0x28 && b[1] == 0xB5 && b[2] == 0x2F && b[3] == 0xFD) return true;
    // The low four bits of the first byte are free, so sixteen skippable-frame magics match.
    return (b[0] & 0xF0) == 0x50 && b[1] == 0x2A && b[2] == 0x4D && b[3] == 0x18;  // skippable: 0x184D2A5?
}

ZstdReader::ZstdReader(InputFile& file) : file_(file) {
    dctx_ = ZSTD_createDCtx();
    if (!dctx_) throw std::bad_alloc();
    // Set explicitly: the window is what bounds the decoder's memory.
    size_t rc = ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, ZSTD_WINDOW_LOG_MAX);
    if (ZSTD_isError(rc)) VONA_FAIL(std::string("ZSTD_DCtx_setParameter failed: ") + ZSTD_getErrorName(rc));
}

ZstdReader::~ZstdReader() { ZSTD_freeDCtx(dctx_); }

Result<size_t> ZstdReader::fail(IoError e) {
    failed_ = true;
    error_ = std::move(e);
    return error_;
}

// A read error is stored through fail, so the caller only returns error_; a read of 0 bytes marks
// the end of the file.
bool ZstdReader::fill() {
    file_.check_interrupt();
    auto n = file_.read(in_, sizeof in_);
    if (!n) {
        fail(std::move(n.error()));
        return false;
    }
    in_pos_ = 0;
    in_size_ = n.value();
    bytes_read_ += n.value();
    if (n.value() == 0) eof_ = true;
    return true;
}

Result<size_t> ZstdReader::read(unsigned char* out, size_t cap) {
    if (failed_) return error_;
    if (cap == 0) return size_t{0};
    for (;;) {
        if (in_pos_ == in_size_ && !eof_ && !fill()) return error_;
        const bool no_input = in_pos_ == in_size_;  // only at the end of the file
        // At the end of the file, after the last frame's final call returned 0, read returns 0:
        // the end of the stream.
        if (no_input && !in_frame_) return size_t{0};
        ZSTD_inBuffer in{in_, in_size_, in_pos_};
        ZSTD_outBuffer o{out, cap, 0};
        size_t rc = ZSTD_decompressStream(dctx_, &o, &in);
        in_pos_ = in.pos;
        if (ZSTD_isError(rc)) {
            ZSTD_ErrorCode code = ZSTD_getErrorCode(rc);
            if (code == ZSTD_error_memory_allocation) throw std::bad_alloc();
            if (code == ZSTD_error_frameParameter_windowTooLarge)
                return fail(IoError::invalid_data("zstd frame needs a window larger than 128 MiB (at byte " +
                                                  std::to_string(offset()) + ")"));
            return fail(IoError::invalid_data("corrupt zstd stream at byte " + std::to_string(offset()) + ": " +
                                              ZSTD_getErrorName(rc)));
        }
        // 0: a frame is decoded and flushed whole; the next byte starts a frame or ends the file.
        in_frame_ = rc != 0;
        // Partial output is returned at once; a call that consumed input but wrote nothing loops
        // for more input.
        if (o.pos) return o.pos;
        if (no_input)
            return fail(IoError::invalid_data("truncated zstd stream (ends inside a frame at byte " +
                                              std::to_string(bytes_read_) + ")"));
    }
}

}  // namespace vona::shard

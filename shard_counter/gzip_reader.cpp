/*
 * Wraps zlib's raw inflate in gzip member framing, and splits any ByteSource's decoded bytes into
 * lines. read drives the states: next_member finds a member's magic bytes or the end of the file,
 * parse_header consumes the header, inflate output feeds a running CRC-32 and length, and
 * check_trailer compares them at Z_STREAM_END. Framing bytes and deflate bytes come from the same
 * input buffer through zs_.next_in and zs_.avail_in, so they are consumed in file order. A fault
 * is stored once in error_ and returned by every later read.
 */
#include "gzip_reader.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "crc32.h"

namespace vona::shard {

namespace {

// FTEXT (0x01) only hints at text content and changes nothing here.
constexpr unsigned FHCRC = 0x02, FEXTRA = 0x04, FNAME = 0x08, FCOMMENT = 0x10;
// Bits 5 to 7 of the flag byte; a header with any of them set is rejected.
constexpr unsigned FRESERVED = 0xE0;

constexpr unsigned char MAGIC[2] = {0x1f, 0x8b};

}  // namespace

GzipReader::GzipReader(InputFile& file) : file_(file) {
    // Negative window bits: raw deflate, the gzip framing is handled here.
    int rc = inflateInit2(&zs_, -15);
    // Running out of memory surfaces as bad_alloc, not as a generic failure.
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK) VONA_FAIL("inflateInit2 failed");
    zs_ready_ = true;
    // An empty input buffer makes the first next_byte or read call fill it.
    zs_.next_in = in_;
    zs_.avail_in = 0;
}

GzipReader::~GzipReader() {
    if (zs_ready_) inflateEnd(&zs_);
}

bool GzipReader::fail(IoError e) {
    failed_ = true;
    error_ = std::move(e);
    return false;
}

bool GzipReader::fail_member(std::string what) {
    // For example, member 3 starting at byte 1000 gives "invalid gzip header (member 3 at byte
    // 1000)"; messages about the first member get no suffix.
    if (member_ > 1) what += " (member " + std::to_string(member_) + " at byte " + std::to_string(member_start_) + ")";
    return fail(IoError::invalid_data(std::move(what)));
}

bool GzipReader::truncated() {
    // At end of file offset() equals the file's length, which is the N in this message.
    return fail(IoError::invalid_data("truncated gzip stream (ends inside member " + std::to_string(member_) +
                                      " at byte " + std::to_string(offset()) + ")"));
}

bool GzipReader::fill() {
    file_.check_interrupt();
    auto n = file_.read(in_, sizeof in_);  // retries an interrupted read itself
    if (!n) return fail(std::move(n.error()));
    zs_.next_in = in_;
    zs_.avail_in = static_cast<uInt>(n.value());
    bytes_read_ += n.value();
    // A zero-byte read sets eof_ and leaves avail_in at 0, which next_byte and read take as the
    // end of the data.
    if (n.value() == 0) eof_ = true;
    return true;
}

int GzipReader::next_byte() {
    if (zs_.avail_in == 0) {
        if (eof_) return -1;
        if (!fill()) return -2;
        if (zs_.avail_in == 0) return -1;
    }
    --zs_.avail_in;
    return *zs_.next_in++;
}

bool GzipReader::next_member() {
    // Taken before b0 is read, so a trailing-garbage message names the first stray byte.
    const uint64_t start = offset();
    int b0 = next_byte();
    if (b0 == -2) return false;
    if (b0 == -1) {
        // A file with no bytes at all is an error; reaching the end after a complete member is the
        // normal finish.
        if (member_ == 0) return fail(IoError::invalid_data("empty file, not a gzip stream"));
        finished_ = true;
        return true;
    }
    // Zero padding is accepted only after a member; a zero as the file's first byte falls through
    // to "invalid gzip header".
    if (member_ > 0 && b0 == 0) {
        // Padding: zeros up to the end of the file, a buffer at a time.
        for (;;) {
            if (zs_.avail_in == 0) {
                if (!eof_ && !fill()) return false;
                if (zs_.avail_in == 0) {
                    finished_ = true;
                    return true;
                }
            }
            unsigned char* end = zs_.next_in + zs_.avail_in;
            // Zeros are skipped a buffer at a time instead of through next_byte; a nonzero byte is
            // left unconsumed so offset() points at it.
            unsigned char* nonzero = std::find_if(zs_.next_in, end, [](unsigned char c) { return c != 0; });
            zs_.avail_in = static_cast<uInt>(end - nonzero);
            zs_.next_in = nonzero;
            if (nonzero != end)
                return fail(IoError::invalid_data("trailing garbage after gzip member at byte " +
                                                  std::to_string(offset())));
        }
    }
    // The second byte is read only when the first matched; otherwise -1 makes the comparison below
    // fail.
    int b1 = b0 == MAGIC[0] ? next_byte() : -1;
    if (b1 == -2) return false;
    if (b0 != MAGIC[0] || b1 != MAGIC[1]) {
        if (member_ > 0)
            return fail(IoError::invalid_data("trailing garbage after gzip member at byte " + std::to_string(start)));
        // A file that is a lone 0x1f byte counts as a truncated member 1, so member_ is raised
        // before the message is built.
        if (b0 == MAGIC[0] && b1 == -1) {
            ++member_;
            return truncated();
        }
        return fail(IoError::invalid_data("invalid gzip header"));
    }
    ++member_;
    member_start_ = start;
    if (!parse_header()) return false;
    // The first member uses the stream as inflateInit2 left it; each later one resets it.
    if (member_ > 1 && inflateReset(&zs_) != Z_OK) VONA_FAIL("inflateReset failed");
    // Each trailer covers only its own member's data, so the CRC and length start over.
    crc_ = 0;
    total_out_ = 0;
    in_member_ = true;
    return true;
}

bool GzipReader::parse_header() {
    // The header CRC covers every header byte from the magic on; the magic is fixed, so it seeds
    // the value and byte() adds each later byte.
    uint32_t hcrc = crc32(0, MAGIC, 2);
    // One header byte; false (with error_ set) when there is none.
    auto byte = [&](unsigned& out) -> bool {
        int b = next_byte();
        if (b == -2) return false;
        if (b == -1) return truncated();
        out = static_cast<unsigned>(b);
        unsigned char c = static_cast<unsigned char>(b);
        hcrc = crc32(hcrc, &c, 1);
        return true;
    };
    unsigned method = 0, flags = 0, ignored = 0;
    if (!byte(method)) return false;
    if (method != 8) return fail_member("invalid gzip header");
    if (!byte(flags)) return false;
    if (flags & FRESERVED) return fail_member("invalid gzip header");
    for (int i = 0; i < 6; ++i)  // MTIME, XFL, OS
        if (!byte(ignored)) return false;
    if (flags & FEXTRA) {
        unsigned lo = 0, hi = 0;
        if (!byte(lo) || !byte(hi)) return false;
        // XLEN is little-endian: lo 0x10 and hi 0x01 skip 272 bytes.
        for (unsigned n = lo | (hi << 8); n > 0; --n)
            if (!byte(ignored)) return false;
    }
    for (unsigned field : {FNAME, FCOMMENT}) {
        if (!(flags & field)) continue;
        for (size_t len = 0;; ++len) {
            unsigned c = 0;
            if (!byte(c)) return false;
            if (c == 0) break;
            // The length test comes after the terminator test, so exactly MAX_HEADER_FIELD bytes
            // plus the zero pass and one more byte fails.
            if (len == MAX_HEADER_FIELD) return fail_member("gzip header field too long");
        }
    }
    if (flags & FHCRC) {
        // Taken before the two stored bytes are read, because the stored value is the low 16 bits
        // of the CRC of the header up to them.
        uint32_t expect = hcrc & 0xFFFF;
        unsigned lo = 0, hi = 0;
        if (!byte(lo) || !byte(hi)) return false;
        // A damaged header is a header fault, not a fault of the data.
        if ((lo | (hi << 8)) != expect) return fail_member("invalid gzip header");
    }
    return true;
}

bool GzipReader::check_trailer() {
    uint32_t v[2] = {0, 0};
    for (int w = 0; w < 2; ++w) {
        for (int i = 0; i < 4; ++i) {
            int b = next_byte();
            if (b == -2) return false;
            if (b == -1) return truncated();
            // Both trailer words are little-endian: the CRC-32, then the data length modulo 2^32,
            // which is why total_out_ is cut to 32 bits below.
            v[w] |= static_cast<uint32_t>(b) << (8 * i);
        }
    }
    if (v[0] != crc_ || v[1] != static_cast<uint32_t>(total_out_))
        return fail_member("corrupt gzip stream does not have a matching checksum");
    return true;
}

Result<size_t> GzipReader::read(unsigned char* out, size_t cap) {
    if (failed_) return error_;
    if (cap == 0) return size_t{0};
    for (;;) {
        if (finished_) return size_t{0};
        if (!in_member_) {
            if (!next_member()) return error_;
            continue;
        }
        zs_.next_out = out;
        zs_.avail_out = static_cast<uInt>(cap);
        // Input is refilled only when empty and not yet at end of file; at the end inflate still
        // runs to give out pending output.
        if (zs_.avail_in == 0 && !eof_ && !fill()) return error_;
        int rc = inflate(&zs_, Z_NO_FLUSH);
        size_t produced = cap - zs_.avail_out;
        if (produced) {
            crc_ = crc32_update(crc_, out, produced);
            total_out_ += produced;
        }
        switch (rc) {
            case Z_STREAM_END:
                if (!check_trailer()) return error_;
                in_member_ = false;
                // The member's last output is returned first; with in_member_ false, the next call
                // moves on to the next member.
                if (produced) return produced;
                break;  // an empty member: on to the next
            case Z_OK:
            case Z_BUF_ERROR:
                if (produced) return produced;
                // No output and no input left: the deflate data stopped before its end marker.
                if (zs_.avail_in == 0 && eof_) {
                    truncated();
                    return error_;
                }
                break;  // input consumed without output yet: go on
            case Z_DATA_ERROR:
                fail_member("corrupt deflate stream");
                return error_;
            case Z_MEM_ERROR:
                throw std::bad_alloc();
            default:
                VONA_FAIL("inflate failed with code " + std::to_string(rc));
        }
    }
}

LineReader::Status LineReader::next(std::string_view& line, bool& ended_by_lf) {
    // After a very long line, give its memory back instead of keeping it for
    // the rest of the shard.
    if (line_.capacity() > KEEP_CAPACITY) std::string().swap(line_);
    line_.clear();
    bool assembling = false;
    for (;;) {
        if (pos_ == len_) {
            if (done_) {
                // Data that ends right after an LF gives End, not an empty last line; a tail
                // without an LF is returned with ended_by_lf false.
                if (!assembling) return Status::End;
                line = line_;
                ended_by_lf = false;
                return Status::Line;
            }
            // Asked before every refill, so a stop need not wait for the end of a long line.
            if (check_ && check_->stop_now()) throw Interrupted{};
            auto r = gz_.read(buf_, sizeof buf_);
            if (!r) {
                error_ = std::move(r.error());
                return Status::Error;
            }
            pos_ = 0;
            len_ = r.value();
            if (len_ == 0) done_ = true;
            continue;
        }
        const char* start = reinterpret_cast<const char*>(buf_) + pos_;
        size_t avail = len_ - pos_;
        const void* lf = std::memchr(start, '\n', avail);
        if (lf) {
            size_t n = static_cast<size_t>(static_cast<const char*>(lf) - start);
            pos_ += n + 1;
            ended_by_lf = true;
            if (assembling) {
                line_.append(start, n);
                line = line_;
            } else {
                // A line wholly inside the buffer is a view of buf_ with no copy; the next call
                // may refill or reassemble over it.
                line = std::string_view(start, n);
            }
            return Status::Line;
        }
        // No LF in the rest of the buffer: it is kept in line_ and the buffer is refilled to look
        // for the end.
        line_.append(start, avail);
        assembling = true;
        pos_ = len_;
    }
}

}  // namespace vona::shard

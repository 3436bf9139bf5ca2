// Streaming reader of a gzip file, every member of it in turn, and a line
// reader on top.
//
// A gzip file is a series of members (`cat a.gz b.gz` is one), and its data
// is theirs one after the other: stopping after the first would drop the
// rest without a word. After the last member only zero bytes (padding some
// tools write) may follow.
//
// zlib does the raw inflate; the member framing (header, CRC-32 and length
// trailer) is ours so that every fault gets its own message:
//   "invalid gzip header"        wrong magic, method other than deflate, reserved
//                                flag bits, or a header CRC that does not match
//   "gzip header field too long" a file name or comment over MAX_HEADER_FIELD bytes
//   "empty file, not a gzip stream"
//   "truncated gzip stream (ends inside member K at byte N)"
//                                data ends inside a header, the deflate data or
//                                a trailer; N is the file's length
//   "corrupt deflate stream"     the compressed data is damaged
//   "corrupt gzip stream does not have a matching checksum"
//                                CRC-32 or length in the trailer do not match
//   "trailing garbage after gzip member at byte N"
//                                bytes after a member that start no member and
//                                are not zero padding; N is the first of them
// A fault of a member after the first ends with " (member K at byte N)", N
// where that member starts. Read errors are the system's "<strerror> (os
// error N)".
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "byte_source.h"
#include "error.h"
#include "file_io.h"

namespace vona::shard {

// Longest file name or comment accepted in a gzip header, terminator not
// counted. Real names are a path component; the bound only stops a damaged
// header from being skipped through to the end of a large file.
inline constexpr size_t MAX_HEADER_FIELD = 65535;

class GzipReader final : public ByteSource {
public:
    static constexpr size_t INPUT_BUFFER = 32768;

    explicit GzipReader(InputFile& file);  // reads file, does not own it
    ~GzipReader();
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;

    // Decompresses up to cap bytes into out. Returns the number of bytes
    // written, which is 0 only at the end of the file (after every member's
    // trailer was verified). After an error, every later call repeats it.
    // Every refill of the input asks the file's InterruptCheck: a file of
    // empty members or of zero padding gives no output for a long time.
    Result<size_t> read(unsigned char* out, size_t cap) override;

private:
    bool fill();                  // refills the input buffer; false on a read error (error_ set)
    int next_byte();              // next input byte, -1 at end of file, -2 on a read error
    uint64_t offset() const { return bytes_read_ - zs_.avail_in; }  // of the next byte in the file
    bool next_member();           // at a member's start, or at the end (finished_); false with error_ set
    bool parse_header();          // after the magic bytes; false with error_ set
    bool check_trailer();         // false with error_ set
    bool fail(IoError e);         // records e, returns false
    bool fail_member(std::string what);  // e with the member's place when it is not the first
    bool truncated();

    InputFile& file_;
    z_stream zs_{};
    bool zs_ready_ = false;
    bool in_member_ = false;
    bool finished_ = false;
    uint64_t member_ = 0;        // members started, the current one included
    uint64_t member_start_ = 0;  // offset of the current member
    bool eof_ = false;  // the file has no more bytes
    bool failed_ = false;
    IoError error_{};
    uint32_t crc_ = 0;
    uint64_t total_out_ = 0;
    uint64_t bytes_read_ = 0;
    unsigned char in_[INPUT_BUFFER];
};

// Splits the decoded data (of any ByteSource) into lines at LF, through a 128 KiB buffer
// (big enough that most lines, documents of a few kilobytes, lie inside it
// and need no copy).
// A line that lies inside the buffer is returned as a view of it; one that
// crosses buffer ends is assembled in a reused string, so memory is bounded
// by the longest line, however much data there is.
// Every refill of the buffer asks the check (when given): a 10 MB member can
// inflate to a 10 GiB line, or to gigabytes of blank lines, and a stop must
// not wait for their end. A stop throws Interrupted.
class LineReader {
public:
    static constexpr size_t OUTPUT_BUFFER = 131072;
    static constexpr size_t KEEP_CAPACITY = size_t{1} << 20;  // longest line buffer kept between lines

    enum class Status { Line, End, Error };

    explicit LineReader(ByteSource& source, InterruptCheck* check = nullptr) : gz_(source), check_(check) {}
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Next line without its LF; ended_by_lf tells whether an LF ended it (the
    // last line of the data may have none). The view is valid until the next
    // call. On Status::Error, error() holds the fault.
    Status next(std::string_view& line, bool& ended_by_lf);
    IoError& error() { return error_; }

private:
    ByteSource& gz_;
    InterruptCheck* check_;
    size_t pos_ = 0, len_ = 0;
    bool done_ = false;
    IoError error_{};
    std::string line_;
    unsigned char buf_[OUTPUT_BUFFER];
};

}  // namespace vona::shard

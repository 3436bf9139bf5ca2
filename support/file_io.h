// Reading files by path, with the messages users see.
//
// Paths come from strangers: a FIFO that no one writes to, a terminal, an
// endless device. Opening never blocks (a FIFO without a writer opens at
// once); reads from anything but a regular file wait for data in poll()
// with a short timeout. Every wait, every signal that cuts a system call
// short and every chunk of a long read asks the caller's InterruptCheck
// whether to stop; a stop throws Interrupted, and a signal that does not
// stop the read is simply retried.
//
// Around each wait, WaitHooks (when given) let the caller leave a lock it
// holds, the interpreter lock: the process may be waiting for its own other
// thread to write to the FIFO.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "worker_pool.h"  // InterruptCheck, Interrupted

namespace vona {

// Called right before and right after each wait for a stream's data (at
// most 50 ms); nothing else happens in between.
class WaitHooks {
public:
    virtual void before_wait() = 0;
    virtual void after_wait() = 0;

protected:
    ~WaitHooks() = default;
};

// A file open for reading; closed when the object goes.
class InputFile {
public:
    // Failures: a NUL in the path (invalid input "file name contained an
    // unexpected NUL byte"), open errors (Os "<strerror> (os error N)").
    // check and hooks may be null (never stop; nothing to do around a wait).
    static Result<InputFile> open(const std::string& path, InterruptCheck* check, WaitHooks* hooks = nullptr);

    InputFile(InputFile&& o) noexcept;
    InputFile& operator=(InputFile&&) = delete;
    InputFile(const InputFile&) = delete;
    ~InputFile();

    // Reads up to n bytes; 0 only at the end of the file. Read errors are
    // Os errors (EISDIR for a directory lands here).
    Result<size_t> read(void* buf, size_t n);

    // The file's first bytes, up to n of them (fewer only at the end of the
    // file), without using them up: later reads return them again first.
    // What a reader looks at to tell a file's format; call it before any
    // read.
    Result<std::string_view> peek(size_t n);

    // Not a regular file: a FIFO, a terminal, a device. Its size is unknown
    // and it may never end.
    bool is_stream() const { return stream_; }
    // The size of a regular file when it was opened (0 for a stream).
    uint64_t size_at_open() const { return size_; }
    // Asks the check; throws Interrupted when it says stop.
    void check_interrupt() const;

private:
    InputFile(int fd, InterruptCheck* check, WaitHooks* hooks) : fd_(fd), check_(check), hooks_(hooks) {}
    int wait_for_data();  // poll(): its result, errno set when negative
    Result<size_t> read_fd(void* buf, size_t n);  // from the file itself, past the peeked bytes

    int fd_ = -1;
    bool stream_ = false;
    uint64_t size_ = 0;
    InterruptCheck* check_ = nullptr;
    WaitHooks* hooks_ = nullptr;
    std::string head_;     // peeked bytes not yet read
    size_t head_pos_ = 0;  // of the next one to read
};

// The file's bytes, required to be valid UTF-8. Failures:
//   a NUL in the path: invalid input "file name contained an unexpected NUL byte"
//   open/read errors:  Os "<strerror> (os error N)"
//   not UTF-8:         invalid data "stream did not contain valid UTF-8"
// The files read this way are JSON texts, which never hold a NUL byte: a
// stream is read up to and including its first NUL, after which no content
// could make the text valid (the parser then reports the fault there), so
// that /dev/zero or /dev/urandom is not read until memory runs out.
// Interrupted is thrown when check says stop.
Result<std::string> read_text_file(const std::string& path, InterruptCheck* check = nullptr,
                                   WaitHooks* hooks = nullptr);

}  // namespace vona

#include "file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "utf8.h"

namespace vona {
namespace {

// How long a wait for a stream's data lasts before the check is asked again.
constexpr int WAIT_MS = 50;

// Largest single read: a read of a regular file is not interrupted by a
// signal, and gigabytes at once would keep Ctrl-C waiting.
constexpr size_t READ_CHUNK = size_t{16} << 20;

}  // namespace

Result<InputFile> InputFile::open(const std::string& path, InterruptCheck* check, WaitHooks* hooks) {
    if (path.find('\0') != std::string::npos)
        return IoError::invalid_input("file name contained an unexpected NUL byte");
    // O_NONBLOCK: open() of a FIFO would otherwise wait, out of reach of any
    // check, until some process opens it for writing.
    int fd;
    for (;;) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0 || errno != EINTR) break;
        if (check && check->stop_now()) throw Interrupted{};
    }
    if (fd < 0) return IoError::os(errno);
    InputFile f(fd, check, hooks);
    struct stat st;
    if (::fstat(fd, &st) != 0) return IoError::os(errno);
    if (S_ISREG(st.st_mode)) {
        // Regular files ignore O_NONBLOCK; dropped all the same, so that no
        // file system can answer a read with EAGAIN.
        int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        f.size_ = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    } else {
        f.stream_ = true;
    }
    return f;
}

InputFile::InputFile(InputFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      stream_(o.stream_),
      size_(o.size_),
      check_(o.check_),
      hooks_(o.hooks_),
      head_(std::move(o.head_)),
      head_pos_(o.head_pos_) {}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

int InputFile::wait_for_data() {
    pollfd p{fd_, POLLIN, 0};
    if (hooks_) hooks_->before_wait();
    int ready = ::poll(&p, 1, WAIT_MS);
    int err = errno;
    if (hooks_) hooks_->after_wait();
    errno = err;
    return ready;
}

void InputFile::check_interrupt() const {
    if (check_ && check_->stop_now()) throw Interrupted{};
}

Result<std::string_view> InputFile::peek(size_t n) {
    if (head_pos_ != 0) VONA_FAIL("peek after a read");
    while (head_.size() < n) {
        size_t have = head_.size();
        head_.resize(n);
        auto got = read_fd(head_.data() + have, n - have);
        if (!got) {
            head_.resize(have);
            return std::move(got.error());
        }
        head_.resize(have + got.value());
        if (got.value() == 0) break;
    }
    return std::string_view(head_).substr(0, std::min(n, head_.size()));
}

Result<size_t> InputFile::read(void* buf, size_t n) {
    if (head_pos_ < head_.size()) {
        size_t k = std::min(n, head_.size() - head_pos_);
        std::memcpy(buf, head_.data() + head_pos_, k);
        head_pos_ += k;
        if (head_pos_ == head_.size()) {
            std::string().swap(head_);
            head_pos_ = 0;
        }
        return k;
    }
    return read_fd(buf, n);
}

Result<size_t> InputFile::read_fd(void* buf, size_t n) {
    n = std::min(n, READ_CHUNK);
    for (;;) {
        if (stream_) {
            // A FIFO opened without blocking reads as ended (0) while it has
            // no writer, so nothing is read until poll() says there is data
            // or a writer came and went.
            int ready = wait_for_data();
            if (ready < 0 && errno != EINTR) return IoError::os(errno);
            if (ready <= 0) {
                check_interrupt();
                continue;
            }
        }
        ssize_t got = ::read(fd_, buf, n);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno == EINTR) {
            check_interrupt();
            continue;
        }
        if (errno == EAGAIN && stream_) continue;  // poll() again
        return IoError::os(errno);
    }
}

Result<std::string> read_text_file(const std::string& path, InterruptCheck* check, WaitHooks* hooks) {
    auto opened = InputFile::open(path, check, hooks);
    if (!opened) return std::move(opened.error());
    InputFile& file = opened.value();

    // One buffer sized from the length we see now, plus one byte so that a
    // file that has not grown is known to be complete after a single read
    // that returns 0. A file that grows meanwhile (or a stream) makes the
    // buffer grow; one that shrinks just ends early.
    const uint64_t expected = file.size_at_open();
    std::string data;
    data.resize(static_cast<size_t>(expected) + 1);
    size_t used = 0;
    size_t valid = 0;  // data[0, valid) is known to be valid UTF-8
    // Checks the UTF-8 of data[valid, end). Unless the data is complete
    // there, a last character that `end` may have cut short is left for the
    // next check.
    auto check_utf8 = [&](size_t end, bool complete) {
        if (!complete) {
            for (size_t k = 1; k <= 3 && k <= end - valid; ++k) {
                const auto b = static_cast<unsigned char>(data[end - k]);
                if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
                if (utf8::seq_len(b) > k) end -= k;
                break;
            }
        }
        if (!utf8::valid(std::string_view(data).substr(valid, end - valid))) return false;
        valid = end;
        return true;
    };
    for (;;) {
        if (used == data.size()) data.resize(data.size() < 4096 ? 8192 : data.size() * 2);
        auto got = file.read(data.data() + used, data.size() - used);
        if (!got) return std::move(got.error());
        if (got.value() == 0) break;
        const size_t before = used;
        used += got.value();
        if (file.is_stream()) {
            // A NUL byte or broken UTF-8 decides the outcome whatever may
            // follow, so a stream is read no further: /dev/zero and
            // /dev/urandom would never end.
            bool nul = false;
            if (const void* at = std::memchr(data.data() + before, '\0', used - before)) {
                used = static_cast<size_t>(static_cast<const char*>(at) - data.data()) + 1;
                nul = true;
            }
            if (!check_utf8(used, nul)) return IoError::invalid_data("stream did not contain valid UTF-8");
            if (nul) break;
        }
        file.check_interrupt();
    }
    data.resize(used);
    if (data.capacity() > used + used / 8 + 64) data.shrink_to_fit();

    // Checked in pieces that start on a character, asking between them: the
    // whole of a gigabyte at once would keep Ctrl-C waiting.
    while (valid < used) {
        const size_t end = std::min(used, valid + READ_CHUNK);
        if (!check_utf8(end, end == used)) return IoError::invalid_data("stream did not contain valid UTF-8");
        if (valid < used) file.check_interrupt();
    }
    return data;
}

}  // namespace vona

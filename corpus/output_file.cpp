#include "output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <cstring>
#include <utility>

namespace vona::corpus {

namespace {

// Unique among the attempts of this process; the pid and a random tag
// separate processes, also on different hosts sharing a file system (two
// workers of a cluster may write the same shard's output at once).
std::atomic<uint64_t> g_attempt{0};

// The pid is read at every call: a forked child has a pid of its own but
// the parent's counter and tag.
std::string attempt_tag() {
    static const unsigned salt = [] {
        try {
            return static_cast<unsigned>(std::random_device{}());
        } catch (...) {  // no entropy source: the clock tells hosts apart well enough
            return static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
        }
    }();
    char b[16];
    std::snprintf(b, sizeof b, "%08x", salt);
    return std::to_string(::getpid()) + "-" + b + "-" +
           std::to_string(g_attempt.fetch_add(1, std::memory_order_relaxed));
}

bool write_all(int fd, const unsigned char* p, size_t n, int& err) {
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

OutputFile::OutputFile(int fd, std::string final_path, std::string temp_path, size_t reserve)
    : fd_(fd), final_path_(std::move(final_path)), temp_path_(std::move(temp_path)), reserve_(reserve), buf_(BUFFER) {}

Result<std::unique_ptr<OutputFile>> OutputFile::create(const std::string& final_path, size_t reserve) {
    if (final_path.find('\0') != std::string::npos)
        return IoError::invalid_input("file name contained an unexpected NUL byte");
    std::string temp = final_path + ".part-" + attempt_tag();
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        IoError e = IoError::os(errno);
        e.message = "cannot create " + final_path + ": " + e.message;
        return e;
    }
    std::unique_ptr<OutputFile> f(new OutputFile(fd, final_path, std::move(temp), reserve));
    if (reserve && ::lseek(fd, static_cast<off_t>(reserve), SEEK_SET) < 0) f->errno_ = errno;
    return f;
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temp_path_.c_str());
}

void OutputFile::flush() {
    if (used_ && !errno_) write_all(fd_, buf_.data(), used_, errno_);
    flushed_ += used_;
    used_ = 0;
}

void OutputFile::put_slow(const void* data, size_t n) {
    auto p = static_cast<const unsigned char*>(data);
    while (n) {
        size_t take = std::min(n, BUFFER - used_);
        std::memcpy(buf_.data() + used_, p, take);
        used_ += take;
        p += take;
        n -= take;
        if (used_ == BUFFER) flush();
    }
}

IoError OutputFile::failure(int err) const {
    IoError e = IoError::os(err);
    e.message = "cannot write " + final_path_ + ": " + e.message;
    return e;
}

std::optional<IoError> OutputFile::commit(std::string_view header) {
    flush();
    if (errno_) return failure(errno_);
    if (header.size() != reserve_) VONA_FAIL("header size differs from the room reserved for it");
    if (reserve_) {
        ssize_t w = ::pwrite(fd_, header.data(), header.size(), 0);
        if (w != static_cast<ssize_t>(header.size())) return failure(w < 0 ? errno : EIO);
    }
    // Synced before the rename: after a crash the final name holds either
    // the whole file or nothing.
    if (::fsync(fd_) != 0) return failure(errno);
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return failure(errno);
    if (::rename(temp_path_.c_str(), final_path_.c_str()) != 0) return failure(errno);
    committed_ = true;
    return std::nullopt;
}

std::string npy_int64_header(uint64_t n) {
    std::string dict = "{'descr': '<i8', 'fortran_order': False, 'shape': (" + std::to_string(n) + ",), }";
    std::string h = "\x93NUMPY";
    h += '\x01';
    h += '\x00';
    const size_t len = NPY_HEADER - 10;  // the dict, padded with blanks, ending in LF
    h += static_cast<char>(len & 0xff);
    h += static_cast<char>(len >> 8);
    h += dict;
    h.append(len - dict.size() - 1, ' ');
    h += '\n';
    return h;
}

}  // namespace vona::corpus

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

// Temporary files are named as the Python side names its own
// (vona_tokenizer/_files.py): ".vona-tmp-" and 16 hex digits, in the folder
// of the final file. The name says nothing of the final one (a long final
// name would make it too long, and a cleanup must never mistake a user's
// file for one of these) and cannot be guessed: a random key per process,
// the pid read at every call (a forked child keeps its parent's key) and a
// counter, mixed. O_EXCL | O_NOFOLLOW makes a planted name an error anyway.
std::atomic<uint64_t> g_attempt{0};

uint64_t mix(uint64_t x) {  // splitmix64's finaliser
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

std::string temp_name() {
    static const uint64_t key = [] {
        uint64_t k = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        try {
            std::random_device rd;
            k ^= (uint64_t{rd()} << 32) ^ rd();
        } catch (...) {  // no entropy source: the clock and the pid still tell attempts apart
        }
        return k;
    }();
    uint64_t n = g_attempt.fetch_add(1, std::memory_order_relaxed);
    uint64_t tag = mix(key ^ mix(static_cast<uint64_t>(::getpid()) ^ mix(n)));
    char b[40];
    std::snprintf(b, sizeof b, ".vona-tmp-%016llx", static_cast<unsigned long long>(tag));
    return b;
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
    size_t slash = final_path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : final_path.substr(0, slash + 1);
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = folder + temp_name();
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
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

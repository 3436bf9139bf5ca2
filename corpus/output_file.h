// Output files of corpus jobs: written under a temporary name (created
// exclusively, never through a symlink) in the folder of the final path and
// renamed there only when complete, so that a job that
// fails, is interrupted or dies never leaves a file that looks finished, and
// a job run twice (a cluster re-runs the tasks of a lost worker) just
// replaces the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace vona::corpus {

class OutputFile {
public:
    // Writes go through a buffer of this size: memory stays fixed however
    // much a shard holds.
    static constexpr size_t BUFFER = size_t{1} << 20;

    // Creates the temporary file. reserve bytes at the start are left for a
    // header that commit writes once the size of the rest is known.
    static Result<std::unique_ptr<OutputFile>> create(const std::string& final_path, size_t reserve = 0);

    ~OutputFile();  // removes the temporary file unless committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Buffered; the first write error is kept and reported by commit.
    void put(const void* data, size_t n) {
        if (n <= BUFFER - used_) {
            std::memcpy(buf_.data() + used_, data, n);
            used_ += n;
        } else {
            put_slow(data, n);
        }
    }
    uint64_t bytes_written() const { return flushed_ + used_; }

    // Writes header at the start (exactly the reserved size), flushes,
    // syncs and renames to the final path. Errors name the final path.
    std::optional<IoError> commit(std::string_view header = {});

private:
    OutputFile(int fd, std::string final_path, std::string temp_path, size_t reserve);
    void put_slow(const void* data, size_t n);
    void flush();
    IoError failure(int err) const;

    int fd_ = -1;
    std::string final_path_, temp_path_;
    size_t reserve_ = 0;
    std::vector<unsigned char> buf_;
    size_t used_ = 0;
    uint64_t flushed_ = 0;
    int errno_ = 0;  // first write error
    bool committed_ = false;
};

// The header of a NumPy .npy file (format 1.0) holding a one-dimensional
// little-endian int64 array of n items, padded to NPY_HEADER bytes.
inline constexpr size_t NPY_HEADER = 128;
std::string npy_int64_header(uint64_t n);

}  // namespace vona::corpus

// The decoded bytes of a shard file, whatever its compression: what the
// line reader reads from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "error.h"
#include "file_io.h"

namespace vona::shard {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to cap decoded bytes into out; 0 only at the end of the data.
    // After an error, every later call repeats it.
    virtual Result<size_t> read(unsigned char* out, size_t cap) = 0;
};

// A file whose bytes are the data (plain JSON lines).
class PlainReader final : public ByteSource {
public:
    explicit PlainReader(InputFile& file) : file_(file) {}  // reads file, does not own it
    Result<size_t> read(unsigned char* out, size_t cap) override {
        if (cap == 0) return size_t{0};
        // Asked at every read, as the compressed readers ask at every refill.
        file_.check_interrupt();
        return file_.read(out, cap);
    }

private:
    InputFile& file_;
};

}  // namespace vona::shard

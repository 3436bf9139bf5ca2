// CRC-32 of the gzip trailer (zlib's crc32 convention: pass the previous
// value, 0 to start).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vona::shard {

// zlib's checksum runs at about 5 GB/s, a seventh of the time it takes to
// count a shard's text; on processors with carry-less multiplication long
// buffers are folded 64 bytes at a time instead (about 28 GB/s), and only
// the last bytes go through zlib.
uint32_t crc32_update(uint32_t crc, const unsigned char* p, size_t n);

}  // namespace vona::shard

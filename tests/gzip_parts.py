"""Large gzip files written cheaply, for tests of shards that inflate to gigabytes."""

import struct
import zlib


def write_gzip(path, parts):
    """A gzip file of (data, repeat) parts. Each part is deflated once, ended
    by a full flush (no reference reaches back past it), and its bytes written
    `repeat` times: gigabytes cost a few MB on disk and one CRC pass.
    Returns the inflated size."""
    crc = size = 0
    with open(path, "wb") as f:
        f.write(b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff")
        for data, repeat in parts:
            co = zlib.compressobj(9, zlib.DEFLATED, -15)
            block = co.compress(data) + co.flush(zlib.Z_FULL_FLUSH)
            for _ in range(repeat):
                f.write(block)
                crc = zlib.crc32(data, crc)
            size += len(data) * repeat
        f.write(zlib.compressobj(9, zlib.DEFLATED, -15).flush())  # the final, empty block
        f.write(struct.pack("<II", crc, size & 0xFFFFFFFF))  # the length is kept modulo 2**32
    return size

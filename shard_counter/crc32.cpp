#include "crc32.h"

#include <zlib.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VONA_CRC_FOLD 1
#endif

namespace vona::shard {

namespace {

uint32_t crc32_zlib(uint32_t crc, const unsigned char* p, size_t n) {
    while (n > 0) {  // zlib takes at most uInt bytes at a time
        const uInt k = n > 0x40000000u ? 0x40000000u : static_cast<uInt>(n);
        crc = static_cast<uint32_t>(::crc32(crc, p, k));
        p += k;
        n -= k;
    }
    return crc;
}

#ifdef VONA_CRC_FOLD

// The message is a polynomial over GF(2) whose remainder modulo the CRC
// polynomial P is wanted. Replacing a 128-bit block by the carry-less
// products of its halves with x^(d+32) and x^(d-32) mod P (bit-reflected, as
// the CRC is) keeps that remainder and moves the block d bits on, where it
// is added to the block there.
// Four blocks are folded 512 bits ahead at a time, then onto one another,
// then 128 bits ahead; the last block and the rest go through zlib, whose
// register starts from zero for them because the previous value was folded
// into the message's first four bytes.
__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i x, __m128i k, __m128i onto) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), onto);
}

__attribute__((target("pclmul,sse2"))) uint32_t crc32_fold(uint32_t crc, const unsigned char* p, size_t n) {
    auto load = [](const unsigned char* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
    // x^(512+32) and x^(512-32) mod P, and the same for 128, reflected.
    const __m128i by512 = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);
    const __m128i by128 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
    __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    p += 64;
    n -= 64;
    while (n >= 64) {
        x0 = fold(x0, by512, load(p));
        x1 = fold(x1, by512, load(p + 16));
        x2 = fold(x2, by512, load(p + 32));
        x3 = fold(x3, by512, load(p + 48));
        p += 64;
        n -= 64;
    }
    __m128i x = fold(fold(fold(x0, by128, x1), by128, x2), by128, x3);
    while (n >= 16) {
        x = fold(x, by128, load(p));
        p += 16;
        n -= 16;
    }
    alignas(16) unsigned char last[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(last), x);
    return crc32_zlib(crc32_zlib(0xFFFFFFFFu, last, 16), p, n);
}

bool detect_clmul() {
    __builtin_cpu_init();  // this runs before constructors that would do it
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
}
const bool has_clmul = detect_clmul();

#endif

}  // namespace

uint32_t crc32_update(uint32_t crc, const unsigned char* p, size_t n) {
#ifdef VONA_CRC_FOLD
    if (n >= 64 && has_clmul) return crc32_fold(crc, p, n);
#endif
    return crc32_zlib(crc, p, n);
}

}  // namespace vona::shard

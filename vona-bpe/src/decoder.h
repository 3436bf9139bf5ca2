// Token ids back to text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "encoder.h"
#include "vocab.h"

namespace vona::bpe {

// Ids at or beyond vocab_size are skipped; added tokens give their content
// verbatim, other tokens their bytes; invalid UTF-8 becomes U+FFFD (one per
// maximal invalid subpart); mapped private-use characters become words.
std::string decode(const BpeTokenizer& t, const std::vector<uint32_t>& ids);
std::string decode(const BpeTokenizer& t, const uint32_t* ids, size_t n);

// The first step of decode alone: the bytes of the ids' tokens, not yet
// checked as UTF-8. For a tokenizer without private-use words the rest of
// decode is the UTF-8 repair, which a caller may leave to a decoder that
// replaces the same way (Python's "replace" error handler does).
// The buffer is reused by the next call when it is large enough.
struct TokenBytes {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    size_t capacity = 0;
    std::string_view view() const { return {data.get(), size}; }
};
void decode_bytes(const BpeTokenizer& t, const std::vector<uint32_t>& ids, TokenBytes& out);
void decode_bytes(const BpeTokenizer& t, const uint32_t* ids, size_t n, TokenBytes& out);
// The rest of decode: the text of the bytes decode_bytes gave.
std::string text_of_bytes(const BpeTokenizer& t, std::string_view bytes);
// The same appended to what out holds.
void append_bytes(const BpeTokenizer& t, const uint32_t* ids, size_t n, TokenBytes& out);

// decode_bytes a stretch of ids at a time, for a caller that hands them over
// as they come. The writer takes over out's buffer and gives it back,
// filled, at finish.
class ByteWriter {
public:
    // keep: write after what out already holds, instead of over it.
    ByteWriter(const BpeTokenizer& t, TokenBytes& out, bool keep = false);
    // Before the first append: room for about this many ids at four bytes
    // each (GPT-2 averages about two on text and code), so that the buffer
    // seldom has to grow.
    void expect(size_t ids);
    // The bytes of ids[0, n), with room reserved a block at a time. A short
    // token is copied as one 16-byte block from its entry (the buffer keeps
    // that much slack). The writer's fields are read once for a block:
    // through the char pointer written to, the compiler would have to load
    // them again for every id.
    void append(const uint32_t* ids, size_t n) { append_items(ids, n); }

    // The same for ids held as integers of another type (a caller's array
    // of uint16, int64, ...), read where they are, even while another thread
    // may write them: each item is read once. Returns n, or the index of the
    // first item outside [0, 2^32), which is no id at all: the bytes of the
    // items before it are written, and nothing after.
    template <class T>
    size_t append_items(const T* ids, size_t n) {
        static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
        constexpr size_t BLOCK = 64;
        const auto* const entries = short_;
        const Span* const spans = spans_;
        const char* const bytes = bytes_;
        const size_t count = count_;
        const char* const table = reinterpret_cast<const char*>(entries);
        static_assert(sizeof *entries == 16);
        // The bytes of the id whose entry is at offset off of the table.
        auto put = [&](size_t off, char*& at) {
            const char* e = table + off;
            const uint8_t len = static_cast<uint8_t>(e[15]);
            if (len != DerivedTables::LONG_TOKEN) [[likely]] {
                std::memcpy(at, e, SLACK);
                at += len;
            } else {
                const Span sp = spans[off >> 4];
                std::memcpy(at, bytes + sp.begin, sp.len);
                at += sp.len;
            }
        };
        // A block's items are copied to a local array as the offsets of
        // their entries, and tested together, with a few vector
        // instructions, for naming tokens: items of up to four bytes as
        // 32-bit numbers, negative ones sign-extended, wider ones as 64-bit
        // numbers. v | (limit - 1 - v) has the top bit set exactly when v is
        // not below limit (a limit below 2^27 keeps the offsets in 32 bits;
        // a larger vocabulary takes the item-by-item way for the rest). The
        // copy, not the caller's memory, is then used.
        using Key = std::conditional_t<(sizeof(T) <= 4), uint32_t, uint64_t>;
        using Wide = std::conditional_t<std::is_signed_v<T>, std::make_signed_t<Key>, Key>;
        constexpr size_t MOST = size_t{1} << 27;
        const Key last = static_cast<Key>(count < MOST ? count : MOST) - 1;
        uint32_t local[BLOCK];
        for (size_t i = 0; i < n; i += BLOCK) {
            const size_t k = n - i < BLOCK ? n - i : BLOCK;
            const T* block = ids + i;
            Key over = 0;
            for (size_t j = 0; j < k; ++j) {
                const Key v = static_cast<Key>(static_cast<Wide>(block[j]));
                over |= v | (last - v);
                local[j] = static_cast<uint32_t>(v) << 4;
            }
            // The caller's memory is not read again for the tested items.
            asm volatile("" ::: "memory");
            reserve(k);
            char* at = at_;
            if (count != 0 && !(over >> (sizeof(Key) * 8 - 1))) [[likely]] {
                size_t j = 0;
                for (; j + 4 <= k; j += 4) {
                    put(local[j], at);
                    put(local[j + 1], at);
                    put(local[j + 2], at);
                    put(local[j + 3], at);
                }
                for (; j < k; ++j) put(local[j], at);
            } else {
                for (size_t j = 0; j < k; ++j) {
                    const T v = block[j];
                    bool outside = static_cast<uint64_t>(v) > 0xFFFFFFFFull;
                    if constexpr (std::is_signed_v<T>) outside |= v < 0;
                    if (outside) {
                        at_ = at;
                        return i + j;
                    }
                    if (static_cast<uint64_t>(v) >= count) continue;  // names nothing
                    put(static_cast<size_t>(v) << 4, at);
                }
            }
            at_ = at;
        }
        return n;
    }
    void finish();

private:
    static constexpr size_t SLACK = DECODE_SLACK;
    using Span = DerivedTables::Span;
    // Room for k more ids.
    void reserve(size_t k) {
        if (static_cast<size_t>(end_ - at_) < k * max_len_ + SLACK) grow(k);
    }
    void grow(size_t k);

    TokenBytes& out_;
    const DerivedTables::ShortToken* short_;
    const Span* spans_;
    size_t count_;
    const char* bytes_;
    size_t max_len_;
    std::unique_ptr<char[]> buf_;
    char* at_ = nullptr;
    char* end_ = nullptr;
};

}  // namespace vona::bpe

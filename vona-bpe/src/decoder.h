// Token ids back to text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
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
    void append(const uint32_t* ids, size_t n) {
        constexpr size_t BLOCK = 64;
        const auto* const entries = short_;
        const size_t count = count_;
        for (size_t i = 0; i < n; i += BLOCK) {
            const size_t k = n - i < BLOCK ? n - i : BLOCK;
            reserve(k);
            char* at = at_;
            for (size_t j = 0; j < k; ++j) {
                const uint32_t id = ids[i + j];
                if (id >= count) continue;  // names nothing
                const auto& st = entries[id];
                if (st.len != DerivedTables::LONG_TOKEN) {
                    std::memcpy(at, &st, SLACK);
                    at += st.len;
                } else {
                    const Span sp = spans_[id];
                    std::memcpy(at, bytes_ + sp.begin, sp.len);
                    at += sp.len;
                }
            }
            at_ = at;
        }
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

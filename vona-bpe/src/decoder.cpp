#include "decoder.h"

#include <algorithm>
#include <cstring>

#include "encoder.h"
#include "pretok.h"
#include "utf8.h"

namespace vona::bpe {

void decode_bytes(const BpeTokenizer& t, const std::vector<uint32_t>& ids, TokenBytes& result) {
    const DerivedTables& d = tables(t);
    const size_t n = d.decoded_span.size();
    const char* base = d.decoded.data();

    // Every id's bytes were decoded at load (an added token's content as it
    // is), so the text is their concatenation: byte-level decoding maps each
    // character of a token to one byte on its own.
    //
    // One pass. The buffer starts at four bytes a token (GPT-2 averages
    // about two on text and code) and is left uninitialised: every byte up
    // to the end is written. Ids are taken in blocks; before a block the
    // buffer is grown, if need be, to hold the block at the longest token
    // length, so the copy loop itself checks nothing. Short tokens are copied
    // as one 16-byte block (the table and the buffer keep that much slack).
    constexpr size_t BLOCK = 64;
    const size_t max_len = d.decoded_max_len;
    size_t cap = result.capacity;
    std::unique_ptr<char[]> buf = std::move(result.data);
    if (!buf || cap < ids.size() * 4 + DECODE_SLACK) {
        buf.reset();  // freed before the new one is taken
        cap = ids.size() * 4 + DECODE_SLACK;
        buf = std::unique_ptr<char[]>(new char[cap]);
    }
    result.size = result.capacity = 0;
    size_t used = 0;
    const uint32_t* id_at = ids.data();
    for (size_t left = ids.size(); left > 0;) {
        const size_t k = std::min(left, BLOCK);
        const size_t need = used + k * max_len + DECODE_SLACK;
        if (need > cap) {
            size_t bigger = std::max(cap * 2, need);
            auto grown = std::unique_ptr<char[]>(new char[bigger]);
            std::memcpy(grown.get(), buf.get(), used);
            buf = std::move(grown);
            cap = bigger;
        }
        char* out = buf.get() + used;
        for (size_t j = 0; j < k; ++j) {
            const uint32_t id = id_at[j];
            if (id >= n) continue;
            const DerivedTables::Span span = d.decoded_span[id];
            if (span.len <= DECODE_SLACK) std::memcpy(out, base + span.begin, DECODE_SLACK);
            else std::memcpy(out, base + span.begin, span.len);
            out += span.len;
        }
        used = static_cast<size_t>(out - buf.get());
        id_at += k;
        left -= k;
    }
    result.data = std::move(buf);
    result.size = used;
    result.capacity = cap;
}

std::string decode(const BpeTokenizer& t, const std::vector<uint32_t>& ids) {
    TokenBytes bytes;
    decode_bytes(t, ids, bytes);
    std::string text = utf8::valid(bytes.view()) ? std::string(bytes.view()) : utf8::repair(bytes.view());
    if (t.pua_mapping.has_puas()) return core::reverse_pua(text, t.pua_mapping);
    return text;
}

}  // namespace vona::bpe

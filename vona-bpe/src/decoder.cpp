#include "decoder.h"

#include <algorithm>
#include <cstring>

#include "encoder.h"
#include "pretok.h"
#include "utf8.h"

namespace vona::bpe {

ByteWriter::ByteWriter(const BpeTokenizer& t, TokenBytes& out, bool keep) : out_(out) {
    const DerivedTables& d = tables(t);
    short_ = d.decoded_short.data();
    spans_ = d.decoded_span.data();
    count_ = d.decoded_span.size();
    bytes_ = d.decoded.data();
    max_len_ = d.decoded_max_len;
    buf_ = std::move(out.data);
    at_ = buf_.get() + (buf_ && keep ? out.size : 0);
    end_ = buf_.get() + (buf_ ? out.capacity : 0);
    out.size = out.capacity = 0;
}

void ByteWriter::expect(size_t ids) {
    const size_t want = ids * 4 + SLACK;
    if (static_cast<size_t>(end_ - at_) >= want) return;
    buf_.reset();  // nothing written yet: freed before the new one is taken
    buf_.reset(new char[want]);
    at_ = buf_.get();
    end_ = at_ + want;
}

void ByteWriter::grow(size_t k) {
    const size_t used = static_cast<size_t>(at_ - buf_.get());
    const size_t cap = static_cast<size_t>(end_ - buf_.get());
    const size_t bigger = std::max(cap * 2, used + k * max_len_ + SLACK);
    auto grown = std::unique_ptr<char[]>(new char[bigger]);
    if (used) std::memcpy(grown.get(), buf_.get(), used);
    buf_ = std::move(grown);
    at_ = buf_.get() + used;
    end_ = buf_.get() + bigger;
}

void ByteWriter::finish() {
    out_.size = static_cast<size_t>(at_ - buf_.get());
    out_.capacity = static_cast<size_t>(end_ - buf_.get());
    out_.data = std::move(buf_);
}

void decode_bytes(const BpeTokenizer& t, const std::vector<uint32_t>& ids, TokenBytes& result) {
    decode_bytes(t, ids.data(), ids.size(), result);
}

void decode_bytes(const BpeTokenizer& t, const uint32_t* ids, size_t n, TokenBytes& result) {
    // Every id's bytes were decoded at load (an added token's content as it
    // is), so the text is their concatenation: byte-level decoding maps each
    // character of a token to one byte on its own. Ids are taken in blocks;
    // before a block the buffer is grown, if need be, to hold the block at
    // the longest token length, so the copying itself checks nothing.
    ByteWriter w(t, result);
    w.expect(n);
    w.append(ids, n);
    w.finish();
}

void append_bytes(const BpeTokenizer& t, const uint32_t* ids, size_t n, TokenBytes& result) {
    ByteWriter w(t, result, /*keep=*/true);
    w.append(ids, n);
    w.finish();
}

std::string decode(const BpeTokenizer& t, const std::vector<uint32_t>& ids) {
    return decode(t, ids.data(), ids.size());
}

std::string decode(const BpeTokenizer& t, const uint32_t* ids, size_t n) {
    TokenBytes bytes;
    decode_bytes(t, ids, n, bytes);
    return text_of_bytes(t, bytes.view());
}

std::string text_of_bytes(const BpeTokenizer& t, std::string_view bytes) {
    const bool valid = utf8::valid(bytes);
    if (!t.pua_mapping.has_puas()) return valid ? std::string(bytes) : utf8::repair(bytes);
    // Valid bytes are read as they are, without a copy first.
    return valid ? core::reverse_pua(bytes, t.pua_mapping) : core::reverse_pua(utf8::repair(bytes), t.pua_mapping);
}

}  // namespace vona::bpe

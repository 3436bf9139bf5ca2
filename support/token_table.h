// A map from token strings to values: token counts, and the words of a
// private-use mapping that every token of a text is looked up in.
//
// Most tokens of source code and prose are short: keywords, names,
// operators, punctuation. Keys of up to 7 bytes are packed with their length
// into one integer and kept in their own table, where hashing and comparing
// cost a multiplication and one compare, and a slot is 16 bytes instead of a
// string's 40; longer keys live in a string-keyed table. A key is always in
// exactly one of the two tables, so a value sees the same sequence of updates
// as in a single map.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "hash_map.h"

namespace vona {

template <class V>
class TokenTable {
public:
    static constexpr size_t SHORT_MAX = 7;

    size_t size() const { return short_.size() + long_.size(); }
    bool empty() const { return size() == 0; }

    // Room for about n entries without regrowing.
    void reserve(size_t n) {
        short_.reserve(n);
        long_.reserve(n / 4);
    }

    // How many short and long keys the table holds, and room for as many.
    struct Shape {
        size_t short_keys = 0, long_keys = 0;
    };
    Shape shape() const { return {short_.size(), long_.size()}; }
    void reserve(Shape s) {
        short_.reserve(s.short_keys);
        long_.reserve(s.long_keys);
    }

    // The value for k, inserted as V{} when absent.
    V& operator[](std::string_view k) { return k.size() <= SHORT_MAX ? short_[pack(k)] : long_[k]; }

    // operator[] for a key with at least 8 readable bytes at k.data() (a
    // token inside a longer text): a short key is then packed without
    // branching on its length, which is hard to predict.
    V& at_padded(std::string_view k) { return k.size() <= SHORT_MAX ? short_[pack_padded(k)] : long_[k]; }

    const V* find(std::string_view k) const { return k.size() <= SHORT_MAX ? short_.find(pack(k)) : long_.find(k); }

    // f(std::string_view key, const V& value) for every entry, in no set order.
    template <class F>
    void for_each(F&& f) const {
        for_each_short(f);
        for_each_long(f);
    }

    // f(V& value) for every entry.
    template <class F>
    void update_each(F&& f) {
        short_.update_each(f);
        long_.update_each(f);
    }

    // combine(V& mine, const V& theirs) for every entry of o, inserting V{}
    // first where this table lacks the key.
    template <class F>
    void merge(const TokenTable& o, F&& combine) {
        merge_short(o, combine);
        merge_long(o, combine);
    }

    // The halves of merge and for_each for short and for long keys. A key's
    // length puts it in the same half of every table, so work on one half
    // of some tables never touches the other half of any: the two may run
    // on two threads at once.
    template <class F>
    void merge_short(const TokenTable& o, F&& combine) {
        short_.merge(o.short_, combine);
    }
    template <class F>
    void merge_long(const TokenTable& o, F&& combine) {
        long_.merge(o.long_, combine);
    }
    template <class F>
    void for_each_short(F&& f) const {
        short_.for_each([&](uint64_t key, const V& v) {
            char bytes[8];
            std::memcpy(bytes, &key, 8);  // little-endian: the key's bytes first, the length last
            const size_t n = key >> 56;
            if (n > SHORT_MAX) __builtin_unreachable();  // lets the compiler see that f reads only bytes
            f(std::string_view(bytes, n), v);
        });
    }
    template <class F>
    void for_each_long(F&& f) const {
        long_.for_each([&](const std::string& k, const V& v) { f(std::string_view(k), v); });
    }

private:
    // The bytes of k (at most 7) in the low bytes, its length in the top one.
    static uint64_t pack(std::string_view k) {
        const auto* p = reinterpret_cast<const unsigned char*>(k.data());
        const size_t n = k.size();
        uint64_t v = 0;
        if (n >= 4) {
            // Two overlapping 4-byte loads; the shared bytes agree, so OR joins them.
            uint32_t lo, hi;
            std::memcpy(&lo, p, 4);
            std::memcpy(&hi, p + n - 4, 4);
            v = lo | (uint64_t(hi) << (8 * (n - 4)));
        } else if (n > 0) {
            v = p[0] | (uint64_t(p[n >> 1]) << (8 * (n >> 1))) | (uint64_t(p[n - 1]) << (8 * (n - 1)));
        }
        return v | (uint64_t(n) << 56);
    }

    static uint64_t pack_padded(std::string_view k) {
        uint64_t v;
        std::memcpy(&v, k.data(), 8);
        const size_t n = k.size();
        return (v & ((uint64_t{1} << (8 * n)) - 1)) | (uint64_t(n) << 56);
    }

    HashMap<uint64_t, V> short_;
    HashMap<std::string, V> long_;
};

}  // namespace vona

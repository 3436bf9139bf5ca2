#include "encoder.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <cstdio>
#include <cstring>
#include <functional>

#include "bytelevel.h"
#include "error.h"
#include "interrupt_poll.h"
#include "token_splits.h"
#include "utf8.h"

namespace vona::bpe {

// ---- Pair table -------------------------------------------------------

void PairTable::reserve(size_t n) {
    while ((size_ + n) * 2 > slots_.size()) grow();
}

void PairTable::grow() {
    std::vector<Slot> old(slots_.size() * 2, Slot{EMPTY, 0, 0});
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    --shift_;
    for (const Slot& s : old) {
        if (s.key == EMPTY) continue;
        size_t i = slot_of(s.key);
        while (slots_[i].key != EMPTY) i = (i + 1) & mask_;
        slots_[i] = s;
    }
}

void PairTable::insert(uint32_t left, uint32_t right, uint32_t merged, uint32_t rank) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    uint64_t key = pack(left, right);
    size_t i = slot_of(key);
    while (slots_[i].key != EMPTY && slots_[i].key != key) i = (i + 1) & mask_;
    if (slots_[i].key == EMPTY) ++size_;
    slots_[i] = Slot{key, merged, rank};
}

void CompactPairTable::build(const PairTable& from) {
    size_t slots = 16;
    while (slots < from.size() * 2 + 2) slots <<= 1;  // at most half full
    slots_.assign(slots, EMPTY);
    mask_ = slots - 1;
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(slots));
    size_ = from.size();
    from.for_each([&](uint32_t left, uint32_t right, uint32_t merged) {
        const uint64_t key = (uint64_t{left} << 20) | right;
        size_t i = slot_of(key);
        while (slots_[i] != EMPTY) i = (i + 1) & mask_;
        slots_[i] = (key << 24) | merged;
    });
}

// ---- Merging ----------------------------------------------------------

namespace {

// Pieces up to this many initial symbols use the flat scan.
constexpr size_t SMALL = 64;

[[noreturn]] void missing_single_byte(unsigned char b) {
    char text[48];
    std::snprintf(text, sizeof text, "single byte 0x%02X missing from vocab", b);
    VONA_FAIL(text);
}

// Appends the id of every symbol; false when a byte without a token is left.
inline bool emit(const DerivedTables& d, const uint32_t* sym, size_t m, std::vector<uint32_t>& ids) {
    for (size_t i = 0; i < m; ++i) {
        if (sym[i] >= d.raw_base) {
            if (sym[i] != d.unk_extra_sym() || !d.by_list) return false;
            ids.push_back(d.unk_extra_id);
            continue;
        }
        ids.push_back(d.sym_id[sym[i]]);
    }
    return true;
}

// The loop itself on a short list: sym[0..m) are the symbols, rank[i] and
// merged[i] describe the pair (i, i+1).
template <class Pairs>
bool merge_small(const Pairs& pairs, const DerivedTables& d, uint32_t* sym, size_t m, std::vector<uint32_t>& ids) {
    uint32_t rank[SMALL], merged[SMALL];
    {
        // Runs of one symbol (indentation) ask about the same pair again.
        uint32_t left = NO_MERGE, right = NO_MERGE;
        PairTable::Hit h{0, NO_MERGE};
        for (size_t i = 0; i + 1 < m; ++i) {
            if (sym[i] != left || sym[i + 1] != right) {
                left = sym[i];
                right = sym[i + 1];
                h = pairs.find(left, right);
            }
            rank[i] = h.rank;
            merged[i] = h.merged;
        }
    }
    while (m > 1) {
        // The lowest rank, the first of equals; without branches, as which
        // pair wins is anybody's guess.
        uint32_t best = rank[0];
        size_t b = 0;
        for (size_t i = 1; i + 1 < m; ++i) {
            const bool lower = rank[i] < best;
            best = lower ? rank[i] : best;
            b = lower ? i : b;
        }
        if (best == NO_MERGE) break;
        sym[b] = merged[b];
        // Close the gap (a few elements: a loop, not a call).
        for (size_t j = b + 1; j + 1 < m; ++j) sym[j] = sym[j + 1];
        for (size_t j = b + 1; j + 2 < m; ++j) {
            rank[j] = rank[j + 1];
            merged[j] = merged[j + 1];
        }
        --m;
        if (b + 1 < m) {
            auto h = pairs.find(sym[b], sym[b + 1]);
            rank[b] = h.rank;
            merged[b] = h.merged;
        }
        if (b > 0) {
            auto h = pairs.find(sym[b - 1], sym[b]);
            rank[b - 1] = h.rank;
            merged[b - 1] = h.merged;
        }
    }
    return emit(d, sym, m, ids);
}

// The lowest value of an array and the first index that holds it, under
// changes of single values: a tree of minima over blocks of 16, built above
// the array itself. A change walks up only while the minima change.
class MinTree {
public:
    static constexpr size_t K = 16;

    // n values, all NO_MERGE.
    explicit MinTree(size_t n) {
        size_t size = round_up(n), total = size;
        size_[0] = size;
        while (size > 1) {
            const size_t parents = size / K;
            size = parents > 1 ? round_up(parents) : 1;
            offset_[++top_] = total;
            size_[top_] = size;
            total += size;
        }
        v_.assign(total, NO_MERGE);
    }
    uint32_t* values() { return v_.data(); }
    // After writing values() directly.
    void build() {
        for (size_t l = 1; l <= top_; ++l)
            for (size_t p = 0; p < size_[l - 1] / K; ++p) v_[offset_[l] + p] = block_min(offset_[l - 1] + p * K);
    }
    void set(size_t i, uint32_t value) {
        v_[i] = value;
        for (size_t l = 1; l <= top_; ++l) {
            i /= K;
            const uint32_t low = block_min(offset_[l - 1] + i * K);
            uint32_t& slot = v_[offset_[l] + i];
            if (slot == low) return;
            slot = low;
        }
    }
    uint32_t lowest() const { return v_[offset_[top_]]; }
    // The first index whose value is lowest() (which must not be NO_MERGE).
    size_t first_lowest() const {
        const uint32_t low = lowest();
        size_t i = 0;
        for (size_t l = top_; l > 0; --l) {
            const uint32_t* c = v_.data() + offset_[l - 1] + i * K;
            size_t k = 0;
            while (c[k] != low) ++k;
            i = i * K + k;
        }
        return i;
    }
    void release() { std::vector<uint32_t>().swap(v_); }

private:
    static size_t round_up(size_t n) { return (n + K - 1) / K * K; }
    uint32_t block_min(size_t at) const {
        const uint32_t* c = v_.data() + at;
        uint32_t low = c[0];
        for (size_t k = 1; k < K; ++k) low = c[k] < low ? c[k] : low;
        return low;
    }

    std::vector<uint32_t> v_;
    size_t offset_[16] = {}, size_[16] = {};  // of each level, the values first; 16 levels hold 16^16 values
    size_t top_ = 0;
};

// The same choices on a long list, with 8 bytes per symbol besides sym and
// time near m log m. The rank of the pair at each position is kept in a
// MinTree (NO_MERGE for positions merged away): its lowest value at its first
// position is the loop's choice. Positions are the indices of the initial
// symbols, and a merge keeps the left one, so position order is list order.
// link holds, at a symbol's first position, the position after it, and at
// its last position (when it has two or more) its first; the left
// neighbour of the symbol at s is then found from link[s - 1].
template <class Pairs>
bool merge_large(const Pairs& pairs, const DerivedTables& d, uint32_t* sym, size_t m, std::vector<uint32_t>& ids) {
    // Positions are 32-bit; a piece this long would need 48 GiB anyway.
    if (m >= NO_MERGE) throw std::bad_alloc();
    // A piece of a hundred megabytes merges for seconds: a job being stopped
    // must not wait for it.
    constexpr size_t POLL = size_t{1} << 14;
    std::vector<uint32_t> link(m);
    MinTree tree(m);
    {
        uint32_t* rank = tree.values();
        for (size_t i = 0; i + 1 < m; ++i) {
            if (i % (POLL * 16) == 0 && stop_requested()) throw Interrupted{};
            rank[i] = pairs.find(sym[i], sym[i + 1]).rank;
            link[i] = static_cast<uint32_t>(i + 1);
        }
        link[m - 1] = static_cast<uint32_t>(m);
        tree.build();
    }
    auto rank_at = [&](size_t i, size_t j) { return j < m ? pairs.find(sym[i], sym[j]).rank : NO_MERGE; };
    size_t left = m;
    while (tree.lowest() != NO_MERGE) {
        if (left % POLL == 0 && stop_requested()) throw Interrupted{};
        const size_t i = tree.first_lowest();
        const size_t j = link[i], end = link[j];
        sym[i] = pairs.find(sym[i], sym[j]).merged;
        link[i] = static_cast<uint32_t>(end);
        link[end - 1] = static_cast<uint32_t>(i);
        --left;
        tree.set(j, NO_MERGE);
        tree.set(i, rank_at(i, end));
        if (i > 0) {
            const size_t before = link[i - 1];
            const size_t p = before == i ? i - 1 : before;
            tree.set(p, rank_at(p, i));
        }
    }
    tree.release();
    ids.reserve(ids.size() + left);
    for (size_t i = 0; i < m; i = link[i]) {
        if (sym[i] >= d.raw_base) return false;
        ids.push_back(d.sym_id[sym[i]]);
    }
    return true;
}

// The merge of m initial symbols (the flat scan or the heap, on whichever
// pair table the tokenizer has); false when a byte without a token is left.
bool merge_symbols(const DerivedTables& d, uint32_t* sym, size_t m, std::vector<uint32_t>& ids) {
    if (!d.compact_pairs.empty())
        return m <= SMALL ? merge_small(d.compact_pairs, d, sym, m, ids) : merge_large(d.compact_pairs, d, sym, m, ids);
    return m <= SMALL ? merge_small(d.pairs, d, sym, m, ids) : merge_large(d.pairs, d, sym, m, ids);
}

// The merges-list rule on a piece given as raw bytes: its characters are
// the initial symbols.
template <class Sym>
size_t char_symbols(std::string_view raw, const DerivedTables& d, Sym* sym) {
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
    size_t m = 0;
    bool after_unk = false;
    for (size_t i = 0; i < raw.size(); ++i) {
        uint32_t s = d.char_sym[p[i]];
        if (s >= d.raw_base) {
            if (d.unk_sym == NO_MERGE || (d.fuse_unk && after_unk)) continue;
            s = d.unk_sym;
            after_unk = true;
        } else {
            after_unk = false;
        }
        sym[m++] = s;
    }
    return m;
}

void merge_chars(std::string_view raw, const DerivedTables& d, std::vector<uint32_t>& ids) {
    if (raw.size() <= SMALL) {
        uint32_t sym[SMALL];
        const size_t m = char_symbols(raw, d, sym);
        if (!merge_symbols(d, sym, m, ids)) VONA_FAIL("merge symbol without a token");
        return;
    }
    std::vector<uint32_t> sym(raw.size());
    const size_t m = char_symbols(raw, d, sym.data());
    if (!merge_symbols(d, sym.data(), m, ids)) VONA_FAIL("merge symbol without a token");
}

// merge_piece without the final failure, for the load-time runs.
enum class Merge { Ok, MissingSingle, MissingByte };

Merge try_merge_piece(std::string_view piece, const DerivedTables& d, std::vector<uint32_t>& ids) {
    const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
    size_t n = piece.size();
    if (n == 0) return Merge::Ok;
    if (n == 1) {
        uint32_t s = d.byte_sym[p[0]];
        if (s >= d.raw_base) return Merge::MissingSingle;
        ids.push_back(d.sym_id[s]);
        return Merge::Ok;
    }
    if (n <= SMALL) {
        uint32_t sym[SMALL];
        for (size_t i = 0; i < n; ++i) sym[i] = d.byte_sym[p[i]];
        return merge_symbols(d, sym, n, ids) ? Merge::Ok : Merge::MissingByte;
    }
    std::vector<uint32_t> sym(n);
    for (size_t i = 0; i < n; ++i) sym[i] = d.byte_sym[p[i]];
    return merge_symbols(d, sym.data(), n, ids) ? Merge::Ok : Merge::MissingByte;
}

void merge_piece_with(std::string_view piece, const DerivedTables& d, std::vector<uint32_t>& ids) {
    switch (try_merge_piece(piece, d, ids)) {
        case Merge::Ok:
            return;
        case Merge::MissingSingle:
            missing_single_byte(static_cast<unsigned char>(piece[0]));
        case Merge::MissingByte:
            VONA_FAIL("byte in alphabet");
    }
}

}  // namespace

const DerivedTables& tables(const BpeTokenizer& t) {
    if (!t.derived) VONA_FAIL("tokenizer has no merge tables");
    return *t.derived;
}

void merge_piece(std::string_view piece, const BpeTokenizer& t, std::vector<uint32_t>& ids) {
    const DerivedTables& d = tables(t);
    if (d.by_list) {
        // Characters outside the alphabet have no token either way.
        std::string raw;
        byte_level_decode(piece, raw);
        merge_chars(raw, d, ids);
        return;
    }
    merge_piece_with(piece, d, ids);
}

// ---- The merge cache --------------------------------------------------

namespace {

inline uint64_t load64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The bytes of p[0, n) (n <= 8) in a word, zero above: loads that stay
// inside the piece (two overlapping ones), no call into memcpy.
inline uint64_t load_upto8(const unsigned char* p, size_t n) {
    if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        return uint64_t{a} | (uint64_t{b} << (8 * (n - 4)));
    }
    if (n == 0) return 0;
    return uint64_t{p[0]} | (uint64_t{p[n >> 1]} << (8 * (n >> 1))) | (uint64_t{p[n - 1]} << (8 * (n - 1)));
}

// piece (at most 32 bytes) in four words, zero-padded.
inline void load_padded(std::string_view piece, uint64_t* w) {
    const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
    const size_t n = piece.size();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) w[i / 8] = load64(p + i);
    if (i < n) {
        // The last partial word: the 8 bytes ending at the end, shifted down
        // when the piece is long enough, else the short load.
        w[i / 8] = n >= 8 ? load64(p + n - 8) >> (8 * (8 - (n - i))) : load_upto8(p, n);
    }
}

}  // namespace

struct MergeCache::Key {
    uint64_t w[4] = {0, 0, 0, 0};
    uint32_t len;
    size_t slot;
    explicit Key(std::string_view piece) : len(static_cast<uint32_t>(piece.size())) {
        load_padded(piece, w);
        // The slot comes from the top bits, which depend on every bit of the key.
        const uint64_t h = hash_mix(w[0] ^ (w[2] * 0x9E3779B97F4A7C15ull) ^ len,
                                    w[1] ^ (w[3] * 0xC2B2AE3D27D4EB4Full) ^ 0x165667B19E3779F9ull);
        slot = static_cast<size_t>(h >> (64 - BITS));
    }
};

void MergeCache::Free::operator()(void* p) const { std::free(p); }

namespace {

template <class T>
T load(const T& v, std::memory_order o = std::memory_order_relaxed) {
    return std::atomic_ref<T>(const_cast<T&>(v)).load(o);
}
template <class T>
void store(T& v, T x, std::memory_order o = std::memory_order_relaxed) {
    std::atomic_ref<T>(v).store(x, o);
}

}  // namespace

MergeCache::MergeCache()
    : slots_(static_cast<Slot*>(std::calloc(size_t{1} << BITS, sizeof(Slot)))),
      ring_(static_cast<uint32_t*>(std::calloc(RING, sizeof(uint32_t)))) {
    if (!slots_ || !ring_) throw std::bad_alloc();
}

bool MergeCache::find(std::string_view piece, std::vector<uint32_t>& ids) const {
    if (piece.size() > MAX_KEY) return false;
    const Key k(piece);
    const Slot& e = slots_.get()[k.slot];
    const uint32_t seq = load(e.seq, std::memory_order_acquire);
    if (seq & 1) return false;
    const uint32_t meta = load(e.meta);
    if ((meta & 0xFF) != k.len) return false;
    for (int i = 0; i < 4; ++i)
        if (load(e.key[i]) != k.w[i]) return false;
    const size_t count = meta >> 8;
    uint32_t got[MAX_IDS];
    uint64_t at = 0;
    if (count <= INLINE) {
        uint64_t d[3] = {load(e.data[0]), load(e.data[1]), load(e.data[2])};
        std::memcpy(got, d, sizeof d);
    } else {
        at = load(e.data[0]);
        for (size_t i = 0; i < count; ++i) got[i] = load(ring_.get()[(at + i) & (RING - 1)]);
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    // Unchanged slot, and (for ring ids) nothing written over them meanwhile.
    if (load(e.seq) != seq || (count > INLINE && load(head_) - at > RING)) return false;
    ids.insert(ids.end(), got, got + count);
    return true;
}

void MergeCache::put(std::string_view piece, const uint32_t* ids, size_t count) const {
    if (piece.empty() || piece.size() > MAX_KEY || count > MAX_IDS) return;
    const Key k(piece);
    Slot& e = slots_.get()[k.slot];
    uint32_t seq = load(e.seq);
    if ((seq & 1) || !std::atomic_ref<uint32_t>(e.seq).compare_exchange_strong(seq, seq + 1, std::memory_order_acquire))
        return;  // another thread is writing it
    std::atomic_thread_fence(std::memory_order_release);
    uint64_t d[3] = {0, 0, 0};
    if (count <= INLINE) {
        std::memcpy(d, ids, count * sizeof(uint32_t));
    } else {
        const uint64_t at = std::atomic_ref<uint64_t>(head_).fetch_add(count, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        for (size_t i = 0; i < count; ++i) store(ring_.get()[(at + i) & (RING - 1)], ids[i]);
        d[0] = at;
    }
    for (int i = 0; i < 4; ++i) store(e.key[i], k.w[i]);
    for (int i = 0; i < 3; ++i) store(e.data[i], d[i]);
    store(e.meta, k.len | static_cast<uint32_t>(count) << 8);
    store(e.seq, seq + 2, std::memory_order_release);
}

namespace {

// encode_piece for a piece that is not a token of its own.
void merge_raw(std::string_view raw, const DerivedTables& d, std::vector<uint32_t>& ids, std::string& scratch) {
    if (d.by_list) {
        merge_chars(raw, d, ids);
        return;
    }
    size_t n = raw.size();
    if (d.whole_chars && n > 1) {
        const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
        if (n <= SMALL) {
            uint32_t sym[SMALL];
            for (size_t i = 0; i < n; ++i) sym[i] = d.char_sym[p[i]];
            if (!merge_symbols(d, sym, n, ids)) VONA_FAIL("byte in alphabet");
        } else {
            std::vector<uint32_t> sym(n);
            for (size_t i = 0; i < n; ++i) sym[i] = d.char_sym[p[i]];
            if (!merge_symbols(d, sym.data(), n, ids)) VONA_FAIL("byte in alphabet");
        }
        return;
    }
    byte_level_encode(raw, scratch);
    merge_piece_with(scratch, d, ids);
}

}  // namespace

void encode_piece(std::string_view raw, const DerivedTables& d, std::vector<uint32_t>& ids, std::string& scratch) {
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
    if (raw.size() <= 2) {
        if (raw.empty()) return;
        const uint32_t id = raw.size() == 1 ? d.piece1[p[0]] : d.piece2[p[0] | (p[1] << 8)];
        if (id != NO_MERGE) {
            ids.push_back(id);
            return;
        }
    } else if (const uint32_t* id = d.piece_id.find(raw)) {
        ids.push_back(*id);
        return;
    }
    if (raw.size() > MergeCache::MAX_KEY) {
        merge_raw(raw, d, ids, scratch);
        return;
    }
    if (d.merge_cache.find(raw, ids)) return;
    const size_t before = ids.size();
    merge_raw(raw, d, ids, scratch);
    d.merge_cache.put(raw, ids.data() + before, ids.size() - before);
}

// ---- Building the tables ----------------------------------------------

namespace {

// The decoded bytes of short tokens in their entries.
void inline_short_tokens(DerivedTables& d) {
    d.decoded_short.assign(d.decoded_span.size(), DerivedTables::ShortToken{{}, DerivedTables::LONG_TOKEN});
    for (size_t id = 0; id < d.decoded_span.size(); ++id) {
        const DerivedTables::Span sp = d.decoded_span[id];
        if (sp.len >= sizeof d.decoded_short[id].bytes + 1) continue;
        std::memcpy(d.decoded_short[id].bytes, d.decoded.data() + sp.begin, sp.len);
        d.decoded_short[id].len = static_cast<uint8_t>(sp.len);
    }
}

// The whole pieces of one and two bytes in direct tables.
void index_short_pieces(DerivedTables& d) {
    d.piece1.fill(NO_MERGE);
    d.piece2.assign(size_t{1} << 16, NO_MERGE);
    d.piece_id.for_each([&](const std::string& raw, uint32_t id) {
        const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
        if (raw.size() == 1) d.piece1[p[0]] = id;
        else if (raw.size() == 2) d.piece2[p[0] | (p[1] << 8)] = id;
    });
}

// The compact pair table in place of the wide one, when every symbol fits
// and no two symbols share an id (symbols are numbered in id order).
void use_compact_pairs(DerivedTables& d) {
    if (d.by_list || uint64_t{d.raw_base} + 256 > CompactPairTable::LIMIT) return;
    for (size_t s = 1; s < d.sym_id.size(); ++s)
        if (d.sym_id[s - 1] == d.sym_id[s]) return;
    d.compact_pairs.build(d.pairs);
    d.pairs = PairTable();
}

// Longest byte-level token whose own merge is tried at load for the
// whole-piece table. The table only saves work (a piece found there merges
// to the same id anyway), and real tokens are far shorter; a longer one
// would cost its merge at load and room in the table for nothing.
constexpr size_t PIECE_ID_MAX_BYTES = 1024;

}  // namespace

void build_derived_tables(BpeTokenizer& t, InterruptCheck* check) {
    auto d = std::make_shared<DerivedTables>();
    InterruptPoll poll(check);

    // Vocabulary symbols in id order (ties by text, so the numbering does
    // not depend on the map's iteration order).
    std::vector<std::pair<uint32_t, const std::string*>> entries;
    entries.reserve(t.token_to_id.size());
    t.token_to_id.for_each([&](const std::string& s, uint32_t id) { entries.emplace_back(id, &s); });
    std::sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        poll.tick(1 + std::min(a.second->size(), b.second->size()) / 8);
        return *a.second < *b.second;
    });
    if (entries.size() > 0xFFFFFF00u) VONA_FAIL("vocabulary too large for merge symbols");
    d->raw_base = static_cast<uint32_t>(entries.size());
    d->sym_id.reserve(entries.size());
    std::vector<std::string_view> texts;
    texts.reserve(entries.size());
    for (const auto& [id, s] : entries) {
        d->sym_id.push_back(id);
        texts.push_back(*s);
    }
    TokenSplits splits(texts, d->raw_base, poll);
    for (int b = 0; b < 256; ++b) {
        char c = static_cast<char>(b);
        d->byte_sym[b] = splits.symbol(std::string_view(&c, 1));
    }

    const MergeRules& rules = t.rules;
    d->by_list = rules.by_list;
    if (rules.by_list) {
        // The listed pairs, ranked by position; a pair listed twice keeps
        // its last rank. A merge whose parts or result are no tokens can
        // never apply.
        d->pairs.reserve(rules.merges.size());
        std::string joined;
        for (size_t i = 0; i < rules.merges.size(); ++i) {
            const auto& [left, right] = rules.merges[i];
            poll.tick(1 + (left.size() + right.size()) / 8);
            joined.assign(left).append(right);
            const uint32_t l = splits.symbol(left), r = splits.symbol(right), j = splits.symbol(joined);
            if (l >= d->raw_base || r >= d->raw_base || j >= d->raw_base) continue;
            d->pairs.insert(l, r, j, static_cast<uint32_t>(i));
        }
        t.rules.merges = {};
        d->fuse_unk = rules.fuse_unk;
        if (rules.has_unk) {
            d->unk_extra_id = rules.unk_id;
            d->unk_sym = d->unk_extra_sym();
            // The unknown token as a merge symbol, when it is one.
            auto at = std::lower_bound(d->sym_id.begin(), d->sym_id.end(), rules.unk_id);
            if (at != d->sym_id.end() && *at == rules.unk_id) d->unk_sym = static_cast<uint32_t>(at - d->sym_id.begin());
        }
    } else {
        // Every way the loop can build a token from two symbols.
        splits.for_each_cut([&](uint32_t s, uint32_t left, uint32_t right) {
            d->pairs.insert(left, right, s, entries[s].first);
        });
    }

    // Whole characters first, when the ids allow it.
    const ByteToChar& b2c = BYTE_TO_CHAR();
    bool all_chars = true;
    uint64_t max_char_id = 0;
    for (int b = 0; b < 256; ++b) {
        std::string_view ch(b2c.utf8[b].data(), b2c.utf8_len[b]);
        uint32_t s = splits.symbol(ch);
        d->char_sym[b] = s;
        if (b2c.utf8_len[b] == 2) {
            if (s == NO_MERGE || s >= d->raw_base) {
                all_chars = false;
            } else {
                max_char_id = std::max<uint64_t>(max_char_id, d->sym_id[s]);
            }
        }
    }
    uint64_t min_multi_id = uint64_t{1} << 32;
    for (const auto& [id, s] : entries) {
        poll.tick(1 + s->size() / 8);
        if (utf8::count_chars(*s) >= 2) min_multi_id = std::min<uint64_t>(min_multi_id, id);
    }
    d->whole_chars = all_chars && max_char_id < min_multi_id && !d->by_list;

    // Tokens whose own merge gives them back, by their raw bytes.
    {
        const CharToByte& c2b = CHAR_TO_BYTE();
        std::vector<uint32_t> ids;
        std::string raw;
        d->piece_id.reserve(entries.size());
        for (const auto& [id, s] : entries) {
            if (s->size() > PIECE_ID_MAX_BYTES && !rules.ignore_merges) continue;
            poll.tick(1 + s->size());
            raw.clear();
            bool alphabet = true;
            const auto* p = reinterpret_cast<const unsigned char*>(s->data());
            for (size_t i = 0; i < s->size() && alphabet;) {
                size_t len;
                uint32_t cp = utf8::decode(p + i, len);
                if (cp < CharToByte::LIMIT && c2b.byte[cp] >= 0)
                    raw.push_back(static_cast<char>(c2b.byte[cp]));
                else
                    alphabet = false;
                i += len;
            }
            if (!alphabet || raw.empty()) continue;
            if (rules.ignore_merges) {
                // A piece that is a token is that token, before any merging.
                d->piece_id.insert_or_assign(raw, id);
                continue;
            }
            ids.clear();
            if (d->by_list) {
                merge_chars(raw, *d, ids);
                if (ids.size() == 1) d->piece_id.insert_or_assign(raw, ids[0]);
            } else if (try_merge_piece(*s, *d, ids) == Merge::Ok && ids.size() == 1) {
                d->piece_id.insert_or_assign(raw, ids[0]);
            }
        }
    }

    // Decoding: the bytes of every id.
    {
        std::string bytes;
        d->decoded_span.reserve(t.id_to_token.size());
        for (size_t id = 0; id < t.id_to_token.size(); ++id) {
            const size_t begin = d->decoded.size();
            const std::string* added = t.id_to_added_token.find(static_cast<uint32_t>(id));
            if (rules.byte_level_decoder) {
                // The token's characters back to bytes when all of them are
                // in the alphabet, else its text as it is, added or not.
                const std::string& token = added ? *added : t.id_to_token[id];
                if (byte_level_decode_whole(token, bytes)) d->decoded += bytes;
                else d->decoded += token;
            } else if (added) {
                d->decoded += *added;
            } else {
                byte_level_decode(t.id_to_token[id], bytes);
                d->decoded += bytes;
            }
            if (d->decoded.size() > 0xFFFFFFFFu) VONA_FAIL("decoded vocabulary exceeds 4 GiB");
            const auto len = static_cast<uint32_t>(d->decoded.size() - begin);
            d->decoded_span.push_back({static_cast<uint32_t>(begin), len});
            d->decoded_max_len = std::max(d->decoded_max_len, len);
            poll.tick(1 + len);
        }
        // Slack after the last token, so that the decoder may copy short
        // tokens in fixed 16-byte blocks.
        d->decoded.append(DECODE_SLACK, '\0');
        d->decoded.shrink_to_fit();
    }

    use_compact_pairs(*d);
    index_short_pieces(*d);
    inline_short_tokens(*d);
    t.derived = std::move(d);
}

}  // namespace vona::bpe

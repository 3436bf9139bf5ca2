// BPE merging of one pre-token into token ids.
//
// The result is defined by the plain loop: the initial symbols are the bytes
// of the byte-level string; the rank of two neighbours is the id of their
// concatenation in token_to_id (no rank when it is not a token); the lowest
// rank merges first, the leftmost of equal ranks; the neighbours of a merge
// are re-ranked; at the end every symbol gives its id.
//
// The tables below compute exactly that result faster:
// - symbols are numbers, not byte ranges: every symbol the loop can ever
//   hold is a single byte or a token (a merge only happens when the
//   concatenation is a token), so each vocabulary string gets a symbol and
//   each byte without a token a "raw" symbol; the pair table holds every
//   (left, right) whose concatenation is a token, found by splitting every
//   token at every byte;
// - the bytes of a two-byte alphabet character can never merge with
//   anything but each other (any other concatenation holding half a
//   character is not valid UTF-8, so not a token). When every such
//   character is a token with an id below the id of every token of two or
//   more characters, the loop merges all of them before anything else, and
//   a piece may start from whole characters. Checked at load;
// - a piece whose raw bytes are those of a vocabulary token that merges
//   into itself gives that token's id; the merge was run at load;
// - short pieces use the flat scan of the loop, long ones a heap of
//   (rank, position) over a linked list, which picks the same pair each
//   time (lowest rank, then leftmost) and is O(n log n).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <memory>
#include <vector>

#include "hash_map.h"
#include "vocab.h"

namespace vona::bpe {

inline constexpr uint32_t NO_MERGE = 0xFFFFFFFFu;

// (left symbol, right symbol) -> the merged symbol and the merge's rank.
class PairTable {
public:
    struct Hit {
        uint32_t merged;
        uint32_t rank;  // NO_MERGE when the pair is not a token
    };

    void reserve(size_t n);
    void insert(uint32_t left, uint32_t right, uint32_t merged, uint32_t rank);
    Hit find(uint32_t left, uint32_t right) const {
        uint64_t key = pack(left, right);
        for (size_t i = slot_of(key);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.key == key) return {s.merged, s.rank};
            if (s.key == EMPTY) return {0, NO_MERGE};
        }
    }
    size_t size() const { return size_; }
    // f(left, right, merged) for every pair.
    template <class F>
    void for_each(F&& f) const {
        for (const Slot& s : slots_)
            if (s.key != EMPTY) f(static_cast<uint32_t>(s.key >> 32), static_cast<uint32_t>(s.key), s.merged);
    }

private:
    static constexpr uint64_t EMPTY = ~uint64_t{0};
    struct Slot {
        uint64_t key;
        uint32_t merged;
        uint32_t rank;
    };
    static uint64_t pack(uint32_t l, uint32_t r) { return (uint64_t{l} << 32) | r; }
    size_t slot_of(uint64_t key) const {
        // An empty table has one slot (shift 64): shifting a 64-bit value by
        // 64 is undefined, so that case answers slot 0 directly.
        if (shift_ >= 64) return 0;
        key ^= key >> 31;
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    void grow();

    std::vector<Slot> slots_ = std::vector<Slot>(1, Slot{EMPTY, 0, 0});
    size_t mask_ = 0;
    unsigned shift_ = 64;
    size_t size_ = 0;
};

// The same pairs in 8 bytes a slot, half the memory the merge loop reads
// from at random: the pair's two symbols in 20 bits each and the merged
// symbol in 24. The merged symbol stands for the rank too, which holds when
// symbols are numbered in id order and no two share an id (checked when it
// is built; otherwise the wide table is kept).
class CompactPairTable {
public:
    static constexpr uint32_t LIMIT = (1u << 20) - 1;  // symbols must be below this

    bool empty() const { return slots_.empty(); }
    size_t size() const { return size_; }
    void build(const PairTable& from);
    PairTable::Hit find(uint32_t left, uint32_t right) const {
        const uint64_t key = (uint64_t{left} << 20) | right;
        for (size_t i = slot_of(key);; i = (i + 1) & mask_) {
            const uint64_t s = slots_[i];
            if ((s >> 24) == key) {
                const uint32_t merged = static_cast<uint32_t>(s & 0xFFFFFF);
                return {merged, merged};
            }
            if (s == EMPTY) return {0, NO_MERGE};
        }
    }

private:
    static constexpr uint64_t EMPTY = ~uint64_t{0};  // no pair has this key: symbols stay below LIMIT
    size_t slot_of(uint64_t key) const { return static_cast<size_t>(((key ^ (key >> 23)) * 0x9E3779B97F4A7C15ull) >> shift_); }
    std::vector<uint64_t> slots_;
    size_t mask_ = 0;
    size_t size_ = 0;
    unsigned shift_ = 64;
};

// The merged ids of pieces that are not tokens themselves, kept for the
// life of the tables and shared by every thread that encodes with them.
// Such pieces come back again and again: runs of indentation after a line
// break ("\n" and seven spaces, eight ids with GPT-2), a private-use
// character glued to punctuation, the common words of a language whose
// vocabulary holds few whole words (often ten ids and more); each would
// otherwise be merged from its bytes every time.
//
// A direct-mapped table of one cache line per piece. Up to INLINE ids live
// in the slot, longer results in a ring of ids that later ones overwrite,
// the slot keeping the position (a slot whose ids were overwritten since is
// a miss). Threads read without locks: each slot carries a sequence number
// that a writer makes odd while it writes, and a reader that sees it odd or
// changed treats the slot as a miss; a writer that finds a slot being
// written leaves it. Memory is taken from the system untouched, so only the
// slots in use cost resident memory.
class MergeCache {
public:
    static constexpr size_t MAX_KEY = 32, MAX_IDS = 64;

    MergeCache();
    MergeCache(const MergeCache&) = delete;
    MergeCache& operator=(const MergeCache&) = delete;

    // Appends the ids of piece and returns true when it is cached.
    bool find(std::string_view piece, std::vector<uint32_t>& ids) const;
    void put(std::string_view piece, const uint32_t* ids, size_t count) const;

private:
    static constexpr unsigned BITS = 17;
    static constexpr size_t INLINE = 6;
    static constexpr uint64_t RING = uint64_t{1} << 20;  // ids
    struct alignas(64) Slot {
        uint64_t key[4];  // the piece's bytes, zero-padded
        uint64_t data[3];  // INLINE ids, or the ring position of the first
        uint32_t meta;     // length | count << 8; 0 while empty
        uint32_t seq;      // odd while written
    };
    struct Key;
    struct Free {
        void operator()(void* p) const;
    };
    std::unique_ptr<Slot, Free> slots_;
    std::unique_ptr<uint32_t, Free> ring_;
    mutable uint64_t head_ = 0;  // ids written to the ring so far (its next position), atomically
};

inline constexpr size_t DECODE_SLACK = 16;

struct DerivedTables {
    // Symbols: 0 .. raw_base-1 are the vocabulary strings (in id order),
    // raw_base + b the byte b when it is not a token itself.
    uint32_t raw_base = 0;
    std::vector<uint32_t> sym_id;  // token id of each vocabulary symbol
    PairTable pairs;
    CompactPairTable compact_pairs;  // when filled, used instead of pairs (which is then empty)
    std::array<uint32_t, 256> byte_sym{};  // symbol of the one-byte string b

    // Pieces start from whole alphabet characters (see above).
    bool whole_chars = false;
    std::array<uint32_t, 256> char_sym{};  // symbol of the alphabet character of byte b

    // The merges list decides instead of the ids (MergeRules::by_list): the
    // pair table holds the listed pairs ranked by position, and a piece
    // starts from its characters. A character without a token becomes
    // unk_sym (NO_MERGE: it is left out); consecutive ones a single unk_sym
    // when fuse_unk. The unknown token's id when it is no merge symbol (the
    // id of a special added token) is unk_extra_id, symbol UNK_EXTRA.
    bool by_list = false;
    uint32_t unk_sym = NO_MERGE;
    bool fuse_unk = false;
    uint32_t unk_extra_id = 0;
    uint32_t unk_extra_sym() const { return raw_base + 256; }

    // Raw bytes of a token that merges into itself -> its id. Pieces of one
    // and two bytes (over a third of those in source code and prose) are
    // also looked up directly by their bytes: NO_MERGE where they are no
    // such token.
    HashMap<std::string, uint32_t> piece_id;
    std::array<uint32_t, 256> piece1{};
    std::vector<uint32_t> piece2;  // 65536 entries, indexed by first | second << 8

    // Merged ids of other pieces, filled as encoding meets them.
    MergeCache merge_cache;

    // Decoding: the bytes of every id (added tokens: their content; others:
    // the byte-level string decoded), id i at decoded_span[i]: one load a
    // token in the decoder's loop.
    struct Span {
        uint32_t begin;
        uint32_t len;
    };
    std::string decoded;  // followed by DECODE_SLACK bytes of padding
    std::vector<Span> decoded_span;
    uint32_t decoded_max_len = 0;  // of any one id
    // The same bytes of the ids with at most 15 of them (nearly all), in
    // the entry itself, so that writing one is a single 16-byte load and
    // store; len LONG_TOKEN for the others.
    static constexpr uint8_t LONG_TOKEN = 0xFF;
    struct alignas(16) ShortToken {
        char bytes[15];
        uint8_t len;
    };
    std::vector<ShortToken> decoded_short;
};

// The tables of a loaded tokenizer (an internal failure when it has none).
const DerivedTables& tables(const BpeTokenizer& t);

// Appends the ids of a byte-level piece.
void merge_piece(std::string_view piece, const BpeTokenizer& t, std::vector<uint32_t>& ids);

// Appends the ids of a pre-token given as raw text bytes: the same ids as
// merge_piece on its byte-level string. scratch holds that string when the
// tables need it. Pieces that merge are served from and kept in the tables'
// merge cache.
void encode_piece(std::string_view raw, const DerivedTables& d, std::vector<uint32_t>& ids, std::string& scratch);

}  // namespace vona::bpe

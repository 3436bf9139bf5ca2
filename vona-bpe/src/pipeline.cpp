#include "pipeline.h"

#include <algorithm>
#include <cstring>

#include <sched.h>
#include <string>

#include "encoder.h"
#include "regex.h"
#include "unicode.h"
#include "utf8.h"
#include "worker_pool.h"

namespace vona::bpe {

namespace {

void encode_chunk_with(const DerivedTables& d, std::string_view chunk, std::vector<uint32_t>& ids,
                       std::string& scratch) {
    PRETOKENIZE_REGEX().for_each(chunk, [&](size_t start, size_t end) {
        encode_piece(chunk.substr(start, end - start), d, ids, scratch);
    });
}

// The fixed path: one pass of the added-token matcher over the text, the
// GPT-2 scanner over the stretches between matches.
void encode_plain(const BpeTokenizer& t, const DerivedTables& d, std::string_view work, std::vector<uint32_t>& ids,
                  std::string& scratch) {
    if (!t.special_matcher || !t.special_matcher->find_first(work)) {
        encode_chunk_with(d, work, ids, scratch);
        return;
    }
    std::vector<SpecialMatch> matches;
    matches.reserve(4);
    t.special_matcher->find_all(work, matches);
    size_t p = 0;
    for (const SpecialMatch& m : matches) {
        if (m.start > p) encode_chunk_with(d, work.substr(p, m.start - p), ids, scratch);
        ids.push_back(m.id);
        p = m.end;
    }
    if (p < work.size()) encode_chunk_with(d, work.substr(p), ids, scratch);
}

// ---- The declared stages ----------------------------------------------

// What one call reuses from stretch to stretch.
struct Scratch {
    std::string byte_level;  // encode_piece's
    std::string normalized;
    PieceList pieces;
    std::vector<SpecialMatch> raw_matches, normalized_matches;
    std::string error;  // a pattern's failure on this text
};

// The class bits of the character at `at`: none past the end or for a
// sequence cut short (the text of a corpus file need not be valid UTF-8).
uint16_t classes_at(std::string_view text, size_t at) {
    if (at >= text.size()) return 0;
    const auto b = static_cast<unsigned char>(text[at]);
    if (b < 0x80) return unicode::ascii_classes(b);
    if (b < 0xC0 || utf8::seq_len(b) > text.size() - at) return 0;
    size_t len;
    return unicode::classes(utf8::decode(reinterpret_cast<const unsigned char*>(text.data()) + at, len));
}

// The start of the character that ends at `at` (> 0).
size_t char_before(std::string_view text, size_t at) {
    size_t i = at - 1;
    while (i > 0 && at - i < 4 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    return i;
}

uint16_t classes_before(std::string_view text, size_t at) { return at == 0 ? 0 : classes_at(text, char_before(text, at)); }

// Where the run of white space that ends at `at` begins.
size_t blank_run_start(std::string_view text, size_t at) {
    while (at > 0) {
        const size_t i = char_before(text, at);
        if (!(classes_at(text, i) & unicode::SPACE)) break;
        at = i;
    }
    return at;
}

// Where the run of white space that starts at `at` ends.
size_t blank_run_end(std::string_view text, size_t at) {
    while (classes_at(text, at) & unicode::SPACE) at += utf8::seq_len(static_cast<unsigned char>(text[at]));
    return at;
}

// The added tokens of text as the stretches before, between and after them
// take them: a single_word token only between word boundaries, lstrip and
// rstrip taking the white space before and after it. stretch(begin, end)
// gets the text between tokens, token(id) each token, in text order.
template <class Stretch, class Token>
void split_added(std::string_view text, const SpecialMatcher* matcher, const TextStages& st,
                 std::vector<SpecialMatch>& matches, Stretch&& stretch, Token&& token) {
    matches.clear();
    if (matcher) matcher->find_all(text, matches);
    size_t done = 0;  // the end of what earlier tokens took
    for (const SpecialMatch& m : matches) {
        size_t start = m.start, stop = m.end;
        const uint8_t* f = st.flags.empty() ? nullptr : st.flags.find(m.id);
        const uint8_t flags = f ? *f : 0;
        if (flags & SINGLE_WORD) {
            if ((classes_before(text, start) & unicode::WORD) || (classes_at(text, stop) & unicode::WORD)) continue;
        }
        if (flags & LSTRIP) start = std::max(blank_run_start(text, start), done);
        if (flags & RSTRIP) stop = blank_run_end(text, stop);
        // A match that begins inside the white space the previous token took
        // is still a token, and the text after it is encoded from its end,
        // even if that gives some of the white space again.
        if (start > done) stretch(done, start);
        token(m.id);
        done = stop;
    }
    if (done < text.size()) stretch(done, text.size());
}

// Pre-tokenizes a stretch between added tokens and merges its pieces.
void encode_stretch(const DerivedTables& d, const TextStages& st, std::string_view text, std::vector<uint32_t>& ids,
                    Scratch& s) {
    if (!st.pre_tokenizer || st.pre_tokenizer->is_gpt2()) {
        encode_chunk_with(d, text, ids, s.byte_level);
        return;
    }
    s.pieces.clear();
    if (!st.pre_tokenizer->split(text, s.pieces, s.error)) throw TextFailure(s.error);
    for (size_t i = 0; i < s.pieces.size(); ++i) encode_piece(s.pieces[i], d, ids, s.byte_level);
}

// A stretch of the raw text between tokens found there: normalized, then
// searched for the tokens looked for in normalized text.
void encode_normalized(const DerivedTables& d, const TextStages& st, std::string_view raw, std::vector<uint32_t>& ids,
                       Scratch& s) {
    std::string_view text = raw;
    if (st.normalizer && !st.normalizer->identity()) {
        s.normalized.clear();
        st.normalizer->apply(raw, s.normalized);
        text = s.normalized;
    }
    if (!st.normalized_matcher) {
        encode_stretch(d, st, text, ids, s);
        return;
    }
    // encode_stretch does not touch s.normalized, so text stays valid.
    split_added(
        text, &*st.normalized_matcher, st, s.normalized_matches,
        [&](size_t b, size_t e) { encode_stretch(d, st, text.substr(b, e - b), ids, s); },
        [&](uint32_t id) { ids.push_back(id); });
}

void encode_staged(const BpeTokenizer& t, const DerivedTables& d, const TextStages& st, std::string_view work,
                   std::vector<uint32_t>& ids, Scratch& s) {
    if (!t.special_matcher) {
        encode_normalized(d, st, work, ids, s);
        return;
    }
    split_added(
        work, &*t.special_matcher, st, s.raw_matches,
        [&](size_t b, size_t e) { encode_normalized(d, st, work.substr(b, e - b), ids, s); },
        [&](uint32_t id) { ids.push_back(id); });
}

// ---- Long texts on the pool -------------------------------------------
//
// A long text is cut into parts that are encoded on the worker pool and
// joined. What comes before pre-tokenization runs over the whole text, as
// the single-threaded way runs it: the PUA substitution, the added tokens
// found in the raw text, the normalizer over each stretch between them (so
// no normalizer is ever cut) and the added tokens found in the normalized
// stretches. Cuts then fall only inside the stretches left, where the
// pre-tokenizer restarts: GPT-2's scanner at the places below, a plan at
// those of its first step (PreTokenizer::restarts). A plan that knows none
// keeps its text on one thread.

constexpr size_t PARALLEL_BYTES = size_t{1} << 20;  // shorter texts: one thread
constexpr size_t MIN_PART_BYTES = size_t{1} << 17;

// Where the GPT-2 scanner restarts: at p with text[p] == '\n' and the
// character before p not White_Space. The scan of text[..p) ends with the
// same match as the scan of the whole text, and the scan of text[p..) is
// the whole text's from p on:
// - '\n' is White_Space, so only \s+(?!\S) or \s+ can hold it; they hold
//   nothing but white space, and the optional blank of " ?X+" is U+0020.
//   The character before p is not white space, so no match holds both it
//   and text[p]: a match of the whole text ends at p.
// - The match ending at p is a letter, number or other run (greedy, and
//   '\n' continues none of them, as the end of the text does not), or a
//   contraction (fixed letters, all before p). Earlier matches end before
//   the character before p, and a white-space run's look-ahead reads at
//   most that character. So none of them depends on text[p..).
// - The pattern has no look-behind: a match that starts at p reads only
//   text[p..).
bool gpt2_restarts_at(std::string_view text, size_t p) {
    if (p == 0 || p >= text.size() || text[p] != '\n') return false;
    const auto last = static_cast<unsigned char>(text[p - 1]);
    if (last < 0x80) return PretokenizeRegex::ASCII_CLASS[last] != PretokenizeRegex::SPACE;
    // A whole, well-formed character only: broken UTF-8 is left uncut.
    const size_t start = char_before(text, p);
    const auto lead = static_cast<unsigned char>(text[start]);
    if (lead < 0xC0 || utf8::seq_len(lead) != p - start) return false;
    size_t len;
    const uint32_t cp = utf8::decode(text, start, len);
    return !(unicode::classes(cp) & unicode::SPACE);
}

// One unit of a long text's work: a stretch of text to scan and merge, or
// an added token.
struct Segment {
    size_t begin = 0, end = 0;
    uint32_t id = 0;
    bool token = false;
};

// The fixed path of encode_into: no stages that change the text or how
// added tokens are found, GPT-2's scanner.
bool fixed_path(const TextStages* st) {
    return !st || (st->plain && !st->normalizer && (!st->pre_tokenizer || st->pre_tokenizer->is_gpt2()));
}

// The stretches and added tokens of work, in order, as encode_plain or
// encode_staged would take them. Stretches are spans of the text returned:
// work, or norm (filled here) when a normalizer changes the text.
std::string_view segments_of(const BpeTokenizer& t, const TextStages* st, std::string_view work, std::string& norm,
                             std::vector<Segment>& out) {
    auto stretch = [&](size_t b, size_t e) { out.push_back(Segment{b, e, 0, false}); };
    auto token = [&](uint32_t id) { out.push_back(Segment{0, 0, id, true}); };
    if (fixed_path(st)) {
        if (!t.special_matcher) {
            stretch(0, work.size());
            return work;
        }
        std::vector<SpecialMatch> matches;
        t.special_matcher->find_all(work, matches);
        size_t p = 0;
        for (const SpecialMatch& m : matches) {
            if (m.start > p) stretch(p, m.start);
            token(m.id);
            p = m.end;
        }
        if (p < work.size()) stretch(p, work.size());
        return work;
    }
    const bool normalizes = st->normalizer && !st->normalizer->identity();
    if (normalizes) norm.reserve(work.size() + work.size() / 8);
    std::vector<SpecialMatch> raw, normalized;
    auto raw_stretch = [&](size_t b, size_t e) {
        std::string_view text = work.substr(b, e - b);
        if (normalizes) {
            b = norm.size();
            st->normalizer->apply(text, norm);
            text = std::string_view(norm).substr(b);
        }
        if (!st->normalized_matcher) return stretch(b, b + text.size());
        split_added(
            text, &*st->normalized_matcher, *st, normalized, [&](size_t b2, size_t e2) { stretch(b + b2, b + e2); },
            token);
    };
    if (!t.special_matcher) raw_stretch(0, work.size());
    else split_added(work, &*t.special_matcher, *st, raw, raw_stretch, token);
    return normalizes ? std::string_view(norm) : work;
}

// True when the calling thread may run on more than one processor. A
// caller pinned to one (a measurement of one thread, say) keeps its text to
// itself: the pool's workers were started with the process's processors.
bool caller_may_spread() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return true;  // a mask wider than cpu_set_t: many
    return CPU_COUNT(&set) > 1;
}

// The pre-tokenizer of a plan that cuts by its own places (nullptr for
// GPT-2's scanner). False when work may not be cut at all.
bool cuttable(const TextStages* st, std::string_view work, const PreTokenizer*& pre) {
    pre = st && st->pre_tokenizer && !st->pre_tokenizer->is_gpt2() ? &*st->pre_tokenizer : nullptr;
    if (!pre) return true;
    if (pre->restarts() == PreTokenizer::Restarts::NONE) return false;
    // The scanners' places are worked out on whole characters.
    return pre->restarts() != PreTokenizer::Restarts::SCANNER || utf8::valid(work);
}

bool restarts_at(const PreTokenizer* pre, std::string_view stretch, size_t p) {
    if (!pre || pre->restarts() == PreTokenizer::Restarts::GPT2) return gpt2_restarts_at(stretch, p);
    return pre->restarts_at(stretch, p);
}

// The first place in stretch at or after from where the pre-tokenization
// restarts, or stretch.size().
size_t next_restart(const PreTokenizer* pre, std::string_view stretch, size_t from) {
    size_t p = from;
    if (!pre || pre->restarts() == PreTokenizer::Restarts::GPT2) {
        while (p < stretch.size() && !gpt2_restarts_at(stretch, p)) {
            const void* nl = std::memchr(stretch.data() + p + 1, '\n', stretch.size() - p - 1);
            p = nl ? static_cast<size_t>(static_cast<const char*>(nl) - stretch.data()) : stretch.size();
        }
        return p;
    }
    while (p < stretch.size() && !pre->restarts_at(stretch, p)) ++p;
    return p;
}

// Encodes work on the pool when it is long, its stages allow cutting and
// the pool has more than one worker; false (nothing done) otherwise.
bool encode_in_parts(const BpeTokenizer& t, const DerivedTables& d, std::string_view work, std::vector<uint32_t>& ids) {
    if (work.size() < PARALLEL_BYTES) return false;
    // A call already on a worker (a text of a batch) stays there.
    if (pool_thread_index() != SIZE_MAX) return false;
    const size_t workers = pool_worker_count();
    if (workers < 2) return false;
    if (!caller_may_spread()) return false;
    const TextStages* st = t.stages.get();
    const PreTokenizer* pre;
    if (!cuttable(st, work, pre)) return false;

    std::vector<Segment> segments;
    std::string norm;
    const std::string_view base = segments_of(t, st, work, norm, segments);
    // A few parts a worker, so that a slow part (long words, few cache hits)
    // does not leave the others idle at the end.
    const size_t target = std::max(MIN_PART_BYTES, base.size() / (workers * 4));
    std::vector<Segment> cut;
    cut.reserve(segments.size() + base.size() / target + 1);
    for (const Segment& s : segments) {
        if (s.token) {
            cut.push_back(s);
            continue;
        }
        const std::string_view stretch = base.substr(s.begin, s.end - s.begin);
        size_t b = 0;
        while (stretch.size() - b > target + target / 2) {
            const size_t p = next_restart(pre, stretch, b + target);
            if (p >= stretch.size()) break;
            cut.push_back(Segment{s.begin + b, s.begin + p, 0, false});
            b = p;
        }
        cut.push_back(Segment{s.begin + b, s.end, 0, false});
    }

    // Jobs of consecutive segments, about target bytes each.
    std::vector<size_t> job_end;  // job j holds cut[job_end[j-1], job_end[j])
    for (size_t i = 0, bytes = 0; i < cut.size(); ++i) {
        bytes += cut[i].token ? 1 : cut[i].end - cut[i].begin;
        if (bytes >= target || i + 1 == cut.size()) {
            job_end.push_back(i + 1);
            bytes = 0;
        }
    }
    if (job_end.size() < 2) return false;

    std::vector<std::vector<uint32_t>> out(job_end.size());
    parallel_for(job_end.size(), [&](size_t j) {
        std::vector<uint32_t>& o = out[j];
        Scratch scratch;
        const size_t first = j ? job_end[j - 1] : 0;
        size_t bytes = 0;
        for (size_t i = first; i < job_end[j]; ++i) bytes += cut[i].token ? 0 : cut[i].end - cut[i].begin;
        o.reserve(bytes / 3 + 1);
        for (size_t i = first; i < job_end[j]; ++i) {
            if (stop_requested()) return;
            const Segment& s = cut[i];
            const std::string_view text = base.substr(s.begin, s.end - s.begin);
            if (s.token) o.push_back(s.id);
            else if (!st) encode_chunk_with(d, text, o, scratch.byte_level);
            else encode_stretch(d, *st, text, o, scratch);
        }
    });
    size_t total = 0;
    for (const auto& o : out) total += o.size();
    ids.reserve(ids.size() + total);
    for (auto& o : out) {
        ids.insert(ids.end(), o.begin(), o.end());
        std::vector<uint32_t>().swap(o);
    }
    return true;
}

}  // namespace

std::vector<size_t> restart_places(const BpeTokenizer& t, std::string_view text) {
    std::string substituted;
    std::string_view work = text;
    if (t.pua_mapping.has_words()) {
        substituted = core::pretokenize(text, t.pua_mapping);
        work = substituted;
    }
    std::vector<size_t> places;
    const TextStages* st = t.stages.get();
    const PreTokenizer* pre;
    if (!cuttable(st, work, pre)) return places;
    std::vector<Segment> segments;
    std::string norm;
    const std::string_view base = segments_of(t, st, work, norm, segments);
    for (const Segment& s : segments) {
        if (s.token) continue;
        const std::string_view stretch = base.substr(s.begin, s.end - s.begin);
        for (size_t p = 1; p < stretch.size(); ++p)
            if (restarts_at(pre, stretch, p)) places.push_back(s.begin + p);
    }
    return places;
}

void encode_chunk(const BpeTokenizer& t, std::string_view chunk, std::vector<uint32_t>& ids) {
    std::string scratch;
    encode_chunk_with(tables(t), chunk, ids, scratch);
}

std::vector<uint32_t> encode(const BpeTokenizer& t, std::string_view text) {
    std::vector<uint32_t> ids;
    encode_into(t, text, ids);
    return ids;
}

void encode_into(const BpeTokenizer& t, std::string_view text, std::vector<uint32_t>& ids) {
    const DerivedTables& d = tables(t);

    // Mapped words become their private-use characters first, so added
    // tokens are looked for in the substituted text.
    std::string substituted;
    std::string_view work = text;
    if (t.pua_mapping.has_words()) {
        substituted = core::pretokenize(text, t.pua_mapping);
        work = substituted;
    }

    if (encode_in_parts(t, d, work, ids)) return;
    ids.reserve(ids.size() + work.size() / 3 + 1);
    const TextStages* st = t.stages.get();
    if (fixed_path(st)) {
        std::string scratch;  // the byte-level form of a piece, when merging needs it
        encode_plain(t, d, work, ids, scratch);
        return;
    }
    Scratch s;
    encode_staged(t, d, *st, work, ids, s);
}

}  // namespace vona::bpe

#include "pipeline.h"

#include <algorithm>
#include <string>

#include "encoder.h"
#include "regex.h"
#include "unicode.h"
#include "utf8.h"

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

}  // namespace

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

    ids.reserve(ids.size() + work.size() / 3 + 1);
    const TextStages* st = t.stages.get();
    if (!st || (st->plain && !st->normalizer && (!st->pre_tokenizer || st->pre_tokenizer->is_gpt2()))) {
        std::string scratch;  // the byte-level form of a piece, when merging needs it
        encode_plain(t, d, work, ids, scratch);
        return;
    }
    Scratch s;
    encode_staged(t, d, *st, work, ids, s);
}

}  // namespace vona::bpe

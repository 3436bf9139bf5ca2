// Substitution of mapped words by their private-use characters, and back.
//
// The token walk leaves gaps untouched; every token is first looked up whole,
// and identifiers that are not mapped whole are rebuilt from their parts.
#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "identifier.h"
#include "pretok.h"
#include "tokens.h"
#include "utf8.h"

namespace vona::core {
namespace {

// Walks the tokens of text and hands each gap and each token to the sink:
//   gap(view)                          a non-empty stretch between tokens
//   whole(view, cp)                    the token (or an identifier part) is mapped
//   plain(view)                        the token is kept as it is
// A sink that only wants the replacements (REPLACEMENTS_ONLY) gets each
// mapped part of an identifier through whole(). Any other sink gets the
// identifier rebuilt from its parts:
//   begin() / underscore(view) / part(view, cp or nullptr) / rest(view) / commit() / rollback()
// A rebuild is cancelled (rollback, then plain) when a part does not sit
// where the previous parts left off; with parts from identifier_parts on an
// identifier this cannot happen, but a wrong rebuild would corrupt text.
template <class Sink>
void walk(std::string_view text, const PuaMapping& mapping, std::vector<std::string_view>& parts, Sink& sink) {
    // A sink that only wants replacements need not see symbols that no
    // mapped word can equal: nearly half the matches of source code.
    TokenIterator it(text, Sink::REPLACEMENTS_ONLY && !mapping.symbol_words);
    size_t prev = 0, start, end;
    while (it.next(start, end)) {
        if (start > prev) sink.gap(text.substr(prev, start - prev));
        prev = end;
        std::string_view tok = text.substr(start, end - start);
        if (const uint32_t* cp = mapping.pua_for_word(tok)) {
            sink.whole(tok, *cp);
            continue;
        }
        // Not an identifier, or one whose only part is the token itself,
        // whose lookup just failed: nothing can change.
        const bool parts_differ = tok.size() <= 16 && static_cast<size_t>(text.end() - tok.begin()) >= 16
                                      ? has_other_parts_padded(tok)
                                      : has_other_parts(tok);
        if (!parts_differ) {
            sink.plain(tok);
            continue;
        }
        if constexpr (Sink::REPLACEMENTS_ONLY) {
            // Only the mapped parts matter, and they come in order.
            for_each_identifier_part(tok, [&](std::string_view p) {
                if (p.size() == tok.size()) return;  // the token itself, looked up above
                if (const uint32_t* cp = mapping.pua_for_word(p)) sink.whole(p, *cp);
            });
        } else {
            parts.clear();
            identifier_parts(tok, parts);
            // No parts (only underscores), or a single part that is the token.
            if (parts.empty() || (parts.size() == 1 && parts[0].size() == tok.size())) {
                sink.plain(tok);
                continue;
            }
            sink.begin(tok.size());
            size_t i = 0;
            bool ok = true;
            for (std::string_view p : parts) {
                while (i < tok.size() && tok[i] == '_') {
                    sink.underscore(tok.substr(i, 1));
                    ++i;
                }
                if (p.size() > tok.size() - i || std::memcmp(tok.data() + i, p.data(), p.size()) != 0) {
                    ok = false;
                    break;
                }
                sink.part(p, mapping.pua_for_word(p));
                i += p.size();
            }
            if (!ok) {
                sink.rollback();
                sink.plain(tok);
                continue;
            }
            if (i < tok.size()) sink.rest(tok.substr(i));
            sink.commit();
        }
    }
    if (prev < text.size()) sink.gap(text.substr(prev));
}

// Builds the substituted text in one string. Most of a text is kept as it
// is, so the sink ignores what is kept and copies, at each replacement, the
// text between the previous replacement and this one: one copy per
// replacement instead of one per token.
struct StringSink {
    static constexpr bool REPLACEMENTS_ONLY = true;  // gaps and kept tokens need no calls
    std::string& out;
    const char* base;   // the text
    size_t copied = 0;  // the text before this offset is settled in out

    void gap(std::string_view) {}
    void plain(std::string_view) {}
    // Replaces the piece s of the text by the character cp.
    void whole(std::string_view s, uint32_t cp) {
        const size_t at = static_cast<size_t>(s.data() - base);
        out.append(base + copied, at - copied);
        utf8::append(out, cp);
        copied = at + s.size();
    }
    void finish(size_t text_size) { out.append(base + copied, text_size - copied); }
};

// Builds the piece list; the pieces of one rebuild are dropped on rollback.
struct PieceSink {
    static constexpr bool REPLACEMENTS_ONLY = false;
    std::vector<std::string>& out;
    size_t mark = 0;
    void gap(std::string_view s) { out.emplace_back(s); }
    void whole(std::string_view, uint32_t cp) {
        std::string s;
        utf8::append(s, cp);
        out.push_back(std::move(s));
    }
    void plain(std::string_view s) { out.emplace_back(s); }
    void begin(size_t) { mark = out.size(); }
    void underscore(std::string_view u) { out.emplace_back(u); }
    void part(std::string_view p, const uint32_t* cp) {
        if (cp)
            whole(p, *cp);
        else
            out.emplace_back(p);
    }
    // One piece per character of the rest (the trailing underscores).
    void rest(std::string_view s) {
        for (size_t i = 0; i < s.size();) {
            size_t n = utf8::seq_len(static_cast<unsigned char>(s[i]));
            if (n > s.size() - i) n = s.size() - i;
            out.emplace_back(s.substr(i, n));
            i += n;
        }
    }
    void commit() {}
    void rollback() { out.resize(mark); }
};

// Private-use characters are encoded with lead bytes EE, EF (U+E000..U+F8FF
// lie in EE 80 80 .. EF A3 BF), F3 and F4 (planes 15 and 16). In valid UTF-8
// every byte from EE up is a lead byte, so the scan needs no decoding until
// it meets one. Bit k set when p[k] >= EE, for k < 16.
inline uint32_t high_leads16(const unsigned char* p) {
    const __m128i floor = _mm_set1_epi8(static_cast<char>(0xEE));
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, floor), v)));
}
// The same for k < 32.
inline uint32_t high_leads32(const unsigned char* p) { return high_leads16(p) | high_leads16(p + 16) << 16; }

}  // namespace

void pretokenize_into(std::string_view text, const PuaMapping& mapping, std::string& out) {
    // With no words nothing can be replaced; the walk would only copy.
    if (!mapping.has_words()) {
        out.assign(text);
        return;
    }
    out.clear();
    out.reserve(text.size());
    std::vector<std::string_view> parts;
    StringSink sink{out, text.data()};
    walk(text, mapping, parts, sink);
    sink.finish(text.size());
}

std::string pretokenize(std::string_view text, const PuaMapping& mapping) {
    std::string out;
    pretokenize_into(text, mapping, out);
    return out;
}

std::vector<std::string> split_text(std::string_view text, const PuaMapping& mapping) {
    std::vector<std::string> out;
    out.reserve(text.size() / 3 + 1);
    std::vector<std::string_view> parts;
    PieceSink sink{out};
    walk(text, mapping, parts, sink);
    return out;
}

std::string reverse_pua(std::string_view text, const PuaMapping& mapping) {
    std::string out;
    reverse_pua_into(text, mapping, out);
    return out;
}

void reverse_pua_into(std::string_view text, const PuaMapping& mapping, std::string& out) {
    if (!mapping.has_puas()) {
        out.assign(text);
        return;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    // Mapped characters come every few tokens, and their words are short:
    // the output is written through a pointer into spare room, gaps and
    // words in whole 16-byte blocks where the bytes read stay inside the
    // text (or inside the word table's padding). The room starts at about
    // the text's size, as words are about as long as their characters. out
    // is not cleared first: a buffer reused from an earlier text keeps its
    // size, and only room beyond that is zero-filled.
    char* dst = nullptr;
    char* end = nullptr;
    auto room = [&](size_t k) {
        if (static_cast<size_t>(end - dst) >= k) return;
        const size_t used = dst ? static_cast<size_t>(dst - out.data()) : 0;
        const size_t want = dst ? std::max(out.size() * 2, used + k + n / 8 + 64) : k + n + n / 8 + 64;
        if (out.size() < want) out.resize(want);
        dst = out.data() + used;
        end = out.data() + out.size();
    };
    auto copy_blocks = [](char* d, const unsigned char* src, size_t len) {
        for (size_t k = 0; k < len; k += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k)));
    };
    const bool has_bmp = !mapping.bmp_slot.empty();
    const auto* bmp_bytes = reinterpret_cast<const unsigned char*>(mapping.bmp_bytes.data());
    size_t copied = 0;  // text before this offset is in out
    // The text goes by in 32-byte windows; every byte from EE up in a
    // window is a lead byte to look at. A window with several of them is
    // loaded once, and a gap of up to 32 bytes is copied without a loop,
    // so that neither costs a branch that depends on the text.
    for (size_t base = 0; base < n; base += 32) {
        uint32_t leads = 0;
        if (n - base >= 32) {
            leads = high_leads32(p + base);
        } else {
            for (size_t k = base; k < n; ++k)
                if (p[k] >= 0xEE) leads |= uint32_t{1} << (k - base);
        }
        for (; leads; leads &= leads - 1) {
            const size_t i = base + static_cast<size_t>(__builtin_ctz(leads));
            const unsigned char b = p[i];
            const unsigned char* word;
            size_t word_len, char_len;
            bool padded;
            if (b <= 0xEF) {  // three bytes: the BMP's private-use area is U+E000..U+F8FF
                if (n - i < 3) continue;
                uint32_t cp = ((b & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
                uint64_t slot = has_bmp && cp - PuaMapping::BMP_FIRST < PuaMapping::BMP_COUNT
                                    ? mapping.bmp_slot[cp - PuaMapping::BMP_FIRST]
                                    : 0;
                if (!slot) continue;
                word = bmp_bytes + (slot >> 32);
                word_len = (slot & 0xFFFFFFFFu) - 1;
                char_len = 3;
                padded = true;
            } else if (b == 0xF3 || b == 0xF4) {  // planes 15 and 16
                if (n - i < 4) continue;
                size_t len;
                uint32_t cp = utf8::decode(p + i, len);
                const std::string* w = is_pua(cp) ? mapping.word_for_pua(cp) : nullptr;
                if (!w) continue;
                word = reinterpret_cast<const unsigned char*>(w->data());
                word_len = w->size();
                char_len = 4;
                padded = false;
            } else {
                continue;
            }
            const size_t gap = i - copied;
            room(gap + word_len + 64);
            if (gap <= 32 && n - copied >= 32) {
                copy_blocks(dst, p + copied, 32);
            } else if (n - i >= 16) {
                copy_blocks(dst, p + copied, gap);
            } else {
                std::memcpy(dst, p + copied, gap);
            }
            dst += gap;
            if (padded && word_len <= 16) copy_blocks(dst, word, word_len);
            else std::memcpy(dst, word, word_len);
            dst += word_len;
            copied = i + char_len;
        }
    }
    if (copied == 0) {
        out.assign(text);
        return;
    }
    room(n - copied);
    std::memcpy(dst, p + copied, n - copied);
    dst += n - copied;
    out.resize(static_cast<size_t>(dst - out.data()));
}

}  // namespace vona::core

/*
 * Reads JSON text held in memory through a Reader that keeps a cursor (pos_) into the bytes p_[0,
 * n_) and, on the first fault, a message and a place for it. Every step returns false on a fault
 * after recording it through the fail_ helpers, so callers only pass the false upward. fault_text
 * turns the recorded place into a line and column afterwards. walk checks or skips one whole value
 * of any depth with an explicit bit stack rather than recursion. The container helpers (next_key,
 * colon, end_object and the like) and the typed reads let a caller step through a known layout, as
 * parse_text_line does for one object per line. String decoding writes into a buffer of the
 * thread's that is kept from call to call.
 */
#include "json_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include "quote.h"
#include "utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vona::json {

namespace {

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// -1 for anything that is not a hex digit, so OR-ing four results is negative exactly when one of
// them is bad; hex4 relies on this.
inline int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

#if defined(__SSE2__)
// Bit k set when byte k of x ends a plain run of string text: a quote, a
// backslash or a control byte.
inline unsigned plain_end_bits(__m128i x) {
    // SSE2 has only signed byte compares; max_epu8(x, 0x1F) equals 0x1F only when x is at most
    // 0x1F, which picks out the control bytes 0x00-0x1F as unsigned values. movemask then takes
    // the top bit of each lane's compare result as bit k.
    const __m128i ctl_max = _mm_set1_epi8(0x1F);
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
                               _mm_cmpeq_epi8(_mm_max_epu8(x, ctl_max), ctl_max));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// First index in [i, n) of a byte that ends a plain run; n when there is none.
inline size_t scan_plain(const unsigned char* p, size_t i, size_t n) {
#if defined(__SSE2__)
    // Whole blocks only, so the load never reaches past n; the last 0-15 bytes go through the byte
    // loop below.
    while (i + 16 <= n) {
        unsigned mask = plain_end_bits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
        // The lowest set bit is the first stop byte: a mask of 0b100 gives i + 2.
        if (mask) return i + static_cast<size_t>(__builtin_ctz(mask));
        i += 16;
    }
#endif
    while (i < n) {
        unsigned char c = p[i];
        if (c == '"' || c == '\\' || c < 0x20) return i;
        ++i;
    }
    return n;
}

// The character that each one-character escape stands for (0 for the rest).
constexpr std::array<char, 256> simple_escapes() {
    // Zero-filled, so every byte that is not a one-character escape, 'u' included, maps to 0; no
    // escape stands for NUL, so 0 can mean "none".
    std::array<char, 256> t{};
    t['"'] = '"';
    t['\\'] = '\\';
    t['/'] = '/';
    t['b'] = '\b';
    t['f'] = '\f';
    t['n'] = '\n';
    t['r'] = '\r';
    t['t'] = '\t';
    return t;
}
constexpr std::array<char, 256> SIMPLE_ESCAPE = simple_escapes();

// Nesting of the containers being walked: one bit per level (set for an
// object). The first 256 levels live inline, so walking ordinary values
// allocates nothing; deeper values spill into a vector.
class BitStack {
public:
    bool empty() const { return depth_ == 0; }
    void push(bool bit) {
        // Word and bit of the new level: depth 70 is bit 6 of word 1.
        size_t w = depth_ >> 6;
        uint64_t m = uint64_t(1) << (depth_ & 63);
        // Words 0-3 (levels 0-255) are inline; from word 4 on they come from spill_, grown on
        // demand.
        uint64_t& word = w < INLINE ? inline_[w] : spill_word(w);
        // Set or cleared explicitly, because pop leaves stale bits behind.
        word = bit ? (word | m) : (word & ~m);
        ++depth_;
    }
    // Precondition for pop and top: the stack is not empty.
    void pop() { --depth_; }
    bool top() const {
        size_t d = depth_ - 1;
        size_t w = d >> 6;
        // A spilled word read here was created by the push that reached that depth, so spill_
        // needs no growth check.
        uint64_t word = w < INLINE ? inline_[w] : spill_[w - INLINE];
        return (word >> (d & 63)) & 1;
    }

private:
    static constexpr size_t INLINE = 4;
    uint64_t& spill_word(size_t w) {
        if (spill_.size() <= w - INLINE) spill_.resize(w - INLINE + 1, 0);
        return spill_[w - INLINE];
    }
    uint64_t inline_[INLINE] = {};
    std::vector<uint64_t> spill_;
    size_t depth_ = 0;
};

// Decimal exponent of the leading significant digit of a number's text
// (digits, point, exponent already checked); false for a zero.
bool leading_exponent(const unsigned char* s, size_t n, int64_t& m) {
    size_t i = 0;
    if (s[i] == '-') ++i;
    int64_t pos = 0;  // exponent of the digit at i, relative to the point
    size_t int_digits = 0;
    for (size_t k = i; k < n && is_digit(s[k]); ++k) ++int_digits;
    bool found = false;
    int64_t lead = 0;
    // The first integer digit's exponent is the count of integer digits minus one: in "123" the
    // '1' is at 2, then each digit steps down by one, across the point too. For "0.05e3" the '5'
    // sits at -2, and the exponent 3 makes m = 1 (the value is 50).
    pos = static_cast<int64_t>(int_digits) - 1;
    size_t k = i;
    for (; k < n && is_digit(s[k]); ++k, --pos) {
        if (!found && s[k] != '0') {
            found = true;
            lead = pos;
        }
    }
    if (k < n && s[k] == '.') {
        ++k;
        for (; k < n && is_digit(s[k]); ++k, --pos) {
            if (!found && s[k] != '0') {
                found = true;
                lead = pos;
            }
        }
    }
    if (!found) return false;
    int64_t e = 0;
    if (k < n && (s[k] == 'e' || s[k] == 'E')) {
        ++k;
        bool neg = false;
        // The text was checked, so a digit follows the sign.
        if (s[k] == '+' || s[k] == '-') neg = s[k++] == '-';
        for (; k < n && is_digit(s[k]); ++k)
            if (e < 1000000000) e = e * 10 + (s[k] - '0');
        if (neg) e = -e;
    }
    m = lead + e;
    return true;
}

std::string quoted_text(const std::string& s) {
    // Decoded strings of checked input are valid UTF-8; anything else is
    // repaired first so that quoting never reads past a broken sequence.
    if (utf8::valid(s)) return quoted(s);
    return quoted(utf8::repair(s));
}

}  // namespace

std::string format_float(double v) {
    // Only NaN compares unequal to itself.
    if (v != v) return "NaN";
    if (v == std::numeric_limits<double>::infinity()) return "inf";
    if (v == -std::numeric_limits<double>::infinity()) return "-inf";
    char buf[64];
    // Without a precision, to_chars gives the shortest digits that read back to v, as "1.5e+02".
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    std::string out;
    size_t i = 0;
    if (sci[i] == '-') {
        out.push_back('-');
        ++i;
    }
    std::string digits;
    for (; i < sci.size() && sci[i] != 'e'; ++i)
        if (sci[i] != '.') digits.push_back(sci[i]);
    int exp = 0;
    // The '+' after 'e' is skipped, since from_chars does not accept a leading plus sign.
    std::from_chars(sci.data() + i + 1 + (sci[i + 1] == '+'), sci.data() + sci.size(), exp);
    // Shortest digits d1 d2 ... dn stand for 0.d1...dn * 10^(exp+1).
    long point = static_cast<long>(exp) + 1;
    long n = static_cast<long>(digits.size());
    // 0.001 is "1e-03": exp -3, point -2, so "0." then two zeros then "1".
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<size_t>(point - n), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<size_t>(point), std::string::npos);
    }
    return out;
}

std::string describe_number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::Signed: return "integer `" + std::to_string(n.i) + "`";
        case Number::Kind::Float: break;
    }
    return "floating point `" + format_float(n.f) + "`";
}

// ---------------------------------------------------------------- faults

bool Reader::fail_at(size_t pos, std::string msg) {
    // Each call overwrites the fault; it returns false so that callers can write `return
    // fail_...(...)`.
    fault_set_ = true;
    fault_pos_ = pos;
    fault_ = std::move(msg);
    return false;
}

// Places the fault one past the byte at pos_, so that the column fault_text reports counts the
// offending byte itself; at the end it stays at n_.
bool Reader::fail_peek(const char* msg) { return fail_at(pos_ < n_ ? pos_ + 1 : n_, msg); }
bool Reader::fail_here(const char* msg) { return fail_at(pos_, msg); }
// NO_POS defers the place: place_fault or fault_text fills it in later.
bool Reader::fail_unplaced(std::string msg) { return fail_at(NO_POS, std::move(msg)); }
bool Reader::fail_placed_here(std::string msg) { return fail_at(pos_, std::move(msg)); }

bool Reader::place_fault(char closer) {
    // The end check of the container still runs; its own verdict is dropped
    // and only moves the point where the fault is reported.
    int c = peek_ws();
    if (c == closer) {
        bump();
    } else if (closer == ']' && c == ',') {
        bump();
        skip_ws();
    }
    // A fault that already has a place keeps it.
    if (fault_pos_ == NO_POS) fault_pos_ = pos_;
    return false;
}

std::string Reader::fault_text(uint64_t first_line) const {
    // An unplaced fault is reported at the cursor; either way the place is clamped to the text.
    size_t k = fault_pos_ == NO_POS ? pos_ : fault_pos_;
    if (k > n_) k = n_;
    uint64_t line = first_line;
    size_t last_lf = 0;
    bool any_lf = false;
    const unsigned char* q = p_;
    const unsigned char* end = p_ + k;
    while (q < end) {
        const void* hit = std::memchr(q, '\n', static_cast<size_t>(end - q));
        if (!hit) break;
        const unsigned char* at = static_cast<const unsigned char*>(hit);
        ++line;
        any_lf = true;
        last_lf = static_cast<size_t>(at - p_);
        q = at + 1;
    }
    // The column is the count of bytes after the last LF before k, or k without one: for "ab\ncd"
    // and k = 4 it is line first_line + 1, column 1.
    size_t column = any_lf ? k - last_lf - 1 : k;
    return fault_ + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// ---------------------------------------------------------------- syntax

bool Reader::hex4(uint32_t& v) {
    // Too few bytes left for four digits: the cursor goes to the end, so the fault is reported
    // there.
    if (n_ - pos_ < 4) {
        pos_ = n_;
        return fail_here("EOF while parsing a string");
    }
    int a = hex_value(p_[pos_]), b = hex_value(p_[pos_ + 1]), c = hex_value(p_[pos_ + 2]), d = hex_value(p_[pos_ + 3]);
    // Consumed before validation, so a bad escape is reported after its four digits.
    pos_ += 4;
    if ((a | b | c | d) < 0) return fail_here("invalid escape");
    // "00e9" gives 0xE9.
    v = static_cast<uint32_t>((a << 12) | (b << 8) | (c << 4) | d);
    return true;
}

// The scalar value of a \u escape (and of its low half, for a high
// surrogate) whose backslash and 'u' are consumed.
bool Reader::escape_u_value(uint32_t& v, bool skip) {
    v = 0;
    if (!hex4(v)) return false;
    // A skipping walk checks only the hex digits, not how surrogates pair.
    if (skip) return true;
    // In this mode a surrogate never fails: a valid pair becomes one scalar, and any other half
    // becomes U+FFFD.
    if (replace_lone_ && v >= 0xD800 && v <= 0xDFFF) {
        // A pair only when a low half's escape follows; anything else is
        // left for the string to read on.
        const unsigned char* q = p_ + pos_;
        // Looks at the next six bytes without consuming them; if they are not a low half's escape
        // they stay for the string loop, which reads them as an escape of their own.
        if (v <= 0xDBFF && n_ - pos_ >= 6 && q[0] == '\\' && q[1] == 'u') {
            const int a = hex_value(q[2]), b = hex_value(q[3]), c = hex_value(q[4]), d = hex_value(q[5]);
            const uint32_t lo = static_cast<uint32_t>((a << 12) | (b << 8) | (c << 4) | d);
            if ((a | b | c | d) >= 0 && lo >= 0xDC00 && lo <= 0xDFFF) {
                pos_ += 6;
                // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
                return true;
            }
        }
        v = 0xFFFD;
        return true;
    }
    // A low half with no high half before it fails under the message shown.
    if (v >= 0xDC00 && v <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
    if (v >= 0xD800 && v <= 0xDBFF) {
        if (pos_ == n_) return fail_here("EOF while parsing a string");
        if (p_[pos_++] != '\\') return fail_here("unexpected end of hex escape");
        if (pos_ == n_) return fail_here("EOF while parsing a string");
        if (p_[pos_++] != 'u') return fail_here("unexpected end of hex escape");
        uint32_t lo = 0;
        if (!hex4(lo)) return false;
        if (lo < 0xDC00 || lo > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
        v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
    }
    return true;
}

// The decoding reader of string. Decoded bytes are written through a
// cursor into a buffer of this thread's that is kept from string to string
// (grown by doubling, at least one 16-byte block beyond the cursor, and let
// go of when it gets large), and plain text is copied a block at a time
// while it is scanned, instead of one append per run between escapes; the
// string is then appended to out in one copy.
bool Reader::string_into(std::string& out) {
    constexpr size_t BLOCK = 16;
    constexpr size_t KEEP = size_t{1} << 20;  // bytes kept for the next string
    struct Scratch {
        std::unique_ptr<char[]> data;
        size_t capacity = 0;
    };
    thread_local Scratch scratch;
    // On a thread's first string, or after a large buffer was let go, it starts at 256 bytes.
    if (scratch.capacity < 256) {
        scratch.data.reset(new char[256]);
        scratch.capacity = 256;
    }
    char* w = scratch.data.get();
    char* limit = w + scratch.capacity;
    // Keeps at least BLOCK bytes free after w. One doubling is enough: the free room stays at
    // least the old capacity, which is at least 256.
    auto make_room = [&] {
        if (static_cast<size_t>(limit - w) >= BLOCK) return;
        const size_t used = static_cast<size_t>(w - scratch.data.get());
        const size_t bigger = 2 * scratch.capacity;
        std::unique_ptr<char[]> grown(new char[bigger]);
        std::memcpy(grown.get(), scratch.data.get(), used);
        scratch.data = std::move(grown);
        scratch.capacity = bigger;
        w = scratch.data.get() + used;
        limit = scratch.data.get() + bigger;
    };
    // Appends only on success; a buffer over KEEP (1 MiB) is freed so one long string does not
    // hold its memory for the life of the thread.
    auto finish = [&](bool ok) {
        if (ok) out.append(scratch.data.get(), static_cast<size_t>(w - scratch.data.get()));
        if (scratch.capacity > KEEP) {
            scratch.data.reset();
            scratch.capacity = 0;
        }
        return ok;
    };
    ++pos_;  // the opening quote
    for (;;) {
#if defined(__SSE2__)
        // Locals: stores through w could alias the members, which would be
        // reloaded after every block.
        const unsigned char* const p = p_;
        const size_t n = n_;
        size_t pos = pos_;
        // The scan re-reads the members after each goto back here, since the loop runs again after
        // every escape.
        while (pos + BLOCK <= n) {
            make_room();
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
            // All 16 bytes are stored before it is known where the run ends; only the first k
            // count, and the rest are overwritten later. make_room has made the room for the whole
            // store.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(w), x);
            const unsigned mask = plain_end_bits(x);
            if (mask) {
                const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
                pos_ = pos + k;
                w += k;
                goto special;
            }
            pos += BLOCK;
            w += BLOCK;
        }
        // Fewer than BLOCK bytes remain; the byte loop finishes the run.
        pos_ = pos;
#endif
        while (pos_ < n_) {
            unsigned char c = p_[pos_];
            if (c == '"' || c == '\\' || c < 0x20) break;
            make_room();
            *w++ = static_cast<char>(c);
            ++pos_;
        }
#if defined(__SSE2__)
    special:
#endif
        if (pos_ == n_) return finish(fail_here("EOF while parsing a string"));
        unsigned char c = p_[pos_++];
        if (c == '"') return finish(true);
        if (c != '\\') return finish(fail_here("control character (\\u0000-\\u001F) found while parsing a string"));
        if (pos_ == n_) return finish(fail_here("EOF while parsing a string"));
        unsigned char e = p_[pos_++];
        make_room();  // an escape writes at most 4 bytes
        // Text of source code has an escape every few dozen bytes (line
        // ends, quotes): the one-character ones are looked up, not switched
        // on, which the branch predictor would often get wrong.
        if (const char d = SIMPLE_ESCAPE[e]) {
            *w++ = d;
        } else if (e == 'u') {
            uint32_t v;
            if (!escape_u_value(v, false)) return finish(false);
            // utf8::write returns the position after the bytes it wrote.
            w = utf8::write(w, v);
        } else {
            return finish(fail_here("invalid escape"));
        }
    }
}

bool Reader::string(std::string* out, bool skip) {
    // With out, the string is decoded; without it, only checked, and skip additionally drops the
    // surrogate rules.
    if (out) return string_into(*out);
    ++pos_;  // the opening quote
    for (;;) {
        pos_ = scan_plain(p_, pos_, n_);
        if (pos_ == n_) return fail_here("EOF while parsing a string");
        unsigned char c = p_[pos_++];
        if (c == '"') return true;
        if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
        if (pos_ == n_) return fail_here("EOF while parsing a string");
        unsigned char e = p_[pos_++];
        // A nonzero entry marks a valid one-character escape; nothing is stored here.
        if (SIMPLE_ESCAPE[e]) continue;
        if (e != 'u') return fail_here("invalid escape");
        uint32_t v;
        if (!escape_u_value(v, skip)) return false;
    }
}

bool Reader::number(Number* out) {
    // Precondition: p_[pos_] is '-' or a digit, as every caller checks first.
    const size_t start = pos_;
    bool neg = false;
    if (p_[pos_] == '-') {
        neg = true;
        ++pos_;
        if (pos_ == n_) return fail_here("EOF while parsing a value");
        // The cursor steps past the bad byte, so "-x" is reported at the x.
        if (!is_digit(p_[pos_])) {
            ++pos_;
            return fail_here("invalid number");
        }
    }
    const size_t int_start = pos_;
    if (p_[pos_] == '0') {
        ++pos_;
        // A leading zero may not be followed by digits: "01" fails at the '1'.
        if (pos_ < n_ && is_digit(p_[pos_])) return fail_peek("invalid number");
    } else {
        while (pos_ < n_ && is_digit(p_[pos_])) ++pos_;
    }
    const size_t int_end = pos_;
    bool is_float = false;
    if (pos_ < n_ && p_[pos_] == '.') {
        ++pos_;
        is_float = true;
        if (pos_ == n_) return fail_peek("EOF while parsing a value");
        if (!is_digit(p_[pos_])) return fail_peek("invalid number");
        while (pos_ < n_ && is_digit(p_[pos_])) ++pos_;
    }
    if (pos_ < n_ && (p_[pos_] == 'e' || p_[pos_] == 'E')) {
        ++pos_;
        is_float = true;
        if (pos_ < n_ && (p_[pos_] == '+' || p_[pos_] == '-')) ++pos_;
        if (pos_ == n_) return fail_here("EOF while parsing a value");
        if (!is_digit(p_[pos_])) {
            ++pos_;
            return fail_here("invalid number");
        }
        while (pos_ < n_ && is_digit(p_[pos_])) ++pos_;
    }
    // Without out only the syntax is checked.
    if (!out) return true;

    if (!is_float) {
        uint64_t v = 0;
        bool overflow = false;
        for (size_t k = int_start; k < int_end; ++k) {
            uint64_t d = p_[k] - '0';
            // v * 10 + d fits exactly when v <= (max - d) / 10: 18446744073709551615 fits,
            // 18446744073709551616 is read as a float below.
            if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
                overflow = true;
                break;
            }
            v = v * 10 + d;
        }
        if (!overflow) {
            if (!neg) {
                out->kind = Number::Kind::Unsigned;
                out->u = v;
                return true;
            }
            if (v == 0) {  // "-0" is a float
                out->kind = Number::Kind::Float;
                out->f = -0.0;
                return true;
            }
            // A magnitude of 2^63 is INT64_MIN, whose negation as int64_t would overflow, so it is
            // set directly; larger magnitudes fall through to the float path.
            if (v <= uint64_t(1) << 63) {
                out->kind = Number::Kind::Signed;
                out->i = v == uint64_t(1) << 63 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
                return true;
            }
        }
    }
    const char* s = reinterpret_cast<const char*>(p_) + start;
    const char* e = reinterpret_cast<const char*>(p_) + pos_;
    double d = 0.0;
    // The whole checked text, sign included, is converted as a double.
    auto r = std::from_chars(s, e, d);
    // Out of range is either too large or too small; leading_exponent decides which: "1e400" has m
    // = 400 and fails, "1e-400" has m = -400 and becomes zero with its sign.
    if (r.ec == std::errc::result_out_of_range) {
        int64_t m = 0;
        if (leading_exponent(p_ + start, pos_ - start, m) && m >= 0) return fail_here("number out of range");
        d = neg ? -0.0 : 0.0;  // below the smallest subnormal
    } else if (r.ec != std::errc() || r.ptr != e) {
        VONA_FAIL("json: checked number text did not convert");
    }
    // An infinite result is refused as well.
    if (d == std::numeric_limits<double>::infinity() || d == -std::numeric_limits<double>::infinity())
        return fail_here("number out of range");
    out->kind = Number::Kind::Float;
    out->f = d;
    return true;
}

bool Reader::literal(char& which) {
    // Precondition: the byte is 't', 'f' or 'n'; which is set before the rest is checked.
    which = static_cast<char>(p_[pos_]);
    const char* rest = which == 't' ? "rue" : which == 'f' ? "alse" : "ull";
    ++pos_;
    for (const char* q = rest; *q; ++q) {
        if (pos_ == n_) return fail_here("EOF while parsing a value");
        // The cursor moves past a mismatched byte, so "tx" is reported at the x.
        if (p_[pos_++] != static_cast<unsigned char>(*q)) return fail_here("expected ident");
    }
    return true;
}

// One value of any kind without recursion. Checked walks decode strings
// (surrogates included) and convert numbers; skipped walks check syntax only.
// remaining_depth > 0 bounds the nesting: entering a container when it would
// drop to 0 is "recursion limit exceeded".
template <bool Checked>
static bool walk(Reader& r, int remaining_depth) {
    // Zero or a negative depth means no limit.
    const bool limited = remaining_depth > 0;
    BitStack stack;
    Number num;
    // Value expects any value; Key expects a key string and its colon; After decides from the
    // innermost container what may follow a finished value.
    enum class State { Value, Key, After } state = State::Value;
    for (;;) {
        switch (state) {
            case State::Value: {
                int c = r.peek_ws();
                switch (c) {
                    case Reader::END: return r.fail_peek("EOF while parsing a value");
                    case '"':
                        // Nothing is stored in either walk; the unchecked one also passes skip,
                        // which turns off the surrogate checks.
                        if (!r.string(nullptr, !Checked)) return false;
                        state = State::After;
                        break;
                    case '-':
                    case '0':
                    case '1':
                    case '2':
                    case '3':
                    case '4':
                    case '5':
                    case '6':
                    case '7':
                    case '8':
                    case '9':
                        if (!(Checked ? r.number(&num) : r.number_syntax())) return false;
                        state = State::After;
                        break;
                    case 't':
                    case 'f':
                    case 'n': {
                        char which;
                        if (!r.literal(which)) return false;
                        state = State::After;
                        break;
                    }
                    case '[':
                        // The budget drops on entry: with 2, an array of depth one is read, but an
                        // array nested inside it fails.
                        if (limited && --remaining_depth == 0) return r.fail_peek("recursion limit exceeded");
                        r.bump();
                        c = r.peek_ws();
                        if (c == ']') {
                            r.bump();
                            // An empty container gives its level back at once, since nothing was
                            // pushed.
                            if (limited) ++remaining_depth;
                            state = State::After;
                        } else if (c == Reader::END) {
                            return r.fail_peek("EOF while parsing a list");
                        } else {
                            // State stays Value, so the next turn reads the first element.
                            stack.push(false);
                        }
                        break;
                    case '{':
                        if (limited && --remaining_depth == 0) return r.fail_peek("recursion limit exceeded");
                        r.bump();
                        c = r.peek_ws();
                        if (c == '}') {
                            r.bump();
                            if (limited) ++remaining_depth;
                            state = State::After;
                        } else if (c == Reader::END) {
                            return r.fail_peek("EOF while parsing an object");
                        } else if (c != '"') {
                            return r.fail_peek("key must be a string");
                        } else {
                            stack.push(true);
                            state = State::Key;
                        }
                        break;
                    default: return r.fail_peek("expected value");
                }
                break;
            }
            case State::Key:
                if (!r.string(nullptr, !Checked) || !r.colon()) return false;
                state = State::Value;
                break;
            case State::After: {
                // With no open container the top-level value is complete; anything after it is
                // left to the caller.
                if (stack.empty()) return true;
                int c = r.peek_ws();
                if (stack.top()) {
                    if (c == '}') {
                        r.bump();
                        stack.pop();
                        if (limited) ++remaining_depth;
                    } else if (c == ',') {
                        r.bump();
                        c = r.peek_ws();
                        if (c == '"') {
                            state = State::Key;
                        } else if (c == '}') {
                            return r.fail_peek("trailing comma");
                        } else if (c == Reader::END) {
                            return r.fail_peek("EOF while parsing a value");
                        } else {
                            return r.fail_peek("key must be a string");
                        }
                    } else if (c == Reader::END) {
                        return r.fail_peek("EOF while parsing an object");
                    } else {
                        return r.fail_peek("expected `,` or `}`");
                    }
                } else {
                    if (c == ']') {
                        r.bump();
                        stack.pop();
                        if (limited) ++remaining_depth;
                    } else if (c == ',') {
                        r.bump();
                        // Peeking ahead catches "[1,]"; the element itself is read on the next
                        // turn.
                        if (r.peek_ws() == ']') return r.fail_peek("trailing comma");
                        state = State::Value;
                    } else if (c == Reader::END) {
                        return r.fail_peek("EOF while parsing a list");
                    } else {
                        return r.fail_peek("expected `,` or `]`");
                    }
                }
                break;
            }
        }
    }
}

bool Reader::skip_value(int remaining_depth) { return walk<false>(*this, remaining_depth); }
bool Reader::check_value(int remaining_depth) { return walk<true>(*this, remaining_depth); }

// ---------------------------------------------------------------- containers

bool Reader::next_element(bool& first, bool& has_more) {
    int c = peek_ws();
    // The closing bracket is left for end_array to consume; first must start as true after the '['
    // is consumed.
    if (c == ']') {
        has_more = false;
        return true;
    }
    if (c == END) return fail_peek("EOF while parsing a list");
    if (!first) {
        if (c != ',') return fail_peek("expected `,` or `]`");
        bump();
        // A comma directly before ']' is a trailing comma.
        if (peek_ws() == ']') return fail_peek("trailing comma");
    }
    first = false;
    has_more = true;
    return true;
}

bool Reader::next_key(bool& first, bool& has_more, std::string& key) {
    int c = peek_ws();
    if (c == '}') {
        has_more = false;
        return true;
    }
    if (c == END) return fail_peek("EOF while parsing an object");
    if (!first) {
        if (c != ',') return fail_peek("expected `,` or `}`");
        bump();
        c = peek_ws();
        if (c == '}') return fail_peek("trailing comma");
        if (c == END) return fail_peek("EOF while parsing a value");
    }
    if (c != '"') return fail_peek("key must be a string");
    first = false;
    // The key is cleared and decoded, so escaped keys compare by their decoded text.
    key.clear();
    if (!string(&key)) return false;
    has_more = true;
    return true;
}

bool Reader::colon() {
    int c = peek_ws();
    if (c == ':') {
        bump();
        return true;
    }
    if (c == END) return fail_peek("EOF while parsing an object");
    return fail_peek("expected `:`");
}

bool Reader::end_array() {
    int c = peek_ws();
    if (c == ']') {
        bump();
        return true;
    }
    // After a comma, "]" means a trailing comma and anything else is text the caller did not
    // expect.
    if (c == ',') {
        bump();
        return fail_peek(peek_ws() == ']' ? "trailing comma" : "trailing characters");
    }
    if (c == END) return fail_peek("EOF while parsing a list");
    return fail_peek("trailing characters");
}

bool Reader::end_object() {
    int c = peek_ws();
    if (c == '}') {
        bump();
        return true;
    }
    if (c == ',') return fail_peek("trailing comma");
    if (c == END) return fail_peek("EOF while parsing an object");
    return fail_peek("trailing characters");
}

bool Reader::end_document() {
    // Whitespace alone may follow the value.
    if (peek_ws() != END) return fail_peek("trailing characters");
    return true;
}

// ---------------------------------------------------------------- typed values

bool Reader::value_start(int& c) {
    c = peek_ws();
    // Leaves c set to the value's first byte for the caller's type check.
    if (c == END) return fail_peek("EOF while parsing a value");
    return true;
}

// A scalar of the wrong kind is read in full so the message can quote it, and the fault is placed
// right after it; a fault while reading it wins.
bool Reader::invalid_type(int c, const char* expected) {
    std::string found;
    switch (c) {
        case '"':
            scratch_.clear();
            if (!string(&scratch_)) return false;
            found = "string " + quoted_text(scratch_);
            break;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': {
            Number n;
            if (!number(&n)) return false;
            found = describe_number(n);
            break;
        }
        case 't':
        case 'f':
        case 'n': {
            char which;
            if (!literal(which)) return false;
            found = which == 't' ? "boolean `true`" : which == 'f' ? "boolean `false`" : "null";
            break;
        }
        // Containers are not entered: the fault sits before the bracket.
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        // Anything else cannot begin a value.
        default: return fail_peek("expected value");
    }
    return fail_placed_here("invalid type: " + found + ", expected " + expected);
}

bool Reader::read_u32(uint32_t& out) {
    int c;
    if (!value_start(c)) return false;
    // Numbers are read in full before their kind decides: "-1" is "invalid value: integer `-1`,
    // expected u32", and "1.0" or "-0" (a float) is "invalid type".
    if (c != '-' && !is_digit(c)) return invalid_type(c, "u32");
    Number n;
    if (!number(&n)) return false;
    switch (n.kind) {
        case Number::Kind::Unsigned:
            // Unsigned values above 4294967295 fall through to the invalid value message.
            if (n.u <= std::numeric_limits<uint32_t>::max()) {
                out = static_cast<uint32_t>(n.u);
                return true;
            }
            [[fallthrough]];
        case Number::Kind::Signed: return fail_placed_here("invalid value: " + describe_number(n) + ", expected u32");
        case Number::Kind::Float: break;
    }
    return fail_placed_here("invalid type: " + describe_number(n) + ", expected u32");
}

// Only 't' or 'f' begins a boolean; "null" lands in invalid_type.
bool Reader::read_bool(bool& out) {
    int c;
    if (!value_start(c)) return false;
    if (c != 't' && c != 'f') return invalid_type(c, "a boolean");
    char which;
    if (!literal(which)) return false;
    out = which == 't';
    return true;
}

bool Reader::read_string(std::string& out) {
    int c;
    if (!value_start(c)) return false;
    if (c != '"') return invalid_type(c, "a string");
    out.clear();
    return string(&out);
}

bool Reader::check_string() {
    int c;
    if (!value_start(c)) return false;
    if (c != '"') return invalid_type(c, "a string");
    // The string is checked with surrogate rules but not stored.
    return string(nullptr);
}

// ---------------------------------------------------------------- shard lines

std::string parse_text_line(std::string_view line, std::string_view key_wanted, std::string& text, bool& has_text,
                            uint64_t line_number) {
    // Returns an empty string on success and the fault text with its line and column otherwise;
    // text and has_text carry the member found.
    constexpr int DEPTH = 128;
    Reader r(line);
    // With lone surrogates replaced, every string that is syntactically valid decodes.
    r.replace_lone_surrogates();
    has_text = false;
    text.clear();
    int c = r.peek_ws();
    bool ok;
    // A line that is not an object is only checked; has_text stays false.
    if (c != '{') {
        ok = r.skip_value(DEPTH);
    } else {
        // The top-level object is walked here so that the last key_wanted member
        // can be decoded into text; everything else is only checked. The
        // object takes one level of the depth budget.
        r.bump();
        ok = true;
        bool first = true, more = true;
        thread_local std::string key;  // keeps its room from line to line
        while (ok) {
            ok = r.next_key(first, more, key);
            if (!ok || !more) break;
            ok = r.colon();
            if (!ok) break;
            // With a repeated key the last occurrence decides: a later string replaces text, and a
            // later non-string value resets has_text.
            if (key == key_wanted) {
                if (r.peek_ws() == '"') {
                    text.clear();
                    ok = r.string(&text);
                    has_text = ok;
                    // The string was consumed here, so skip_value is bypassed for it.
                    continue;
                }
                has_text = false;
            }
            // One level less, since the enclosing object took one of the 128.
            ok = r.skip_value(DEPTH - 1);
        }
        if (ok) ok = r.end_object();
    }
    if (ok) ok = r.end_document();
    if (ok) return std::string();
    // A fault anywhere on the line cancels a member found before it.
    has_text = false;
    return r.fault_text(line_number);
}

}  // namespace vona::json

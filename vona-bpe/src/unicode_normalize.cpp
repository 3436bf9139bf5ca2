// Unicode normalization forms and lowercase mapping over UTF-8.
//
// Text is checked with the quick-check flags first: a character that is
// certainly in the form and keeps the combining classes in order is copied
// in bulk. Only a stretch around a character that fails the check, from the
// last boundary (a starter that nothing before it can change) to the next
// one, is decomposed into code points, reordered and recomposed.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "normalizer_tables.h"
#include "normalizers.h"
#include "utf8.h"

namespace vona::bpe {

namespace {

namespace nt = normalizer_tables;

constexpr uint32_t S_BASE = 0xAC00, L_BASE = 0x1100, V_BASE = 0x1161, T_BASE = 0x11A7;
constexpr uint32_t L_COUNT = 19, V_COUNT = 21, T_COUNT = 28;
constexpr uint32_t N_COUNT = V_COUNT * T_COUNT, S_COUNT = L_COUNT * N_COUNT;

struct FormInfo {
    uint8_t check;  // flags that send a character to the slow path
    bool compat;
    bool compose;
};

FormInfo form_info(UnicodeForm f) {
    switch (f) {
        case UnicodeForm::NFC: return {nt::NFC_NO | nt::NFC_MAYBE, false, true};
        case UnicodeForm::NFD: return {nt::NFD_NO, false, false};
        case UnicodeForm::NFKC: return {nt::NFKC_NO | nt::NFKC_MAYBE, true, true};
        case UnicodeForm::NFKD: return {nt::NFKD_NO, true, false};
    }
    return {0, false, false};
}

inline uint8_t ccc_of(uint32_t cp) { return nt::record(cp).ccc; }

void decompose_into(uint32_t cp, const nt::Record& r, bool compat, std::vector<uint32_t>& buf) {
    if (cp - S_BASE < S_COUNT) {
        uint32_t s = cp - S_BASE;
        buf.push_back(L_BASE + s / N_COUNT);
        buf.push_back(V_BASE + (s % N_COUNT) / T_COUNT);
        if (s % T_COUNT != 0) buf.push_back(T_BASE + s % T_COUNT);
        return;
    }
    uint16_t off = compat ? r.compat : r.canon;
    if (off == 0) {
        buf.push_back(cp);
        return;
    }
    uint32_t n = nt::MAPPINGS[off];
    buf.insert(buf.end(), nt::MAPPINGS + off + 1, nt::MAPPINGS + off + 1 + n);
}

// Stable counting sort of one run of non-starters by combining class.
void counting_sort(uint32_t* first, size_t n) {
    thread_local std::vector<uint32_t> tmp;
    size_t start[257] = {};
    for (size_t k = 0; k < n; ++k) ++start[ccc_of(first[k]) + 1];
    for (size_t c = 1; c < 257; ++c) start[c] += start[c - 1];
    tmp.resize(n);
    for (size_t k = 0; k < n; ++k) tmp[start[ccc_of(first[k])]++] = first[k];
    std::copy(tmp.begin(), tmp.end(), first);
    if (tmp.capacity() > (size_t{1} << 20)) std::vector<uint32_t>().swap(tmp);
}

// Stable sort of every run of non-starters by combining class. Short runs
// (the normal case) by insertion; long ones by counting, so that a flood of
// marks stays linear.
void reorder(std::vector<uint32_t>& buf) {
    size_t n = buf.size();
    size_t i = 0;
    while (i < n) {
        if (ccc_of(buf[i]) == 0) {
            ++i;
            continue;
        }
        size_t j = i + 1;
        while (j < n && ccc_of(buf[j]) != 0) ++j;
        uint32_t* first = buf.data() + i;
        uint32_t* last = buf.data() + j;
        if (j - i <= 32) {
            for (uint32_t* it = first + 1; it != last; ++it) {
                uint32_t v = *it;
                uint8_t c = ccc_of(v);
                uint32_t* k = it;
                while (k != first && ccc_of(*(k - 1)) > c) {
                    *k = *(k - 1);
                    --k;
                }
                *k = v;
            }
        } else {
            counting_sort(first, j - i);
        }
        i = j;
    }
}

// The primary composite of a pair, or 0.
uint32_t compose_pair(uint32_t a, uint32_t b) {
    if (a - L_BASE < L_COUNT && b - V_BASE < V_COUNT) return S_BASE + ((a - L_BASE) * V_COUNT + (b - V_BASE)) * T_COUNT;
    if (a - S_BASE < S_COUNT && (a - S_BASE) % T_COUNT == 0 && b - T_BASE - 1 < T_COUNT - 1) return a + (b - T_BASE);
    if (!(nt::record(b).flags & nt::NFC_MAYBE)) return 0;
    const nt::Composition* lo = nt::COMPOSITIONS;
    const nt::Composition* hi = nt::COMPOSITIONS + nt::COMPOSITION_COUNT;
    const nt::Composition* it = std::lower_bound(lo, hi, a, [](const nt::Composition& c, uint32_t v) { return c.first < v; });
    for (; it != hi && it->first == a; ++it) {
        if (it->second == b) return it->composite;
    }
    return 0;
}

// Canonical composition in place (the algorithm of UAX #15).
void compose(std::vector<uint32_t>& buf) {
    if (buf.empty()) return;
    size_t starter = 0;
    uint32_t starter_cp = buf[0];
    int last_class = ccc_of(starter_cp) == 0 ? 0 : 256;  // no starter yet: nothing composes
    size_t w = 1;
    for (size_t r = 1; r < buf.size(); ++r) {
        uint32_t cp = buf[r];
        int cls = ccc_of(cp);
        uint32_t composite = 0;
        if (last_class < cls || last_class == 0) composite = last_class == 256 ? 0 : compose_pair(starter_cp, cp);
        if (composite != 0) {
            buf[starter] = composite;
            starter_cp = composite;
            continue;
        }
        if (cls == 0) {
            starter = w;
            starter_cp = cp;
        }
        last_class = cls;
        buf[w++] = cp;
    }
    buf.resize(w);
}

}  // namespace

void normalize_unicode(UnicodeForm f, std::string_view text, std::string& out) {
    const FormInfo info = form_info(f);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    // Code points of the stretch being normalized; per thread, so that the
    // many short calls of an encode do not allocate.
    thread_local std::vector<uint32_t> buf;
    size_t copied = 0;  // text[0, copied) is already in out
    size_t safe = 0;    // start of the last character no later one can change
    uint8_t prev_ccc = 0;
    size_t i = 0;
    out.reserve(out.size() + n);
    while (i < n) {
        if (p[i] < 0x80) {
            size_t j = utf8::skip_ascii8(p, i, n);
            while (j < n && p[j] < 0x80) ++j;
            if (j > i) {
                safe = j - 1;
                prev_ccc = 0;
                i = j;
                continue;
            }
        }
        size_t len;
        uint32_t cp = utf8::decode(p + i, len);
        const nt::Record& r = nt::record(cp);
        if (!(r.flags & info.check) && (r.ccc == 0 || r.ccc >= prev_ccc)) {
            if (r.ccc == 0) safe = i;
            prev_ccc = r.ccc;
            i += len;
            continue;
        }
        // Slow path: the stretch from the last boundary to the next one.
        out.append(text.data() + copied, safe - copied);
        buf.clear();
        size_t j = safe;
        while (j < n) {
            if (p[j] < 0x80) {
                if (j > safe) break;
                buf.push_back(p[j]);
                ++j;
                continue;
            }
            size_t l;
            uint32_t c = utf8::decode(p + j, l);
            const nt::Record& rc = nt::record(c);
            if (j > safe && rc.ccc == 0 && !(rc.flags & info.check)) break;
            decompose_into(c, rc, info.compat, buf);
            j += l;
        }
        reorder(buf);
        if (info.compose) compose(buf);
        for (uint32_t c : buf) utf8::append(out, c);
        copied = safe = i = j;
        prev_ccc = 0;
    }
    out.append(text.data() + copied, n - copied);
    if (buf.capacity() > (size_t{1} << 20)) std::vector<uint32_t>().swap(buf);
}

void lowercase(std::string_view text, std::string& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    out.reserve(out.size() + n);
    size_t copied = 0;
    size_t i = 0;
    while (i < n) {
        unsigned char b = p[i];
        if (b < 0x80) {
            if (b >= 'A' && b <= 'Z') {
                out.append(text.data() + copied, i - copied);
                out.push_back(static_cast<char>(b + 32));
                copied = i + 1;
            }
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp = utf8::decode(p + i, len);
        uint16_t off = nt::record(cp).lower;
        if (off != 0) {
            out.append(text.data() + copied, i - copied);
            uint32_t m = nt::MAPPINGS[off];
            for (uint32_t k = 1; k <= m; ++k) utf8::append(out, nt::MAPPINGS[off + k]);
            copied = i + len;
        }
        i += len;
    }
    out.append(text.data() + copied, n - copied);
}

}  // namespace vona::bpe

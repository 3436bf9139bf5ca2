// The Unicode normalization forms and Lowercase on random text.
//
// Each form is compared with a plain reference written here from the
// definitions (decompose every character, stable-sort every run of marks,
// compose by a linear scan of the pairs), which shares only the data tables
// with the code under test: the quick-check fast path and the stretch
// boundaries must not change any result. Also checked: outputs are strict
// UTF-8, every form is idempotent, NFC(NFD(x)) == NFC(x),
// NFKC(NFKD(x)) == NFKC(x), NFD(NFC(x)) == NFD(x).
//
// Input: first byte even: the rest picks characters from an alphabet of
// the cases normalization tells apart; odd: the rest as repaired bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "alphabet.h"
#include "fuzz_util.h"
#include "normalizer_tables.h"
#include "normalizers.h"
#include "utf8.h"

namespace {

namespace nt = vona::bpe::normalizer_tables;
using vona::bpe::UnicodeForm;

constexpr uint32_t NORM_ALPHABET[] = {
    'a', 'e', 'A', 'E', 'o', 's', 'S', 'i', 'I', ' ', '\n',
    // combining marks of several classes (230, 220, 202, 10, 240, 228, 1, 9)
    0x0301, 0x0300, 0x0316, 0x0327, 0x05B0, 0x0345, 0x302A, 0x0334, 0x094D, 0x0308, 0x0307, 0x0323,
    // precomposed, singletons, excluded composites, non-starter decompositions
    0xE9, 0xC5, 0x1E9B, 0x212B, 0x2126, 0x0958, 0x0344, 0x0F73, 0x1F80, 0x01D5,
    // Hangul: L, V, T jamo, LV and LVT syllables, a T that does not combine
    0x1100, 0x1112, 0x1161, 0x1175, 0x11A8, 0x11C2, 0xAC00, 0xD7A3, 0xAC01, 0x11A7,
    // compatibility: ligature, circled, half-width katakana and voiced mark, square, fraction, long expansion
    0xFB01, 0x2460, 0xFF76, 0xFF9E, 0x3099, 0x3300, 0xBD, 0xFDFA, 0x1D400, 0x2075,
    // case: sharp s, capital sharp s, dotted/dotless i, sigma, title case, Garay capital (16.0)
    0xDF, 0x1E9E, 0x130, 0x131, 0x3A3, 0x1C5, 0x10D50, 0x1F88,
    // Unicode 16.0 composites and their parts (Tulu-Tigalari)
    0x11382, 0x113C9, 0x11383, 0x113C2, 0x1138B,
    // emoji with modifier, unassigned, private use
    0x1F600, 0x1F3FD, 0x0378, 0xE000,
};
constexpr size_t NORM_ALPHABET_SIZE = sizeof(NORM_ALPHABET) / sizeof(NORM_ALPHABET[0]);
constexpr size_t MAX_TEXT_BYTES = 2048;

std::vector<uint32_t> decode_all(const std::string& s) {
    std::vector<uint32_t> cps;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (size_t i = 0; i < s.size();) {
        size_t len;
        cps.push_back(vona::utf8::decode(p + i, len));
        i += len;
    }
    return cps;
}

void ref_decompose(uint32_t cp, bool compat, std::vector<uint32_t>& out) {
    if (cp >= 0xAC00 && cp <= 0xD7A3) {
        uint32_t s = cp - 0xAC00;
        out.push_back(0x1100 + s / 588);
        out.push_back(0x1161 + (s % 588) / 28);
        if (s % 28) out.push_back(0x11A7 + s % 28);
        return;
    }
    const nt::Record& r = nt::record(cp);
    uint16_t off = compat ? r.compat : r.canon;
    if (off == 0) {
        out.push_back(cp);
        return;
    }
    for (uint32_t k = 1; k <= nt::MAPPINGS[off]; ++k) out.push_back(nt::MAPPINGS[off + k]);
}

uint32_t ref_pair(uint32_t a, uint32_t b) {
    if (a >= 0x1100 && a < 0x1113 && b >= 0x1161 && b < 0x1176) return 0xAC00 + ((a - 0x1100) * 21 + (b - 0x1161)) * 28;
    if (a >= 0xAC00 && a <= 0xD7A3 && (a - 0xAC00) % 28 == 0 && b > 0x11A7 && b < 0x11C3) return a + (b - 0x11A7);
    for (size_t k = 0; k < nt::COMPOSITION_COUNT; ++k) {
        if (nt::COMPOSITIONS[k].first == a && nt::COMPOSITIONS[k].second == b) return nt::COMPOSITIONS[k].composite;
    }
    return 0;
}

std::string reference(UnicodeForm f, const std::string& text) {
    bool compat = f == UnicodeForm::NFKC || f == UnicodeForm::NFKD;
    bool compose = f == UnicodeForm::NFC || f == UnicodeForm::NFKC;
    std::vector<uint32_t> d;
    for (uint32_t cp : decode_all(text)) ref_decompose(cp, compat, d);
    auto ccc = [](uint32_t c) { return nt::record(c).ccc; };
    for (size_t i = 0; i < d.size();) {
        size_t j = i;
        while (j < d.size() && ccc(d[j]) != 0) ++j;
        std::stable_sort(d.begin() + static_cast<ptrdiff_t>(i), d.begin() + static_cast<ptrdiff_t>(j),
                         [&](uint32_t a, uint32_t b) { return ccc(a) < ccc(b); });
        i = j == i ? i + 1 : j;
    }
    if (compose) {
        // For each character, look back for the last starter; it combines
        // unless a character in between has a class of 0 or >= its own.
        std::vector<uint32_t> r;
        std::vector<bool> removed(d.size(), false);
        for (size_t i = 0; i < d.size(); ++i) {
            if (i == 0) continue;
            uint8_t c = ccc(d[i]);
            size_t s = i;
            bool blocked = false;
            while (s > 0) {
                --s;
                if (removed[s]) continue;
                if (ccc(d[s]) == 0) break;
                if (ccc(d[s]) >= c || c == 0) blocked = true;
            }
            if (removed[s] || ccc(d[s]) != 0 || blocked) continue;
            // An adjacent starter-starter pair is unblocked; a starter after marks is blocked.
            uint32_t comp = ref_pair(d[s], d[i]);
            if (comp != 0) {
                d[s] = comp;
                removed[i] = true;
            }
        }
        for (size_t i = 0; i < d.size(); ++i) {
            if (!removed[i]) r.push_back(d[i]);
        }
        d.swap(r);
    }
    std::string out;
    for (uint32_t c : d) vona::utf8::append(out, c);
    return out;
}

std::string norm(UnicodeForm f, const std::string& s) {
    std::string out = "<";  // apply() appends: what is there must stay
    vona::bpe::normalize_unicode(f, s, out);
    FUZZ_CHECK(out[0] == '<');
    out.erase(0, 1);
    FUZZ_CHECK(fuzz::strict_utf8(out), out);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string text;
    if (data[0] % 2 == 0) {
        for (size_t i = 1; i < size && text.size() < MAX_TEXT_BYTES; ++i) {
            fuzz::put_utf8(text, NORM_ALPHABET[data[i] % NORM_ALPHABET_SIZE]);
        }
    } else {
        text = fuzz::repaired(data + 1, std::min(size - 1, MAX_TEXT_BYTES));
    }

    const UnicodeForm forms[] = {UnicodeForm::NFC, UnicodeForm::NFD, UnicodeForm::NFKC, UnicodeForm::NFKD};
    std::string got[4];
    for (int k = 0; k < 4; ++k) {
        got[k] = norm(forms[k], text);
        FUZZ_CHECK(got[k] == reference(forms[k], text), text);
        FUZZ_CHECK(norm(forms[k], got[k]) == got[k], text);
    }
    FUZZ_CHECK(norm(UnicodeForm::NFC, got[1]) == got[0], text);
    FUZZ_CHECK(norm(UnicodeForm::NFKC, got[3]) == got[2], text);
    FUZZ_CHECK(norm(UnicodeForm::NFD, got[0]) == got[1], text);

    std::string low;
    vona::bpe::lowercase(text, low);
    FUZZ_CHECK(fuzz::strict_utf8(low), low);
    return 0;
}

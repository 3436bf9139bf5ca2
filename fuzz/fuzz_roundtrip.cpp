// Encode and decode with one small tokenizer: the 256 byte symbols, some
// merged tokens, added tokens (special or not, one sharing an id with the
// vocabulary, some with blanks and line feeds) and a private-use mapping.
// First byte, bit 0:
//   set    the rest picks units (mapped words, their letters, added-token
//          texts, white space, multi-byte characters; with bit 1 also
//          private-use characters); decode(encode(t)) must give t with every
//          mapped private-use character replaced by its word, which is t
//          itself when t holds no private-use characters
//   clear  the rest is a list of 16-bit ids (some beyond the vocabulary);
//          decode never fails and gives valid UTF-8
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "alphabet.h"
#include "bytelevel.h"
#include "decoder.h"
#include "fuzz_util.h"
#include "pipeline.h"
#include "vocab.h"

namespace {

using vona::bpe::BpeTokenizer;

const std::map<uint32_t, std::string> PUA_WORDS = {
    {0xE000, "hello"}, {0xE001, "world"}, {0xE002, "日本"}, {0xF0000, "Value"}, {0x10FFFD, "get"}};

std::string json_quoted(const std::string& s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') o += '\\', o += static_cast<char>(c);
        else if (c == '\n') o += "\\n";
        else o += static_cast<char>(c);
    }
    return o + "\"";
}

std::string byte_level(const std::string& bytes) {
    std::string s;
    vona::bpe::byte_level_encode(bytes, s);
    return s;
}

BpeTokenizer build() {
    // Merged tokens as bytes; ids from 256 on in this order (merge priority).
    const char* merged[] = {"he", "ll", "llo", "hello", " w", "or", " wor", "ld", " world", "Va", "lu", "Valu", "Value",
                            "ge", "get", " h", " hello", "\xEE\x80", "\xEE\x80\x80", "\xEE\x80\x81", "\xF3\xB0",
                            "\xF3\xB0\x80", "\xF3\xB0\x80\x80", "\xC3\xA9", "  ", "\n\n", "'s", "00", "lo"};
    std::string vocab;
    uint32_t id = 0;
    for (int b = 0; b < 256; ++b) {
        vocab += (b ? "," : "") + json_quoted(byte_level(std::string(1, static_cast<char>(b)))) + ":" +
                 std::to_string(id++);
    }
    for (const char* m : merged) vocab += "," + json_quoted(byte_level(m)) + ":" + std::to_string(id++);
    // "lo" has the last id; a special added token takes it over below.
    const uint32_t shared = id - 1;
    std::string added = "{\"id\":400,\"content\":\"<|endoftext|>\",\"special\":true},"
                        "{\"id\":401,\"content\":\"<pad>\"},"
                        "{\"id\":402,\"content\":\"[a b]\",\"special\":true},"
                        "{\"id\":403,\"content\":\"\\n\\n\"},"
                        "{\"id\":404,\"content\":\"é!\",\"special\":false,\"lstrip\":true},"
                        "{\"id\":" + std::to_string(shared) + ",\"content\":\"<s>\",\"special\":true}";
    std::string tok = "{\"added_tokens\":[" + added + "],\"model\":{\"type\":\"BPE\",\"vocab\":{" + vocab +
                      "},\"merges\":[]}}";
    std::string map = "{\"word_to_codepoint\":{";
    bool first = true;
    for (const auto& [cp, w] : PUA_WORDS) {
        map += (first ? "" : ",") + json_quoted(w) + ":" + std::to_string(cp);
        first = false;
    }
    map += "}}";
    std::string tp = fuzz::scratch_path("rt-tokenizer.json"), mp = fuzz::scratch_path("rt-mapping.json");
    fuzz::write_file(tp, tok);
    fuzz::write_file(mp, map);
    auto r = BpeTokenizer::load(tp, mp);
    unlink(tp.c_str());
    unlink(mp.c_str());
    if (!r) fuzz::die("the fixed tokenizer does not load", r.error().message);
    return std::move(r.value());
}

const BpeTokenizer& TOKENIZER() {
    static const BpeTokenizer t = build();
    return t;
}

const char* const UNITS[] = {
    "hello", "world", "Value", "get", "Hello", "getValue", "hello_world", "xValue", "_", " ", "  ", "\n", "\t", "\r\n",
    "h", "e", "l", "o", "w", "r", "d", "V", "a", "u", "g", "t", "0", "9", "-", "'s", "'", "é", "日", "本", "日本",
    "\xF0\x9F\x98\x80", "\xE2\x80\x8D", "\xCC\x81", "<|endoftext|>", "<pad>", "[a b]", "\n\n", "é!", "<s>", "<", ">",
    "|", "\xC2\xA0", "\xE3\x80\x80", "<hello>", "hello<pad>", "\x01", "\x7F", "."};
const uint32_t PUA_UNITS[] = {0xE000, 0xE001, 0xE003, 0xF8FF, 0xF0000, 0x10FFFD, 0xE002};

// Mapped private-use characters to their words, by the plain rule.
std::string reverse(std::string_view s) {
    std::vector<uint32_t> cps;
    std::vector<size_t> offs;
    fuzz::code_points(s, cps, offs);
    std::string out;
    for (size_t i = 0; i < cps.size(); ++i) {
        auto it = PUA_WORDS.find(cps[i]);
        if (it != PUA_WORDS.end())
            out += it->second;
        else
            out.append(s.substr(offs[i], offs[i + 1] - offs[i]));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TOKENIZER();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const BpeTokenizer& t = TOKENIZER();
    uint8_t mode = data[0];
    ++data, --size;
    if (mode & 1) {
        constexpr size_t N = sizeof(UNITS) / sizeof(UNITS[0]), P = sizeof(PUA_UNITS) / sizeof(PUA_UNITS[0]);
        std::string text;
        for (size_t i = 0; i < size && i < 512; ++i) {
            size_t k = data[i] % (N + ((mode & 2) ? P : 0));
            if (k < N)
                text += UNITS[k];
            else
                fuzz::put_utf8(text, PUA_UNITS[k - N]);
        }
        std::vector<uint32_t> ids = vona::bpe::encode(t, text);
        for (uint32_t id : ids) FUZZ_CHECK(id < t.vocab_size, text);
        std::string back = vona::bpe::decode(t, ids);
        std::string want = reverse(text);
        FUZZ_CHECK(back == want, "text: " + text + "\n  decoded: " + back);
        return 0;
    }
    std::vector<uint32_t> ids;
    for (size_t i = 0; i + 1 < size; i += 2) {
        uint32_t v = data[i] | (uint32_t{data[i + 1]} << 8);
        ids.push_back(v == 0xFFFF ? UINT32_MAX : v % (static_cast<uint32_t>(t.vocab_size) + 8));
    }
    std::string out = vona::bpe::decode(t, ids);
    FUZZ_CHECK(fuzz::strict_utf8(out), out);
    return 0;
}

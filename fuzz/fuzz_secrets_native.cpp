// The credential scanner against std::regex searches of the ten shapes,
// on generated texts (first byte: generated or raw bytes) at several
// alignments. Built twice: with the processor's own candidate filter and
// with the baseline SSE2 one (secrets_native_sse2).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "secrets.h"
#include "secrets_gen.h"

namespace {

const std::vector<std::regex>& SHAPES() {
    static const std::vector<std::regex> r = [] {
        const std::string url = "[A-Za-z0-9_-]";
        const std::string src[] = {
            "AKIA[A-Z0-9]{16}",
            "",  // openai, built below
            "",  // anthropic
            "ghp_[A-Za-z0-9]{36}",
            "gho_[A-Za-z0-9]{36}",
            "(?:ghu|ghs)_[A-Za-z0-9]{36}",
            "",  // google
            "xox[baprs]-[A-Za-z0-9-]{10,}",
            "-----BEGIN (?:RSA |EC |DSA |OPENSSH )?PRIVATE KEY-----",
            "",  // jwt
        };
        std::vector<std::string> p(std::begin(src), std::end(src));
        p[1] = "sk-(?:proj-)?" + url + "{20,}";
        p[2] = "sk-ant-" + url + "{50,}";
        p[6] = "AIza" + url + "{35}";
        p[9] = "eyJ" + url + "{10,}\\.eyJ" + url + "{10,}\\." + url + "{10,}";
        std::vector<std::regex> out;
        for (const auto& s : p) out.emplace_back(s, std::regex::ECMAScript | std::regex::optimize);
        return out;
    }();
    return r;
}

int reference(const std::string& text) {
    for (size_t i = 0; i < SHAPES().size(); ++i)
        if (std::regex_search(text, SHAPES()[i])) return static_cast<int>(i);
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t mode = data[0];
    std::string text = (mode & 1) ? fuzz::secret_text(data + 1, size - 1)
                                  : std::string(reinterpret_cast<const char*>(data) + 1, std::min<size_t>(size - 1, 600));
    int want = reference(text);
    const auto& scanner = vona::core::SECRET_PATTERNS();
    // Shifts against the 16- and 32-byte blocks of the candidate filter.
    for (size_t lead : {size_t{0}, static_cast<size_t>((mode >> 1) % 33), size_t{31}}) {
        std::string padded = std::string(lead, ' ') + text;
        int got = scanner.first_match(padded);
        FUZZ_CHECK(got == want, "lead " + std::to_string(lead) + " got " + std::to_string(got) + " want " +
                                    std::to_string(want) + " text: " + text);
    }
    return 0;
}

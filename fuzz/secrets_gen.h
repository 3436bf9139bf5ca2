// Fuzzer bytes to texts that are likely to hold, or nearly hold, credential
// shapes: each byte picks a prefix or separator, or starts a run of
// characters from one class whose length the next byte gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

inline const char* const SECRET_PIECES[] = {
    "AKIA", "sk-", "sk-ant-", "proj-", "ghp_", "gho_", "ghu_", "ghs_", "gha_", "AIza", "xoxb-", "xoxa-", "xoxp-",
    "xoxr-", "xoxs-", "xoxc-", "-----BEGIN ", "PRIVATE KEY-----", "RSA ", "EC ", "DSA ", "OPENSSH ", "ENCRYPTED ",
    "eyJ", ".", "-", "_", " ", "\n", "\xC3\xA9", "=", "/", "+", "-----", "BEGIN", "KEY", "\xE2\x80\x94"};

inline std::string secret_text(const uint8_t* data, size_t size, size_t max_len = 600) {
    static const char* const CLASSES[] = {
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",                                  // the AWS class
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",        // alnum
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-",      // url-safe
        "abcdefghijklmnopqrstuvwxyz0123456789-",                                 // near the Slack class
    };
    constexpr size_t NP = sizeof(SECRET_PIECES) / sizeof(SECRET_PIECES[0]);
    std::string s;
    for (size_t i = 0; i < size && s.size() < max_len; ++i) {
        uint8_t b = data[i];
        if (b < 128) {
            s += SECRET_PIECES[b % NP];
            continue;
        }
        // A run: class from bits 0-1, length around the shapes' counts.
        const char* cls = CLASSES[b & 3];
        size_t n_cls = std::char_traits<char>::length(cls);
        size_t len = (b >> 2) & 31;  // 0..31
        static const size_t BASE[] = {0, 9, 16, 34};
        len += BASE[(b >> 2) & 3];
        uint8_t seed = i + 1 < size ? data[++i] : 0;
        for (size_t k = 0; k < len; ++k) s += cls[(seed + k * 7 + (seed >> 3) * k * k) % n_cls];
    }
    return s;
}

}  // namespace fuzz

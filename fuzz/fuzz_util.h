// Helpers shared by the fuzz targets: scratch files, an independent UTF-8
// check, and a loud failure that libFuzzer records as a crash.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void die(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "FUZZ INVARIANT BROKEN: %s\n", what);
    if (!detail.empty()) std::fprintf(stderr, "  detail: %.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

#define FUZZ_CHECK(cond, ...) \
    do {                      \
        if (!(cond)) ::fuzz::die("check `" #cond "` failed" __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

// A per-process scratch path on tmpfs (several fuzzers may run at once).
inline std::string scratch_path(const char* tag) {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/vona-fuzz-" + std::to_string(getpid()) + "-" + tag;
}

inline void write_file(const std::string& path, std::string_view bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die("cannot create scratch file", path);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
        if (w <= 0) die("cannot write scratch file", path);
        done += static_cast<size_t>(w);
    }
    close(fd);
}

// Strict UTF-8 (no surrogates, no overlongs, nothing above U+10FFFF),
// written out by the rules rather than taken from the library under test.
inline bool strict_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned c = p[i];
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2, cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3, cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        i += len;
    }
    return true;
}

inline void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

inline bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// "... at line L column C" with L >= 1.
inline bool has_position_suffix(std::string_view m) {
    size_t at = m.rfind(" at line ");
    if (at == std::string_view::npos || at == 0) return false;
    std::string_view rest = m.substr(at + 9);
    size_t col = rest.find(" column ");
    if (col == std::string_view::npos || col == 0) return false;
    // Columns count the bytes consumed on the line, so 0 is a column too.
    auto digits = [](std::string_view d, bool zero_ok) {
        if (d.empty() || (d[0] == '0' && !(zero_ok && d.size() == 1))) return false;
        for (char c : d)
            if (c < '0' || c > '9') return false;
        return true;
    };
    return digits(rest.substr(0, col), false) && digits(rest.substr(col + 8), true);
}

}  // namespace fuzz

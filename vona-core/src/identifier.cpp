// Identifiers and their word parts. The rules are ASCII only: a non-ASCII
// character makes a string a non-identifier and belongs to no part.
#include "identifier.h"

#include "utf8.h"

namespace vona::core {
namespace {

inline bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
inline bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_identifier(std::string_view s) {
    if (s.empty()) return false;
    auto c0 = static_cast<unsigned char>(s[0]);
    if (!is_lower(c0) && !is_upper(c0) && c0 != '_') return false;
    for (size_t i = 1; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (!is_lower(c) && !is_upper(c) && !is_digit(c) && c != '_') return false;
    }
    return true;
}

void split_camel_segment(std::string_view segment, std::vector<std::string_view>& parts) {
    for_each_camel_part(segment, [&](std::string_view p) { parts.push_back(p); });
}

void identifier_parts(std::string_view ident, std::vector<std::string_view>& parts) {
    for_each_identifier_part(ident, [&](std::string_view p) { parts.push_back(p); });
}

std::vector<std::string> split_identifier(std::string_view ident) {
    std::vector<std::string_view> views;
    identifier_parts(ident, views);
    std::vector<std::string> out;
    out.reserve(views.size());
    for (std::string_view v : views) out.emplace_back(v);
    return out;
}

}  // namespace vona::core

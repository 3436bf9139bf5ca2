// Identifiers and their word parts. The rules are ASCII only: a non-ASCII
// character makes a string a non-identifier and belongs to no part.
#include "identifier.h"

namespace vona::core {

bool is_identifier(std::string_view s) {
    using namespace identifier_detail;
    if (s.empty() || (BYTE_CLASS[static_cast<unsigned char>(s[0])] & (DIGIT | OTHER))) return false;
    for (size_t i = 1; i < s.size(); ++i)
        if (BYTE_CLASS[static_cast<unsigned char>(s[i])] & OTHER) return false;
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

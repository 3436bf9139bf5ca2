#include "pretokenizers.h"

#include "regex.h"

namespace vona::bpe {

namespace {

bool is_bool(const json::Value* v, bool want) { return v == nullptr || (v->is_bool() && v->boolean == want); }

}  // namespace

Result<PreTokenizer, std::string> PreTokenizer::build(const json::Value& v) {
    const json::Value* type = v.get("type");
    if (type == nullptr || !type->is_string()) return std::string("pre_tokenizer without a type is not supported");
    if (type->string != "ByteLevel") return "pre_tokenizer \"" + type->string + "\" is not supported";
    if (!is_bool(v.get("add_prefix_space"), false))
        return std::string("pre_tokenizer \"ByteLevel\" with add_prefix_space is not supported");
    if (!is_bool(v.get("use_regex"), true))
        return std::string("pre_tokenizer \"ByteLevel\" without use_regex is not supported");
    return PreTokenizer();
}

void PreTokenizer::split(std::string_view text, PieceList& out) const {
    PRETOKENIZE_REGEX().for_each(text, [&](size_t start, size_t end) {
        out.text.append(text.substr(start, end - start));
        out.ends.push_back(static_cast<uint32_t>(out.text.size()));
    });
}

}  // namespace vona::bpe

#include "normalizers.h"

namespace vona::bpe {

Result<Normalizer, std::string> Normalizer::build(const json::Value& v) {
    const json::Value* type = v.get("type");
    if (type == nullptr || !type->is_string()) return std::string("normalizer without a type is not supported");
    return "normalizer \"" + type->string + "\" is not supported";
}

}  // namespace vona::bpe

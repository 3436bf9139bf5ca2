// Normalizers: a tokenizer file's "normalizer" section, built once at load.
//
// This build knows none: every normalizer is refused at load.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "json_value.h"

namespace vona::bpe {

class Normalizer {
public:
    // v: the "normalizer" value (not null). The error names the step that
    // is not supported.
    static Result<Normalizer, std::string> build(const json::Value& v);

    // Appends the normalized text to out.
    void apply(std::string_view text, std::string& out) const { out.append(text); }
    bool identity() const { return true; }
};

}  // namespace vona::bpe

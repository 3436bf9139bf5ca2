// The normalizer stage of a tokenizer.json: Unicode normalization forms,
// Lowercase, Strip, Replace (string patterns), Prepend and Sequences of them,
// each exactly as Hugging Face `tokenizers` applies it to one stretch of text.
//
// Built once at load into a flat list of steps; apply() runs them in order.
// Anything that would change ids and is not honoured here is refused by build().
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json_value.h"

namespace vona::bpe {

// The four Unicode normalization forms (Unicode 16.0.0 data).
enum class UnicodeForm { NFC, NFD, NFKC, NFKD };

// Appends the normalization form f of text (valid UTF-8) to out. Linear in
// the text; text that is already in the form is copied in bulk.
void normalize_unicode(UnicodeForm f, std::string_view text, std::string& out);

// Appends text with every character replaced by its full lowercase mapping
// (one character at a time, as Rust's char::to_lowercase: no final-sigma rule).
void lowercase(std::string_view text, std::string& out);

class Normalizer {
public:
    // The identity normalizer.
    Normalizer();

    // v: the "normalizer" value of a tokenizer.json (not null). On refusal, a
    // one-line message naming the component, e.g.
    //   normalizer "Precompiled" is not supported
    static Result<Normalizer, std::string> build(const json::Value& v);

    // Appends the normalized form of text (valid UTF-8) to out.
    void apply(std::string_view text, std::string& out) const;

    // True when apply() copies its input unchanged (e.g. an empty Sequence).
    bool identity() const;

    struct Step;

private:
    explicit Normalizer(std::shared_ptr<const std::vector<Step>> steps) : steps_(std::move(steps)) {}
    std::shared_ptr<const std::vector<Step>> steps_;  // immutable, shared by copies
};

}  // namespace vona::bpe

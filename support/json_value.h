// A JSON value held in memory, for the parts of a file whose layout is a
// tree of small objects (a tokenizer's normalizer, pre-tokenizer, decoder):
// read once at load, walked by the builders of those stages.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_reader.h"

namespace vona::json {

struct Value {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    Number number;
    std::string string;
    std::vector<Value> items;                           // Array
    std::vector<std::pair<std::string, Value>> members;  // Object, in file order (get() finds the last of repeated keys)

    // Defined where Value is complete: clang instantiates the members'
    // destructors at the class otherwise, while the pair's Value is not.
    Value();
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();

    bool is_null() const { return kind == Kind::Null; }
    bool is_object() const { return kind == Kind::Object; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_string() const { return kind == Kind::String; }
    bool is_bool() const { return kind == Kind::Bool; }
    // The member named key of an object, or nullptr (also for other kinds).
    const Value* get(std::string_view key) const;
    // The name of the kind, as a message says it: "null", "a boolean", "a number",
    // "a string", "an array", "an object".
    const char* kind_name() const;
};

// Reads one value at the reader's position (white space skipped first).
// Opening a container when remaining_depth containers are already open is
// "recursion limit exceeded". On failure the reader holds the fault.
bool read_value(Reader& r, Value& out, int remaining_depth = 128);

}  // namespace vona::json

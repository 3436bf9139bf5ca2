/*
 * Builds an in-memory Value tree from a Reader by recursive descent: read_value looks at the first
 * byte of a value, fills the matching fields of out, and for arrays and objects calls itself on
 * each item with one less level of depth. Any fault stops the walk and stays in the reader for the
 * caller to report.
 */
#include "json_value.h"

namespace vona::json {

Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

// A linear scan from the end, so its cost grows with the number of members; any other kind is not
// searched.
const Value* Value::get(std::string_view key) const {
    if (kind != Kind::Object) return nullptr;
    // The last of repeated keys wins, as in the free-form maps of the files.
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->first == key) return &it->second;
    return nullptr;
}

const char* Value::kind_name() const {
    switch (kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return "a boolean";
        case Kind::Number: return "a number";
        case Kind::String: return "a string";
        case Kind::Array: return "an array";
        case Kind::Object: return "an object";
    }
    // Reached only when kind holds a value outside the enumeration.
    return "a value";
}

bool read_value(Reader& r, Value& out, int remaining_depth) {
    int c;
    if (!r.value_start(c)) return false;
    switch (c) {
        case '"':
            out.kind = Value::Kind::String;
            // Reader::string appends, so text left from an earlier use of out must go first.
            out.string.clear();
            return r.string(&out.string);
        case 't':
        case 'f':
        case 'n': {
            char which;
            if (!r.literal(which)) return false;
            out.kind = which == 'n' ? Value::Kind::Null : Value::Kind::Bool;
            out.boolean = which == 't';
            return true;
        }
        case '[': {
            // Checked before the bracket is consumed, so the fault sits at it: with
            // remaining_depth 1, "[[" enters the outer array and fails at the second '['.
            if (remaining_depth <= 0) return r.fail_peek("recursion limit exceeded");
            r.bump();
            out.kind = Value::Kind::Array;
            out.items.clear();
            bool first = true, more = true;
            for (;;) {
                if (!r.next_element(first, more)) return false;
                if (!more) break;
                // The item is made first and read in place; on a fault it stays in out, partly
                // filled.
                out.items.emplace_back();
                if (!read_value(r, out.items.back(), remaining_depth - 1)) return false;
            }
            return r.end_array();
        }
        case '{': {
            if (remaining_depth <= 0) return r.fail_peek("recursion limit exceeded");
            r.bump();
            out.kind = Value::Kind::Object;
            out.members.clear();
            bool first = true, more = true;
            std::string key;
            for (;;) {
                if (!r.next_key(first, more, key)) return false;
                if (!more) break;
                if (!r.colon()) return false;
                out.members.emplace_back(key, Value());
                if (!read_value(r, out.members.back().second, remaining_depth - 1)) return false;
            }
            return r.end_object();
        }
        default:
            // Other leading bytes, such as '+' or '.', are not values.
            if (c == '-' || (c >= '0' && c <= '9')) {
                out.kind = Value::Kind::Number;
                return r.number(&out.number);
            }
            return r.fail_peek("expected value");
    }
}

}  // namespace vona::json

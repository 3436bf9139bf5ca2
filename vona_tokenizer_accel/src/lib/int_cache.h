// Builds the Python ints of token id lists, reusing the object of an id seen
// before in the same result. Token ids follow a steep frequency curve: most
// of a long list is a few thousand ids, and a new reference to an existing
// int costs a fraction of allocating one. This is the part of encode and
// encode_batch that runs under the interpreter lock, so it bounds how far a
// batch scales with cores.
//
// The cache holds borrowed references: it must only be used while the result
// under construction keeps every object it returned alive, and must not
// outlive that result.
#pragma once

#include <cstdint>
#include <vector>

#include "binding.h"

namespace vona::py {

class IntCache {
public:
    // Sized for about `ids` lookups (direct-mapped on the id, up to 64Ki slots).
    explicit IntCache(size_t ids) : mask_(slot_count(ids) - 1), slots_(mask_ + 1) {}

    // A new reference to an int equal to id (raises on failure).
    PyObject* get(uint32_t id) {
        Slot& e = slots_[id & mask_];
        if (e.obj && e.id == id) return Py_NewRef(e.obj);
        PyObject* obj = to_int(id);
        e = Slot{id, obj};
        return obj;
    }

    // A list of the ids, element i = get(ids[i]).
    PyObject* list(const std::vector<uint32_t>& ids) {
        return to_list(ids, [this](uint32_t id) { return get(id); });
    }

private:
    static size_t slot_count(size_t ids) {
        size_t n = 16;
        while (n < 65536 && n < ids / 2) n <<= 1;
        return n;
    }

    struct Slot {
        uint32_t id = 0;
        PyObject* obj = nullptr;  // borrowed
    };
    size_t mask_;
    std::vector<Slot> slots_;
};

}  // namespace vona::py

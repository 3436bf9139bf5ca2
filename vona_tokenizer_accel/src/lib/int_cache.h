// The Python ints of token ids, one object per id for the life of a
// BPEEncoder. Token ids follow a steep frequency curve, and a new reference
// to an existing int costs a fraction of allocating one; building the result
// lists is the part of encode and encode_batch that needs the interpreter
// lock, so it bounds how far a batch scales with cores.
//
// Only touched with the interpreter lock held. An id's object is made on
// first need; the table owns a reference to each object it made.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "binding.h"

namespace vona::py {

class IntTable {
public:
    explicit IntTable(size_t ids) : size_(ids) {}
    IntTable(const IntTable&) = delete;
    IntTable& operator=(const IntTable&) = delete;
    ~IntTable() {  // with the lock held
        if (!objs_) return;
        for (size_t i = 0; i < size_; ++i) Py_XDECREF(objs_[i]);
        std::free(objs_);
    }

    // A new reference to an int equal to id (raises on failure).
    PyObject* get(uint32_t id) {
        if (id < size_ && objs_ && objs_[id]) return Py_NewRef(objs_[id]);
        return make(id);
    }

    // A list of the ids, element i = get(ids[i]). An untracked list is not
    // seen by the garbage collector until someone tracks it (see ResultList).
    PyObject* list(const uint32_t* ids, size_t n, bool untracked = false) {
        Ref list(checked(PyList_New(static_cast<Py_ssize_t>(n))));
        if (untracked) PyObject_GC_UnTrack(list.get());
        table();
        PyObject* const l = list.get();
        PyObject* const* const objs = objs_;
        const size_t size = size_;
        // In stretches, with a look for signals between them.
        constexpr size_t STRETCH = 0x10000;
        for (size_t start = 0; start < n; start += STRETCH) {
            if (start) poll_signals_now_and_then(STRETCH);
            const size_t end = n - start < STRETCH ? n : start + STRETCH;
            for (size_t i = start; i < end; ++i) {
                const uint32_t id = ids[i];
                PyObject* o = id < size ? objs[id] : nullptr;
                if (o) Py_INCREF(o);
                else o = make(id);
                if (PyList_SetItem(l, static_cast<Py_ssize_t>(i), o) < 0) api_failed();
            }
        }
        return list.release();
    }
    PyObject* list(const std::vector<uint32_t>& ids, bool untracked = false) {
        return list(ids.data(), ids.size(), untracked);
    }

private:
    // The table, made on first need. Pages the calloc leaves untouched cost
    // nothing: only the ids in use.
    PyObject** table() {
        if (!objs_ && size_) {
            objs_ = static_cast<PyObject**>(std::calloc(size_, sizeof(PyObject*)));
            if (!objs_) throw std::bad_alloc();
        }
        return objs_;
    }

    // get for an id whose object is not made yet (or beyond the table).
    PyObject* make(uint32_t id) {
        if (id >= size_) return to_int(id);
        PyObject*& o = table()[id];
        if (!o) o = to_int(id);
        return Py_NewRef(o);
    }

    size_t size_;
    PyObject** objs_ = nullptr;
};

}  // namespace vona::py

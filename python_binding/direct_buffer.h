// The exporter's own memory of a buffer, on interpreters whose limited API
// has the buffer functions (3.11 on). The wheel is built for 3.10's limited
// API, whose headers and stable ABI have neither Py_buffer nor
// PyObject_GetBuffer: the one file behind this header is compiled against
// 3.11's limited API for the declarations, and looks the two functions up
// in the running interpreter, on 3.11 and later only. Linking them would
// make the module fail to load on 3.10.
//
// No Python.h here: the callers are compiled against 3.10's limited API.
#pragma once

#include <cstddef>
#include <memory>

struct _object;

namespace vona::py::direct {

// A one-dimensional buffer as the exporter lays it out.
struct Items {
    const char* data = nullptr;  // item 0
    size_t size = 0;             // number of items
    std::ptrdiff_t stride = 0;   // bytes from one item to the next (negative for a reversed view)
    size_t itemsize = 0;
    const char* format = nullptr;  // struct-module notation, "B" when the exporter gives none
};

// The held buffer; released (with the interpreter lock held) when dropped.
struct Held;
struct Release {
    void operator()(Held* h) const;
};
using Handle = std::unique_ptr<Held, Release>;

enum class Outcome {
    Held,         // items describe o's buffer, kept until the handle goes
    Unavailable,  // this interpreter has no such functions (3.10)
    NoBuffer,     // o exports none (the TypeError is cleared)
    Refused,      // o exports one, but not as strides and a format allow (the BufferError is cleared)
    NotOneDim,    // a buffer of another number of dimensions (not held)
    Failed,       // another exception is set
};

Outcome acquire(_object* o, Items& items, Handle& handle);

}  // namespace vona::py::direct

// Compiled against 3.11's limited API for Py_buffer and the PyBUF_ flags
// (see direct_buffer.h); this file includes nothing else that sees Python.h.
#undef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <dlfcn.h>

#include "direct_buffer.h"

namespace vona::py::direct {

#ifdef PyBUF_RECORDS_RO  // headers of 3.11 or later

struct Held {
    Py_buffer view;
};

namespace {

// Only the types are taken from the declarations (decltype does not refer
// to the symbols): the addresses come from the running interpreter.
struct Functions {
    decltype(&PyObject_GetBuffer) get = nullptr;
    decltype(&PyBuffer_Release) release = nullptr;
};

// Looked up once, with the interpreter lock held. Before 3.11 the two
// functions are not part of the stable ABI, and are left alone.
const Functions& functions() {
    static const Functions f = [] {
        Functions out;
        PyObject* info = PySys_GetObject("version_info");  // borrowed
        if (!info) return out;
        PyObject* major = PySequence_GetItem(info, 0);
        PyObject* minor = major ? PySequence_GetItem(info, 1) : nullptr;
        const long a = major ? PyLong_AsLong(major) : -1, b = minor ? PyLong_AsLong(minor) : -1;
        Py_XDECREF(major);
        Py_XDECREF(minor);
        if (PyErr_Occurred()) PyErr_Clear();
        if (a < 3 || (a == 3 && b < 11)) return out;
        auto get = reinterpret_cast<decltype(&PyObject_GetBuffer)>(dlsym(RTLD_DEFAULT, "PyObject_GetBuffer"));
        auto release = reinterpret_cast<decltype(&PyBuffer_Release)>(dlsym(RTLD_DEFAULT, "PyBuffer_Release"));
        if (get && release) {
            out.get = get;
            out.release = release;
        }
        return out;
    }();
    return f;
}

}  // namespace

void Release::operator()(Held* h) const {
    functions().release(&h->view);
    delete h;
}

Outcome acquire(_object* o, Items& items, Handle& handle) {
    const Functions& f = functions();
    if (!f.get) return Outcome::Unavailable;
    auto held = std::make_unique<Held>();
    // Strides and a format; no suboffsets: an exporter that needs them
    // refuses, and is read through a memoryview instead.
    if (f.get(o, &held->view, PyBUF_RECORDS_RO) < 0) {
        if (PyErr_ExceptionMatches(PyExc_BufferError)) {
            PyErr_Clear();
            return Outcome::Refused;
        }
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            return Outcome::NoBuffer;
        }
        return Outcome::Failed;
    }
    Handle h(held.release());
    const Py_buffer& v = h->view;
    if (v.ndim != 1 || !v.shape || !v.strides) return Outcome::NotOneDim;  // released with h
    items.data = static_cast<const char*>(v.buf);
    items.size = static_cast<size_t>(v.shape[0]);
    items.stride = v.strides[0];
    items.itemsize = static_cast<size_t>(v.itemsize);
    items.format = v.format ? v.format : "B";
    handle = std::move(h);
    return Outcome::Held;
}

#else  // older headers: the memoryview route alone

struct Held {};
void Release::operator()(Held* h) const { delete h; }
Outcome acquire(_object*, Items&, Handle&) { return Outcome::Unavailable; }

#endif

}  // namespace vona::py::direct

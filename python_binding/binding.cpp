#include "binding.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

namespace vona::py {

size_t g_signal_budget = 0, g_signal_looks = 0;

void raise(PyObject* exc_type, const std::string& message) {
    PyErr_SetString(exc_type, message.c_str());
    throw PyErrorSet{};
}

PyObject* alloc_instance(PyTypeObject* type) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    if (!alloc) {
        PyErr_Clear();
        alloc = PyType_GenericAlloc;
    }
    PyObject* self = alloc(type, 0);
    if (!self) raise();
    return self;
}

void free_instance(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);  // instances of a heap type own a reference to it
}

void api_failed() {
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    // A failed allocation in CPython stays a MemoryError.
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) raise();
    PyErr_Print();
    throw InternalFailure("Python API call failed");
}

// ---- Module entry -----------------------------------------------------

void claim_interpreter(const char* module) {
    static std::atomic<int64_t> owner{-1};
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) raise();
    int64_t expected = -1;
    if (!owner.compare_exchange_strong(expected, id) && expected != id)
        raise(PyExc_ImportError, std::string(module) + " does not support sub-interpreters");
}

// ---- InternalError ----------------------------------------------------

static PyObject* internal_error_class() {
    // Created once per process; the lock serialises the first creation.
    static PyObject* cls = nullptr;
    if (!cls) {
        cls = PyErr_NewExceptionWithDoc(
            "_vona_native.InternalError",
            "Raised when native code of vona_tokenizer fails internally (a broken invariant).\n\n"
            "It derives from BaseException, not Exception, so that ordinary\n"
            "'except Exception' handlers do not swallow a bug in the native module.",
            PyExc_BaseException, nullptr);
    }
    return cls;
}

void set_internal_error(const std::string& message) {
    PyObject* cls = internal_error_class();
    if (!cls) return;  // creating the class failed; its exception is set
    const std::string& text = message.empty() ? std::string("internal failure in native code") : message;
    PyObject* arg = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (!arg) return;
    PyErr_SetObject(cls, arg);
    Py_DECREF(arg);
}

// ---- Argument binding -------------------------------------------------

static std::string quoted_name(const char* n) { return std::string("'") + n + "'"; }

// TypeError "{callable}{middle}'{key}'" with the key as it is (it may hold a
// NUL or a lone surrogate).
[[noreturn]] static void raise_about_key(const char* callable, const char* middle, PyObject* key) {
    Ref message(PyUnicode_FromFormat("%s%s'%U'", callable, middle, key));
    if (!message) raise();
    PyErr_SetObject(PyExc_TypeError, message.get());
    raise();
}

// Index of the parameter named key, or n.
static size_t parameter_of(PyObject* key, PyObject* const* keys, size_t n) {
    for (size_t j = 0; j < n; ++j)
        if (keys[j] == key) return j;
    for (size_t j = 0; j < n; ++j) {
        const int c = PyUnicode_Compare(key, keys[j]);
        if (c == 0) return j;
        if (c == -1 && PyErr_Occurred()) raise();
    }
    return n;
}

void bind_args(const char* callable, const char* const* names, PyObject* const* keys, size_t n,
               PyObject* const* args, size_t nargs, PyObject* kwnames, PyObject* kwargs, PyObject** out) {
    for (size_t i = 0; i < n; ++i) out[i] = nullptr;
    if (nargs > n) {
        std::string m = callable;
        m += " takes " + std::to_string(n) + " positional arguments but " + std::to_string(nargs) +
             (nargs == 1 ? " was" : " were") + " given";
        raise(PyExc_TypeError, m);
    }
    for (size_t i = 0; i < nargs; ++i) out[i] = args[i];
    auto keyword = [&](PyObject* key, PyObject* value) {
        if (!PyUnicode_Check(key)) raise(PyExc_TypeError, std::string(callable) + " keywords must be strings");
        const size_t j = parameter_of(key, keys, n);
        if (j == n) raise_about_key(callable, " got an unexpected keyword argument ", key);
        if (out[j]) raise_about_key(callable, " got multiple values for argument ", key);
        out[j] = value;
    };
    if (kwnames) {
        const Py_ssize_t nk = PyTuple_Size(kwnames);
        for (Py_ssize_t k = 0; k < nk; ++k) keyword(PyTuple_GetItem(kwnames, k), args[nargs + static_cast<size_t>(k)]);
    }
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) keyword(key, value);
    }
    std::vector<const char*> missing;
    for (size_t i = 0; i < n; ++i)
        if (!out[i]) missing.push_back(names[i]);
    if (missing.empty()) return;
    std::string m = callable;
    m += " missing " + std::to_string(missing.size()) + " required positional " +
         (missing.size() == 1 ? "argument" : "arguments") + ": ";
    if (missing.size() == 1) {
        m += quoted_name(missing[0]);
    } else if (missing.size() == 2) {
        m += quoted_name(missing[0]) + " and " + quoted_name(missing[1]);
    } else {
        for (size_t i = 0; i + 1 < missing.size(); ++i) m += quoted_name(missing[i]) + ", ";
        m += "and " + quoted_name(missing.back());
    }
    raise(PyExc_TypeError, m);
}

// ---- Argument kinds ---------------------------------------------------

std::string type_name(PyObject* o) {
    PyObject* q = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__qualname__");
    if (q) {
        Py_ssize_t len;
        const char* s = PyUnicode_Check(q) ? PyUnicode_AsUTF8AndSize(q, &len) : nullptr;
        if (s) {
            std::string r(s, static_cast<size_t>(len));
            Py_DECREF(q);
            return r;
        }
        Py_DECREF(q);
    }
    PyErr_Clear();
    return "<failed to extract type name>";
}

void raise_cannot_convert(const char* name, PyObject* o, const char* target) {
    std::string m;
    if (name) m = std::string("argument '") + name + "': ";
    m += "'" + type_name(o) + "' object cannot be converted to '" + target + "'";
    raise(PyExc_TypeError, m);
}

void raise_with_prefix(const char* name) {
    if (!PyErr_Occurred()) raise();
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise();
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (type != PyExc_TypeError) {  // a subclass keeps its own message
        PyErr_Restore(type, value, tb);
        raise();
    }
    PyErr_NormalizeException(&type, &value, &tb);
    Ref old_type(type), old_value(value), old_tb(tb);
    Ref text(PyObject_Str(value));
    const char* msg = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
    if (!msg) raise();
    std::string m = std::string("argument '") + name + "': " + msg;
    Ref replacement(PyObject_CallFunction(PyExc_TypeError, "s", m.c_str()));
    if (!replacement) raise();
    if (PyObject* cause = PyException_GetCause(value)) PyException_SetCause(replacement.get(), cause);
    PyErr_SetObject(PyExc_TypeError, replacement.get());
    raise();
}

std::string_view text_view(const char* name, PyObject* o) {
    if (!PyUnicode_Check(o)) raise_cannot_convert(name, o, "PyString");
    Py_ssize_t len;
    const char* s = PyUnicode_AsUTF8AndSize(o, &len);
    if (!s) raise();  // lone surrogate: UnicodeEncodeError passes unchanged
    return {s, static_cast<size_t>(len)};
}

TextViews text_views(const char* name, PyObject* o) {
    TextViews out;
    size_t hint = 0;
    bool reserved = false;
    for_each_item(name, o, hint, [&](PyObject* item) {
        if (!reserved) {
            out.views.reserve(hint);
            out.owners.reserve(hint);
            reserved = true;
        }
        std::string_view t = text_view(name, item);
        out.owners.emplace_back(Py_NewRef(item));
        out.views.push_back(t);
        out.bytes += t.size();
    });
    return out;
}

uint32_t token_id(const char* name, PyObject* item) {
    long v = PyLong_AsLong(item);
    if (v == -1 && PyErr_Occurred()) raise_with_prefix(name);
    if (v < 0 || static_cast<unsigned long>(v) > 0xFFFFFFFFul)
        raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    return static_cast<uint32_t>(v);
}

std::vector<uint32_t> token_ids(const char* name, PyObject* o) {
    std::vector<uint32_t> out;
    token_ids_into(name, o, out);
    return out;
}

void token_ids_into(const char* name, PyObject* o, std::vector<uint32_t>& out) {
    if (PyList_CheckExact(o)) {
        // Every element is written: a buffer of the same length from the
        // previous call is not cleared first (megabytes for long lists).
        out.resize(static_cast<size_t>(PyList_Size(o)));
        uint32_t* dst = out.data();
        if (for_each_list_id(name, o, [&](size_t i, uint32_t id) { dst[i] = id; })) return;
    }
    out.clear();
    append_token_ids(name, o, out);
}

void append_token_ids(const char* name, PyObject* o, std::vector<uint32_t>& out, SeenIds* seen) {
    const size_t before = out.size();
    if (PyList_CheckExact(o)) {
        // Appended one by one into room made first: no zero-filling.
        const size_t need = before + static_cast<size_t>(PyList_Size(o));
        if (out.capacity() < need) out.reserve(std::max(need, 2 * out.capacity()));
        auto each = [&](size_t, uint32_t id) { out.push_back(id); };
        if (seen ? for_each_list_id(name, o, *seen, each) : for_each_list_id(name, o, each)) return;
        out.resize(before);
    }
    // The general way may run Python code.
    if (seen) seen->clear();
    size_t hint = 0;
    bool reserved = false;
    for_each_item(name, o, hint, [&](PyObject* item) {
        if (!reserved) {
            out.reserve(before + hint);
            reserved = true;
        }
        out.push_back(token_id(name, item));
    });
}

IdLists id_lists(const char* name, PyObject* o, AppendIds other) {
    IdLists out;
    // One table for all the lists, their ids repeat from list to list; a
    // table that stays in the nearest cache holds the ones that repeat most.
    auto seen = std::make_unique<SeenIds>(SeenIds::CAPACITY / 4);
    const bool exact = PyList_CheckExact(o) || PyTuple_CheckExact(o);
    if (exact) {
        // Room for the ids of the lists that know their length, made once.
        size_t total = 0;
        for (Py_ssize_t i = 0, n = sequence_length(o); i < n; ++i) {
            const Py_ssize_t k = sequence_length(item_of(o, i));
            total += k > 0 ? static_cast<size_t>(k) : 0;
        }
        out.ids.reserve(total);
    }
    size_t looks = g_signal_looks;
    size_t hint = 0;
    bool reserved = false;
    for_each_item(name, o, hint, [&](PyObject* item) {
        if (!reserved) {
            out.ends.reserve(hint);
            reserved = true;
        }
        // Fetching the next item of anything but an exact list or tuple may
        // run Python code, and so may a look for signals, and other.
        const bool plain = PyList_CheckExact(item) || PyTuple_CheckExact(item);
        if (other && !plain) {
            const bool done = other(name, item, out.ids);
            seen->clear();
            looks = g_signal_looks;
            if (done) {
                out.ends.push_back(out.ids.size());
                return;
            }
        } else if (!exact || looks != g_signal_looks) {
            seen->clear();
            looks = g_signal_looks;
        }
        append_token_ids(name, item, out.ids, seen.get());
        out.ends.push_back(out.ids.size());
    });
    return out;
}

void dict_check(const char* name, PyObject* o) {
    if (!PyDict_Check(o)) raise_cannot_convert(name, o, "PyDict");
}

double real_number(const char* name, PyObject* o) {
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) raise_with_prefix(name);
    return v;
}

uint64_t count_limit(const char* name, PyObject* o) {
    Ref index;
    if (!PyLong_Check(o)) {
        index = Ref(PyNumber_Index(o));
        if (!index) raise_with_prefix(name);
        o = index.get();
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(o);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_with_prefix(name);
    return v;
}

std::vector<std::string> paths(const char* name, PyObject* o) {
    std::vector<std::string> out;
    size_t hint = 0;
    bool reserved = false;
    for_each_item(name, o, hint, [&](PyObject* item) {
        if (!reserved) {
            out.reserve(hint);
            reserved = true;
        }
        Ref path(PyOS_FSPath(item));
        if (!path) raise_with_prefix(name);
        if (!PyUnicode_Check(path.get())) raise_cannot_convert(name, path.get(), "PyString");
        Ref encoded(PyUnicode_EncodeFSDefault(path.get()));
        if (!encoded) raise();
        char* data;
        Py_ssize_t len;
        if (PyBytes_AsStringAndSize(encoded.get(), &data, &len) < 0) raise();
        out.emplace_back(data, static_cast<size_t>(len));
    });
    return out;
}

// ---- Results ----------------------------------------------------------

void dict_set(PyObject* d, std::string_view key, PyObject* value) {
    Ref v(value);
    Ref k(to_str(key));
    if (PyDict_SetItem(d, k.get(), v.get()) < 0) raise();
}

void check_receiver_slowly(PyObject* self, PyObject* cls, const char* class_name) {
    if (!self || !PyType_IsSubtype(Py_TYPE(self), reinterpret_cast<PyTypeObject*>(cls))) {
        std::string m = "'" + (self ? type_name(self) : std::string("NULL")) + "' object cannot be converted to '" +
                        class_name + "'";
        raise(PyExc_TypeError, m);
    }
}

}  // namespace vona::py

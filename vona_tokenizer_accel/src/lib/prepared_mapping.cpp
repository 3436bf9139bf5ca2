// PreparedMapping: converts the two dicts of a Python-side PUA assignment
// into native maps once, so that the many calls that use them do not.
#include "prepared_mapping.h"

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "entry_points.h"
#include "utf8.h"

namespace vona::py {
namespace {

// tp_alloc gives raw memory of sizeof this struct, as SPEC declares, with the PyObject header
// first; mapping is never a live C++ object until tp_new constructs it.
struct PreparedMappingObject {
    PyObject ob_base;
    core::PuaMapping mapping;  // constructed in place by tp_new, destroyed by tp_dealloc
};

// This is valid only for an object of this type or a subtype; prepared_arg and check_receiver test
// that before calling it.
PreparedMappingObject* as_prepared(PyObject* o) { return reinterpret_cast<PreparedMappingObject*>(o); }

// A str (or subclass) as UTF-8; anything else is refused without an argument
// prefix, since the offending object is an entry, not an argument.
std::string_view entry_text(PyObject* o) {
    if (!PyUnicode_Check(o)) raise_cannot_convert(nullptr, o, "PyString");
    Py_ssize_t len;
    // The view lives in the str's cached UTF-8 buffer, so it is valid only while the str lives;
    // callers copy it before moving to the next entry.
    const char* s = PyUnicode_AsUTF8AndSize(o, &len);
    if (!s) raise();  // lone surrogate: UnicodeEncodeError
    return {s, static_cast<size_t>(len)};
}

// True when the non-empty s is exactly one code point, which goes to cp.
bool single_char(std::string_view s, uint32_t& cp) {
    size_t len;
    // len receives the byte length of the first code point, so "é" (2 bytes, len 2) passes, while
    // "ab" (len 1 against size 2) fails.
    cp = utf8::decode(s, 0, len);
    return len == s.size();
}

PyObject* prepared_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Params params("PreparedMapping.__new__()", "word_to_pua", "pua_to_word");
        auto a = params.bind(args, kwargs);
        // Both type tests come before any entry is read.
        dict_check("word_to_pua", a[0]);
        dict_check("pua_to_word", a[1]);

        std::vector<std::pair<std::string, uint32_t>> word_to_char;
        // PyDict_Size returns -1 on error, so a negative result reserves nothing instead of being
        // cast to a huge size.
        Py_ssize_t n = PyDict_Size(a[0]);
        word_to_char.reserve(n > 0 ? static_cast<size_t>(n) : 0);
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        // PyDict_Next gives borrowed references; if entry_text raises partway through, unwinding
        // frees the vectors built so far.
        while (PyDict_Next(a[0], &pos, &key, &value)) {
            std::string_view word = entry_text(key);
            std::string_view ch = entry_text(value);
            // Emptiness is tested before single_char, which needs non-empty input.
            if (ch.empty()) raise(PyExc_ValueError, "word_to_pua value must be a non-empty string");
            uint32_t cp;
            if (!single_char(ch, cp)) raise(PyExc_ValueError, "word_to_pua value must be a single character");
            // The word is copied into a std::string, so later changes to the dicts or their strs
            // do not reach the mapping.
            word_to_char.emplace_back(std::string(word), cp);
        }

        std::vector<std::pair<uint32_t, std::string>> char_to_word;
        n = PyDict_Size(a[1]);
        char_to_word.reserve(n > 0 ? static_cast<size_t>(n) : 0);
        pos = 0;
        while (PyDict_Next(a[1], &pos, &key, &value)) {
            std::string_view ch = entry_text(key);
            if (ch.empty()) raise(PyExc_ValueError, "pua_to_word key must be a non-empty string");
            uint32_t cp;
            if (!single_char(ch, cp)) raise(PyExc_ValueError, "pua_to_word key must be a single character");
            std::string_view word = entry_text(value);
            char_to_word.emplace_back(cp, std::string(word));
        }

        // The mapping is fully built before the instance is allocated, so a failure in from_pairs
        // leaves no half-made object for dealloc.
        core::PuaMapping mapping = core::PuaMapping::from_pairs(std::move(word_to_char), std::move(char_to_word));
        PyObject* self = alloc_instance(type);
        // Placement new starts the mapping's lifetime in the memory that tp_alloc returned;
        // prepared_dealloc ends it.
        new (&as_prepared(self)->mapping) core::PuaMapping(std::move(mapping));
        return self;
    });
}

void prepared_dealloc(PyObject* self) {
    // The explicit destructor call pairs with the placement new in prepared_new; free_instance
    // then returns the raw memory.
    as_prepared(self)->mapping.~PuaMapping();
    free_instance(self);
}

Py_ssize_t prepared_length(PyObject* self) {
    return guarded_size([&]() -> Py_ssize_t {
        check_receiver(self, prepared_mapping_type(), "PreparedMapping");
        // len() reports the number of word_to_pua entries only; pua_to_word may hold a different
        // count, which the repr shows.
        return static_cast<Py_ssize_t>(as_prepared(self)->mapping.word_to_pua.size());
    });
}

PyObject* prepared_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        check_receiver(self, prepared_mapping_type(), "PreparedMapping");
        const core::PuaMapping& m = as_prepared(self)->mapping;
        std::string r = "<PreparedMapping size=" + std::to_string(m.word_to_pua.size()) +
                        " pua_chars=" + std::to_string(m.pua_to_word.size()) + ">";
        return to_str(r);
    });
}

const char DOC[] =
    "PreparedMapping(word_to_pua, pua_to_word)\n--\n\n"
    "The cached native form of a PUAMapping. Its two hash maps are built once from the\n"
    "dicts and reused by every call that takes it, so the cost of converting dicts into\n"
    "maps is spread over many encode and decode calls. Later changes to the dicts do not\n"
    "reach it; build a new one to take them up.";

PyType_Slot SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(&prepared_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&prepared_dealloc)},
    {Py_tp_doc, const_cast<char*>(DOC)},
    {Py_mp_length, reinterpret_cast<void*>(&prepared_length)},
    {Py_tp_repr, reinterpret_cast<void*>(&prepared_repr)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, the type cannot be subclassed from Python.
PyType_Spec SPEC = {
    "vona_tokenizer._accel.PreparedMapping",
    static_cast<int>(sizeof(PreparedMappingObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    SLOTS,
};

}  // namespace

PyObject* prepared_mapping_type() {
    // Created once per process; the interpreter lock serialises the first call.
    static PyObject* type = nullptr;
    // If creation fails, type stays null, so the next call tries again instead of keeping a
    // failure.
    if (!type) {
        type = PyType_FromSpec(&SPEC);
        if (!type) raise();
    }
    return type;
}

PreparedArg prepared_arg(const char* name, PyObject* o) {
    PyObject* type = prepared_mapping_type();
    // A subtype test, not an exact match, so any object laid out as PreparedMappingObject is
    // accepted.
    if (!PyType_IsSubtype(Py_TYPE(o), reinterpret_cast<PyTypeObject*>(type)))
        raise_cannot_convert(name, o, "PreparedMapping");
    // The new reference keeps o, and with it the mapping that the pointer reaches into, alive for
    // as long as the PreparedArg is held.
    return PreparedArg(Ref(Py_NewRef(o)), &as_prepared(o)->mapping);
}

}  // namespace vona::py

// Module entry of _accel: the single-interpreter guard, the module slot and the
// registration of the classes and functions.
#include "binding.h"
#include "entry_points.h"

namespace vona::py {
namespace {

// Each entry really has the fastcall-with-keywords signature; the METH_ flags tell Python how to
// call it. Casting through a plain function pointer type first is the usual way to store it as a
// PyCFunction without a cast-between-function-types warning.
#define VONA_FN(name) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&name))

// Each docstring starts with "name(args)\n--\n\n", the form from which Python takes a
// __text_signature__. The array has no null sentinel entry because module_body walks it by its
// length, and it is never handed to MODULE_DEF.
PyMethodDef FUNCTIONS[] = {
    {"iter_token_strings", VONA_FN(iter_token_strings), METH_FASTCALL | METH_KEYWORDS,
     "iter_token_strings(text)\n--\n\n"},
    {"is_identifier", VONA_FN(is_identifier), METH_FASTCALL | METH_KEYWORDS, "is_identifier(s)\n--\n\n"},
    {"split_identifier", VONA_FN(split_identifier), METH_FASTCALL | METH_KEYWORDS, "split_identifier(ident)\n--\n\n"},
    {"is_pua_char", VONA_FN(is_pua_char), METH_FASTCALL | METH_KEYWORDS, "is_pua_char(s)\n--\n\n"},
    {"vona_split_text", VONA_FN(vona_split_text), METH_FASTCALL | METH_KEYWORDS,
     "vona_split_text(text, prepared)\n--\n\n"},
    {"pretokenize_to_string", VONA_FN(pretokenize_to_string), METH_FASTCALL | METH_KEYWORDS,
     "pretokenize_to_string(text, prepared)\n--\n\n"},
    {"pretokenize_batch", VONA_FN(pretokenize_batch), METH_FASTCALL | METH_KEYWORDS,
     "pretokenize_batch(texts, prepared)\n--\n\n"
     "Pre-tokenize every text in parallel on the worker pool and return a list of str in the\n"
     "order of the input. It exists to remove the per-item Python call overhead of a\n"
     "Python-side batch loop."},
    {"reverse_pua_substitute", VONA_FN(reverse_pua_substitute), METH_FASTCALL | METH_KEYWORDS,
     "reverse_pua_substitute(text, prepared)\n--\n\n"},
    {"reverse_pua_batch", VONA_FN(reverse_pua_batch), METH_FASTCALL | METH_KEYWORDS,
     "reverse_pua_batch(texts, prepared)\n--\n\n"
     "Batch form of reverse_pua_substitute: every text in parallel on the worker pool, results\n"
     "in input order, for the same reason as pretokenize_batch."},
    {"count_in_text", VONA_FN(count_in_text), METH_FASTCALL | METH_KEYWORDS,
     "count_in_text(text, boost_weight, max_token_len)\n--\n\n"
     "Count the tokens of a single text and return (counter_delta, boost_delta) as dicts,\n"
     "which the Python-side wrapper merges into its Counter and defaultdict."},
    {"count_frequencies", VONA_FN(count_frequencies), METH_FASTCALL | METH_KEYWORDS,
     "count_frequencies(shard_paths, boost_weight, max_token_len)\n--\n\n"
     "Parallel shard frequency counter that replaces a Python process-pool path: reads\n"
     "gzipped JSON-lines shards natively and sums the counts on the work-stealing pool."},
    {"has_secret", VONA_FN(has_secret), METH_FASTCALL | METH_KEYWORDS, "has_secret(text)\n--\n\n"},
};

// The definition has no method table and no per-module state; the functions and types are added
// one by one in module_body, so each one is also listed in __all__.
PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT, "_accel", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The reference is stored so that a later init can return this same object.
PyObject* module_slot = nullptr;  // strong reference, kept for the process

// Appends name to __all__ (created on the first addition), then sets the attribute.
void add_name(PyObject* module, const char* name, PyObject* value) {
    // A null result means the lookup failed; the error it left set decides what happens next.
    Ref all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Only a missing __all__ starts a fresh list; any other lookup error propagates.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
        PyErr_Clear();
        all = Ref::check(PyList_New(0));
        // PyModule_AddObjectRef takes its own reference, so the module and all share the one list
        // that the name is appended to below.
        if (PyModule_AddObjectRef(module, "__all__", all.get()) < 0) raise();
    }
    Ref n = Ref::check(PyUnicode_FromString(name));
    if (PyList_Append(all.get(), n.get()) < 0) raise();
    if (PyModule_AddObjectRef(module, name, value) < 0) raise();
}

void module_body(PyObject* module) {
    // Registration order fixes the order of __all__: this tag, PreparedMapping, BPEEncoder, then
    // the functions in table order.
    Ref tag = Ref::check(PyUnicode_FromString("vona-core 1.0.0"));
    add_name(module, "__build_tag__", tag.get());
    add_name(module, "PreparedMapping", prepared_mapping_type());
    add_name(module, "BPEEncoder", bpe_encoder_type());
    Ref modname = Ref::check(PyModule_GetNameObject(module));
    for (PyMethodDef& def : FUNCTIONS) {
        // The module is bound as each function's self, and the module's name becomes its
        // __module__; nullptr means it belongs to no class.
        Ref fn = Ref::check(PyCMethod_New(&def, module, modname.get(), nullptr));
        Ref fname = Ref::check(PyObject_GetAttrString(fn.get(), "__name__"));
        const char* s = PyUnicode_AsUTF8AndSize(fname.get(), nullptr);
        if (!s) raise();
        add_name(module, s, fn.get());
    }
}

PyObject* init_module() {
    // The claim comes before the cache check, so every init passes through it, including one that
    // only returns the stored module.
    claim_interpreter("vona_tokenizer._accel");
    // A repeated init gets a new reference to the module built the first time instead of a second
    // module.
    if (module_slot) return Py_NewRef(module_slot);
    // 3 is the API version number the limited API uses.
    Ref module = Ref::check(PyModule_Create2(&MODULE_DEF, 3));
    module_body(module.get());
    // The slot is set only after the body succeeds, so if the body raises, the slot stays null and
    // a later import builds the module again.
    module_slot = Py_NewRef(module.get());
    return module.release();
}

}  // namespace
}  // namespace vona::py

extern "C" PyMODINIT_FUNC PyInit__accel(void) {
    return vona::py::guarded([] { return vona::py::init_module(); });
}

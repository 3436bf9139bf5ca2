/*
 * Defines the Python type BPEEncoder. Its constructor loads a BPE tokenizer from two JSON strings
 * and builds it, plus an int table sized to its vocabulary, inside the instance's own memory.
 * Dealloc tears both down before freeing. The type object is created on first use and cached, and
 * encoder_tokenizer checks the receiver against it before the method entry points listed in
 * METHODS reach the tokenizer.
 */
#include "bpe_encoder.h"

#include <new>
#include <utility>

#include "entry_points.h"

namespace vona::py {
namespace {

// Casting through void (*)() first lets entry points with fastcall or other signatures sit in a
// PyCFunction slot; the METH flags tell Python how to call each one.
#define VONA_METH(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fn))

PyObject* encoder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Params params("BPEEncoder.__new__()", "tokenizer_json", "vona_mapping_json");
        auto a = params.bind(args, kwargs);
        std::string tokenizer_json = text("tokenizer_json", a[0]);
        std::string vona_mapping_json = text("vona_mapping_json", a[1]);
        // The load keeps the interpreter lock: construction is rare, and no
        // half-built instance is ever visible.
        LoadSignals check;
        auto loaded = bpe::BpeTokenizer::load(tokenizer_json, vona_mapping_json, &check, &check);
        // A failed load raises OSError before any instance is allocated, so dealloc never meets
        // members that were not constructed.
        if (!loaded) raise(PyExc_OSError, loaded.error().message);

        PyObject* obj = alloc_instance(type);
        auto* self = reinterpret_cast<BpeEncoderObject*>(obj);
        // alloc_instance returns raw storage, so the members are built in place; ints comes second
        // because its size is read from the tokenizer just constructed.
        new (&self->tokenizer) bpe::BpeTokenizer(std::move(loaded.value()));
        new (&self->ints) IntTable(self->tokenizer.vocab_size);
        return obj;
    });
}

void encoder_dealloc(PyObject* self) {
    // Destroyed in the reverse of construction order, before the storage itself is released.
    reinterpret_cast<BpeEncoderObject*>(self)->ints.~IntTable();
    reinterpret_cast<BpeEncoderObject*>(self)->tokenizer.~BpeTokenizer();
    free_instance(self);
}

PyMethodDef METHODS[] = {
    {"encode", VONA_METH(bpe_encode), METH_FASTCALL | METH_KEYWORDS, "encode($self, text)\n--\n\n"},
    {"encode_batch", VONA_METH(bpe_encode_batch), METH_FASTCALL | METH_KEYWORDS, "encode_batch($self, texts)\n--\n\n"},
    {"decode", VONA_METH(bpe_decode), METH_FASTCALL | METH_KEYWORDS, "decode($self, ids)\n--\n\n"},
    {"decode_batch", VONA_METH(bpe_decode_batch), METH_FASTCALL | METH_KEYWORDS,
     "decode_batch($self, ids_list)\n--\n\n"},
    // Private: the module keeps its fixed set of names, and the public
    // function is vona_tokenizer.encode_batch_flat.
    {"_encode_batch_flat", VONA_METH(bpe_encode_batch_flat), METH_FASTCALL | METH_KEYWORDS,
     "_encode_batch_flat($self, texts)\n--\n\n"},
    {"_restart_places", VONA_METH(bpe_restart_places), METH_FASTCALL | METH_KEYWORDS,
     "_restart_places($self, text)\n--\n\n"},
    {"vocab_size", VONA_METH(bpe_vocab_size), METH_NOARGS, "vocab_size($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* bpe_encoder_type() {
    // Created once per process; the interpreter lock serialises the creation.
    static PyObject* type = nullptr;
    if (type) return type;
    
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(&encoder_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&encoder_dealloc)},
        {Py_tp_doc, const_cast<char*>("BPEEncoder(tokenizer_json, vona_mapping_json)\n--\n\n")},
        {Py_tp_methods, METHODS},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "vona_tokenizer._accel.BPEEncoder", static_cast<int>(sizeof(BpeEncoderObject)), 0, Py_TPFLAGS_DEFAULT, slots,
    };
    PyObject* created = PyType_FromSpec(&spec);
    // On failure type stays null, so a later call tries again.
    if (!created) raise();
    type = created;
    return type;
}

const bpe::BpeTokenizer& encoder_tokenizer(PyObject* self) {
    // check_receiver raises for anything not a BPEEncoder instance, so the cast below only ever
    // sees a real BpeEncoderObject.
    check_receiver(self, bpe_encoder_type(), "BPEEncoder");
    return reinterpret_cast<BpeEncoderObject*>(self)->tokenizer;
}

PyObject* bpe_vocab_size(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* { return to_int(encoder_tokenizer(self).vocab_size); });
}

}  // namespace vona::py

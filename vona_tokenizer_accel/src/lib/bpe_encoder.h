// The BPEEncoder class: one loaded BpeTokenizer per instance.
#pragma once

#include "binding.h"
#include "int_cache.h"
#include "vocab.h"

namespace vona::py {

// The instance layout: the object header, then the tokenizer by value. The
// tokenizer is placement-constructed by the constructor and never changed;
// ints holds the int objects of the ids its results have used so far.
struct BpeEncoderObject {
    PyObject_HEAD
    bpe::BpeTokenizer tokenizer;
    IntTable ints;
};

// The receiver test of every method: self's tokenizer, or TypeError
// "'{type}' object cannot be converted to 'BPEEncoder'".
const bpe::BpeTokenizer& encoder_tokenizer(PyObject* self);
// The int objects of an instance that passed that test.
inline IntTable& encoder_ints(PyObject* self) { return reinterpret_cast<BpeEncoderObject*>(self)->ints; }

// Methods (METH_FASTCALL | METH_KEYWORDS), defined in bpe_methods.cpp.
PyObject* bpe_encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* bpe_encode_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* bpe_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* bpe_decode_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// _encode_batch_flat, defined in bpe_flat.cpp: (ids, offsets) as two
// memoryviews, of format "I" and "q".
PyObject* bpe_encode_batch_flat(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// _restart_places, defined in bpe_methods.cpp: the byte offsets where a
// long text may be cut into parts (bpe::restart_places), for tests.
PyObject* bpe_restart_places(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// vocab_size (METH_NOARGS): the tokenizer's vocab_size as an int.
PyObject* bpe_vocab_size(PyObject* self, PyObject* unused);

}  // namespace vona::py

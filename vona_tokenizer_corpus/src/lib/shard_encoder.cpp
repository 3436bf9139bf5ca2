// ShardEncoder: a tokenizer loaded for encoding whole shards. Its own
// class (not _accel's BPEEncoder): each extension module has its own copy
// of the engine, and a cluster worker loads it once per process from paths.
#include <new>
#include <utility>

#include "corpus_binding.h"
#include "vocab.h"

namespace vona::py {
namespace {

struct ShardEncoderObject {
    PyObject_HEAD
    bpe::BpeTokenizer tokenizer;
};

PyObject* encoder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Params params("ShardEncoder.__new__()", "tokenizer_json", "vona_mapping_json");
        auto a = params.bind(args, kwargs);
        std::string tokenizer_json = text("tokenizer_json", a[0]);
        std::string vona_mapping_json = text("vona_mapping_json", a[1]);
        LoadSignals check;  // as BPEEncoder's load
        auto loaded = bpe::BpeTokenizer::load(tokenizer_json, vona_mapping_json, &check, &check);
        if (!loaded) raise(PyExc_OSError, loaded.error().message);
        PyObject* obj = alloc_instance(type);
        new (&reinterpret_cast<ShardEncoderObject*>(obj)->tokenizer) bpe::BpeTokenizer(std::move(loaded.value()));
        return obj;
    });
}

void encoder_dealloc(PyObject* self) {
    reinterpret_cast<ShardEncoderObject*>(self)->tokenizer.~BpeTokenizer();
    free_instance(self);
}

PyObject* vocab_size(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* { return to_int(shard_encoder_tokenizer(self, nullptr).vocab_size); });
}

PyMethodDef METHODS[] = {
    {"vocab_size", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&vocab_size)), METH_NOARGS,
     "vocab_size($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* shard_encoder_type() {
    static PyObject* type = nullptr;
    if (type) return type;
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(&encoder_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&encoder_dealloc)},
        {Py_tp_doc, const_cast<char*>("ShardEncoder(tokenizer_json, vona_mapping_json)\n--\n\n"
                                      "A tokenizer loaded for encode_shards.")},
        {Py_tp_methods, METHODS},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "vona_tokenizer._corpus.ShardEncoder", static_cast<int>(sizeof(ShardEncoderObject)), 0, Py_TPFLAGS_DEFAULT,
        slots,
    };
    type = checked(PyType_FromSpec(&spec));
    return type;
}

const bpe::BpeTokenizer& shard_encoder_tokenizer(PyObject* o, const char* name) {
    if (!o || !PyType_IsSubtype(Py_TYPE(o), reinterpret_cast<PyTypeObject*>(shard_encoder_type())))
        raise_cannot_convert(name, o, "ShardEncoder");
    return reinterpret_cast<ShardEncoderObject*>(o)->tokenizer;
}

}  // namespace vona::py

// The encoder of the shard jobs: an _accel.BPEEncoder. Both modules are one
// shared object, so its type (created once per process) and its loaded
// tokenizer serve the jobs as they are, with no load of their own.
#include "bpe_encoder.h"
#include "corpus_binding.h"
#include "entry_points.h"

namespace vona::py {

const bpe::BpeTokenizer& shard_encoder_tokenizer(PyObject* o, const char* name) {
    if (!o || !PyType_IsSubtype(Py_TYPE(o), reinterpret_cast<PyTypeObject*>(bpe_encoder_type())))
        raise_cannot_convert(name, o, "BPEEncoder");
    return reinterpret_cast<BpeEncoderObject*>(o)->tokenizer;
}

}  // namespace vona::py

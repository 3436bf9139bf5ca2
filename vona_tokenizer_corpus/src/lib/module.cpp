// vona_tokenizer._corpus: the native per-shard work of the corpus jobs. It
// lives in _accel's shared object (the package loads it from there), so
// its jobs run on _accel's pool and take _accel's BPEEncoder.
#include "corpus_binding.h"

namespace vona::py {
namespace {

#define VONA_FN(name) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&name))

PyMethodDef FUNCTIONS[] = {
    {"encode_shards", VONA_FN(encode_shards), METH_FASTCALL | METH_KEYWORDS,
     "encode_shards(encoder, shard_paths, token_paths, docs_paths, separator, skip_secrets, text_key, progress,\n"
     "              bos, record_paths)\n--\n\n"
     "Encode every document of each shard into its token file and document-boundary file, on the\n"
     "worker pool, bos before and separator after each document (None: no id); then, when\n"
     "record_paths is not None, write each shard's record; return (documents, tokens, skipped,\n"
     "missing) per shard."},
    {"count_shards", VONA_FN(count_shards), METH_FASTCALL | METH_KEYWORDS,
     "count_shards(shard_paths, boost_weight, max_token_len, skip_secrets, text_key, progress)\n--\n\n"
     "count_frequencies over shards of any format, with documents holding a credential optionally\n"
     "left out; return (counts, documents, skipped, missing). progress, unless None, is called now and\n"
     "then and at the end with (text_bytes, documents, shards_done): the document text and documents\n"
     "read, the shards finished."},
    {"count_shard_result", VONA_FN(count_shard_result), METH_FASTCALL | METH_KEYWORDS,
     "count_shard_result(shard_path, boost_weight, max_token_len, skip_secrets, text_key, progress)\n--\n\n"
     "One shard's counts with unrounded boosts, as bytes for CountMerge; progress as for count_shards."},
    {"scan_shards", VONA_FN(scan_shards), METH_FASTCALL | METH_KEYWORDS,
     "scan_shards(shard_paths, text_key, progress)\n--\n\n"
     "For each shard, (findings, documents, missing): the (line, kind) of every document that\n"
     "holds a credential, the documents scanned, the lines without a string text member."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT, "_corpus", "Native per-shard work of the corpus jobs.", 0, FUNCTIONS,
    nullptr, nullptr, nullptr, nullptr,
};

PyObject* module_slot = nullptr;

PyObject* init_module() {
    claim_interpreter("vona_tokenizer._corpus");
    if (module_slot) return Py_NewRef(module_slot);
    Ref module = Ref::check(PyModule_Create2(&MODULE_DEF, 3));
    if (PyModule_AddObjectRef(module.get(), "CountMerge", count_merge_type()) < 0) raise();
    if (PyModule_AddObjectRef(module.get(), "ShardReader", shard_reader_type()) < 0) raise();
    module_slot = Py_NewRef(module.get());
    return module.release();
}

}  // namespace
}  // namespace vona::py

extern "C" PyMODINIT_FUNC PyInit__corpus(void) {
    return vona::py::guarded([] { return vona::py::init_module(); });
}

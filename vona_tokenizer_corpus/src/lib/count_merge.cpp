// CountMerge: folds serialized shard counts, added in the order of the
// shard paths, into the table a local count gives.
#include <new>

#include "corpus_binding.h"
#include "count_results.h"

namespace vona::py {
namespace {

struct CountMergeObject {
    PyObject_HEAD
    corpus::CountMerge* merge;  // null once finished
    bool busy;                  // a call of this object is running without the lock
};

CountMergeObject& self_of(PyObject* self) {
    check_receiver(self, count_merge_type(), "CountMerge");
    auto& m = *reinterpret_cast<CountMergeObject*>(self);
    if (m.busy) raise(PyExc_RuntimeError, "CountMerge is in use by another thread");
    if (!m.merge) raise(PyExc_ValueError, "CountMerge is finished");
    return m;
}

PyObject* merge_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        if ((args && PyTuple_Size(args) > 0) || (kwargs && PyDict_Size(kwargs) > 0))
            raise(PyExc_TypeError, "CountMerge() takes no arguments");
        Ref obj(alloc_instance(type));  // zero-filled: no merge yet, not busy
        reinterpret_cast<CountMergeObject*>(obj.get())->merge = new corpus::CountMerge();
        return obj.release();
    });
}

void merge_dealloc(PyObject* self) {
    delete reinterpret_cast<CountMergeObject*>(self)->merge;
    free_instance(self);
}

// Marks the object busy while the lock is let go.
struct Busy {
    explicit Busy(CountMergeObject& m) : m(m) { m.busy = true; }
    ~Busy() { m.busy = false; }
    CountMergeObject& m;
};

PyObject* merge_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params params("CountMerge.add()", "result");
        auto a = params.bind(args, nargs, kwnames);
        CountMergeObject& m = self_of(self);
        if (!PyBytes_Check(a[0])) raise_cannot_convert("result", a[0], "bytes");
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(a[0], &data, &size) < 0) raise();
        Ref keep(Py_NewRef(a[0]));  // bytes never change; alive while the lock is let go
        std::optional<IoError> e;
        {
            Busy busy(m);
            e = without_lock([&] { return m.merge->add(std::string_view(data, static_cast<size_t>(size))); });
        }
        if (e) raise(PyExc_ValueError, e->message);
        return Py_NewRef(Py_None);
    });
}

PyObject* merge_finish(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        CountMergeObject& m = self_of(self);
        std::unique_ptr<corpus::CountMerge> merge(m.merge);
        m.merge = nullptr;
        shard::CorpusCounts counts = without_lock([&] { return merge->finish(); });
        merge.reset();
        return corpus_counts_result(std::move(counts));
    });
}

#define VONA_METH(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fn))

PyMethodDef METHODS[] = {
    {"add", VONA_METH(merge_add), METH_FASTCALL | METH_KEYWORDS,
     "add($self, result)\n--\n\n"
     "Fold in the next shard's result (bytes from count_shard_result), in the order of the shard paths."},
    {"finish", VONA_METH(merge_finish), METH_NOARGS,
     "finish($self)\n--\n\n"
     "Return (counts, documents, skipped, missing): the dict count_frequencies gives, and the tallies."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* count_merge_type() {
    static PyObject* type = nullptr;
    if (type) return type;
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(&merge_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&merge_dealloc)},
        {Py_tp_doc, const_cast<char*>("CountMerge()\n--\n\n"
                                      "Merges serialized shard counts exactly as a local count does.")},
        {Py_tp_methods, METHODS},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "vona_tokenizer._corpus.CountMerge", static_cast<int>(sizeof(CountMergeObject)), 0, Py_TPFLAGS_DEFAULT, slots,
    };
    type = checked(PyType_FromSpec(&spec));
    return type;
}

}  // namespace vona::py

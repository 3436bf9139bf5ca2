// Parquet shards for the jobs: the Python module vona_tokenizer._parquet
// reads a shard's text column with pyarrow, a batch at a time, and hands
// over each batch's Arrow buffers (validity, offsets, data); the documents
// are read from those buffers in place by ShardDocuments, with no Python
// object per document. Nothing here knows pyarrow: a batch is a tuple of
// integers and objects that export a buffer.
//
// The batches are pulled by the pool worker that reads the shard, which
// takes the interpreter lock for each pull (the job's caller waits without
// it). Nothing here raises: every failure becomes the shard's error.
#include <cerrno>
#include <memory>
#include <string>

#include "corpus_binding.h"
#include "direct_buffer.h"
#include "shard_documents.h"

namespace vona::py {
namespace {

// The interpreter lock, on any thread (a pool worker has no Python state
// of its own until it takes it).
class Gil {
public:
    Gil() : state_(PyGILState_Ensure()) {}
    ~Gil() { PyGILState_Release(state_); }
    Gil(const Gil&) = delete;
    Gil& operator=(const Gil&) = delete;

private:
    PyGILState_STATE state_;
};

// The exception set, as the shard's one-line error (cleared).
IoError python_failure() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref t(type), v(value), tb(traceback);
    if (t && PyErr_GivenExceptionMatches(t.get(), PyExc_MemoryError)) return IoError::os(ENOMEM);
    std::string text;
    if (v) {
        Ref s(PyObject_Str(v.get()));
        Py_ssize_t n = 0;
        const char* c = s ? PyUnicode_AsUTF8AndSize(s.get(), &n) : nullptr;
        if (c) text.assign(c, static_cast<size_t>(n));
        if (!c) PyErr_Clear();
    }
    text = text.substr(0, text.find('\n'));
    if (text.empty()) text = t ? type_name(v ? v.get() : t.get()) : "unknown error";
    return IoError::invalid_data(text);
}

// One buffer of a batch, held until the next batch: the exporter's memory
// itself where the interpreter can lend it (3.11 on), else a copy.
struct HeldBuffer {
    direct::Handle handle;
    Ref copy;
    const unsigned char* data = nullptr;
    size_t size = 0;

    // False with an exception set.
    bool take(PyObject* o) {
        if (o == Py_None) return true;
        direct::Items items;
        switch (direct::acquire(o, items, handle)) {
            case direct::Outcome::Held:
                if (items.stride != static_cast<std::ptrdiff_t>(items.itemsize)) break;  // not contiguous: copied
                data = reinterpret_cast<const unsigned char*>(items.data);
                size = items.size * items.itemsize;
                return true;
            case direct::Outcome::Failed:
                return false;
            case direct::Outcome::NoBuffer:
            case direct::Outcome::NotOneDim:
            case direct::Outcome::Unavailable:
            case direct::Outcome::Refused:
                break;
        }
        handle.reset();
        copy = Ref(PyBytes_FromObject(o));
        if (!copy) return false;
        char* p = nullptr;
        Py_ssize_t n = 0;
        if (PyBytes_AsStringAndSize(copy.get(), &p, &n) < 0) return false;
        data = reinterpret_cast<const unsigned char*>(p);
        size = static_cast<size_t>(n);
        return true;
    }
};

class PythonBatches final : public shard::StringBatches {
public:
    explicit PythonBatches(Ref iterator) : iterator_(std::move(iterator)) {}
    ~PythonBatches() override {
        Gil gil;
        drop();
        iterator_ = Ref();
    }

    Result<bool> next(shard::StringBatch& batch) override {
        Gil gil;
        drop();
        Ref item(PyIter_Next(iterator_.get()));
        if (!item) {
            if (PyErr_Occurred()) return python_failure();
            return false;
        }
        // (rows, offset, width, validity, offsets, data), as _parquet.py makes them.
        unsigned long long rows = 0, offset = 0;
        int width = 0;
        PyObject *validity = nullptr, *offsets = nullptr, *data = nullptr;
        if (!PyArg_ParseTuple(item.get(), "KKiOOO", &rows, &offset, &width, &validity, &offsets, &data))
            return python_failure();
        if (!buffers_[0].take(validity) || !buffers_[1].take(offsets) || !buffers_[2].take(data))
            return python_failure();
        batch.rows = rows;
        batch.offset = offset;
        batch.width = width == 4 || width == 8 ? static_cast<unsigned>(width) : (width == 0 ? 0u : 1u);
        batch.validity = buffers_[0].data;
        batch.validity_size = buffers_[0].size;
        batch.offsets = buffers_[1].data;
        batch.offsets_size = buffers_[1].size;
        batch.data = reinterpret_cast<const char*>(buffers_[2].data);
        batch.data_size = buffers_[2].size;
        item_ = std::move(item);
        return true;
    }

private:
    void drop() {
        for (auto& b : buffers_) b = HeldBuffer();
        item_ = Ref();
    }

    Ref iterator_;
    Ref item_;  // the batch, whose buffers are held
    HeldBuffer buffers_[3];
};

Result<std::unique_ptr<shard::StringBatches>> open_parquet(const std::string& path, const std::string& text_key) {
    Gil gil;
    // Looked up for every shard (the module is imported once): cheap next to
    // a shard, and the function can be replaced.
    Ref module(PyImport_ImportModule("vona_tokenizer._parquet"));
    Ref batches(module ? PyObject_GetAttrString(module.get(), "batches") : nullptr);
    if (!batches) return python_failure();
    Ref p(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    Ref k(p ? PyUnicode_FromStringAndSize(text_key.data(), static_cast<Py_ssize_t>(text_key.size())) : nullptr);
    if (!k) return python_failure();
    Ref result(PyObject_CallFunctionObjArgs(batches.get(), p.get(), k.get(), nullptr));
    Ref iterator(result ? PyObject_GetIter(result.get()) : nullptr);
    if (!iterator) return python_failure();
    return std::unique_ptr<shard::StringBatches>(new PythonBatches(std::move(iterator)));
}

// Parquet shards are read once this module is loaded.
[[maybe_unused]] const bool REGISTERED = (shard::set_parquet_opener(&open_parquet), true);

}  // namespace
}  // namespace vona::py

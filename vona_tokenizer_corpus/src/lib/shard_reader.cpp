// ShardReader: the documents of one shard handed to Python in batches, read
// by the same reader as the jobs (so every reader of shards sees the same
// documents and fails with the same messages).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corpus_binding.h"
#include "shard_documents.h"
#include "shard_jobs.h"

namespace vona::py {
namespace {

// Text gathered for one batch at most (a batch holds one document at least,
// however long it is).
constexpr size_t BATCH_BYTES = size_t{4} << 20;

struct ShardReaderObject {
    PyObject_HEAD
    std::string* path;                      // null once the shard is read or failed
    std::unique_ptr<shard::ShardDocuments>* docs;
    std::string* failure;                   // the error of a failed read, repeated by every later call
    shard::ReadOptions* options;            // the text key
    uint64_t missing;                       // lines without a string text member, read so far
    bool busy;                              // a call of this object is running without the lock
};

using Batch = std::vector<std::pair<uint64_t, std::string>>;

ShardReaderObject& self_of(PyObject* self) {
    check_receiver(self, shard_reader_type(), "ShardReader");
    auto& r = *reinterpret_cast<ShardReaderObject*>(self);
    if (r.busy) raise(PyExc_RuntimeError, "ShardReader is in use by another thread");
    return r;
}

PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Params params("ShardReader.__new__()", "shard_path", "text_key");
        auto a = params.bind(args, kwargs);
        Ref one(checked(PyTuple_Pack(1, a[0])));
        std::vector<std::string> path = paths("shard_path", one.get());
        shard::ReadOptions options;
        options.text_key = text("text_key", a[1]);
        Ref obj(alloc_instance(type));  // zero-filled
        auto& r = *reinterpret_cast<ShardReaderObject*>(obj.get());
        r.path = new std::string(std::move(path[0]));
        r.docs = new std::unique_ptr<shard::ShardDocuments>();
        r.failure = new std::string();
        r.options = new shard::ReadOptions(std::move(options));
        return obj.release();
    });
}

void reader_dealloc(PyObject* self) {
    auto& r = *reinterpret_cast<ShardReaderObject*>(self);
    delete r.path;
    delete r.docs;
    delete r.failure;
    delete r.options;
    free_instance(self);
}

struct Busy {
    explicit Busy(ShardReaderObject& r) : r(r) { r.busy = true; }
    ~Busy() { r.busy = false; }
    ShardReaderObject& r;
};

// The next documents, on a pool worker: there the reader's waits and long
// lines look for a stop, and the caller answers Ctrl-C while it waits.
Result<Batch> next_batch(ShardReaderObject& r, size_t max_documents) {
    if (!*r.docs) {
        auto opened = shard::ShardDocuments::open(*r.path, *r.options);
        if (!opened) return std::move(opened.error());
        *r.docs = std::move(opened.value());
    }
    shard::ShardDocuments& docs = **r.docs;
    Batch batch;
    size_t bytes = 0;
    std::string_view text;
    uint64_t line = 0;
    while (batch.size() < max_documents && bytes < BATCH_BYTES) {
        auto status = docs.next(text, line);
        r.missing = docs.missing();
        if (status == shard::ShardDocuments::Status::End) {
            r.docs->reset();
            delete r.path;
            r.path = nullptr;
            break;
        }
        if (status == shard::ShardDocuments::Status::Error) return std::move(docs.error());
        batch.emplace_back(line, std::string(text));
        bytes += text.size();
    }
    return batch;
}

PyObject* reader_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params params("ShardReader.read()", "max_documents");
        auto a = params.bind(args, nargs, kwnames);
        ShardReaderObject& r = self_of(self);
        uint64_t max_documents = count_limit("max_documents", a[0]);
        if (max_documents == 0) raise(PyExc_ValueError, "max_documents must be at least 1");
        if (!r.failure->empty()) raise(PyExc_OSError, *r.failure);
        if (!r.path) return checked(PyList_New(0));  // read to the end
        std::optional<Result<std::vector<Batch>, shard::ShardError>> got;
        {
            Busy busy(r);
            // Any way out but a batch (an error, Ctrl-C, no memory) leaves the
            // reader somewhere inside the shard: it is not read on from there.
            struct Spoil {
                ShardReaderObject& r;
                bool done = false;
                ~Spoil() {
                    if (done) return;
                    if (r.failure->empty()) *r.failure = "the reading of this shard was stopped";
                    r.docs->reset();
                }
            } spoil{r};
            shard::JobProgress state;
            got.emplace(run_job(Py_None, state, [&] {
                return corpus::run_shards<Batch>(1, nullptr, [&](size_t) {
                    return next_batch(r, static_cast<size_t>(std::min<uint64_t>(max_documents, SIZE_MAX)));
                });
            }));
            if (!*got) *r.failure = got->error().error.message;
            spoil.done = true;
        }
        if (!*got) raise(PyExc_OSError, *r.failure);
        return to_list(got->value()[0], [](const std::pair<uint64_t, std::string>& d) {
            Ref line(to_int(d.first)), text(to_str(d.second));
            return checked(PyTuple_Pack(2, line.get(), text.get()));
        });
    });
}

PyObject* reader_missing(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* { return to_int(self_of(self).missing); });
}

#define VONA_METH(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fn))

PyMethodDef METHODS[] = {
    {"missing", VONA_METH(reader_missing), METH_NOARGS,
     "missing($self)\n--\n\n"
     "Lines read so far that hold no string member of the text key."},
    {"read", VONA_METH(reader_read), METH_FASTCALL | METH_KEYWORDS,
     "read($self, max_documents)\n--\n\n"
     "The next documents as (line, text) pairs, at most max_documents of them (fewer when they\n"
     "are long); an empty list at the end of the shard. A fault of the shard raises OSError\n"
     "with the reader's message, at this call and every later one."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* shard_reader_type() {
    static PyObject* type = nullptr;
    if (type) return type;
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(&reader_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&reader_dealloc)},
        {Py_tp_doc, const_cast<char*>("ShardReader(shard_path, text_key)\n--\n\n"
                                      "The documents of one shard, read in batches by the jobs' reader.")},
        {Py_tp_methods, METHODS},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "vona_tokenizer._corpus.ShardReader", static_cast<int>(sizeof(ShardReaderObject)), 0, Py_TPFLAGS_DEFAULT,
        slots,
    };
    type = checked(PyType_FromSpec(&spec));
    return type;
}

}  // namespace vona::py

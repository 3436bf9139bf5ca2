// The per-shard job functions: many shards on the pool, or one shard's
// count as bytes for a merge elsewhere.
#include <cerrno>
#include <string>
#include <vector>

#include "corpus_binding.h"
#include "count_results.h"
#include "secrets.h"
#include "shard_jobs.h"

namespace vona::py {

// OSError, or MemoryError when the shard's work ran out of memory; either
// way with the index of the shard, for a message that names it.
void raise_shard_error(const shard::ShardError& e) {
    bool memory = e.error.kind == IoError::Kind::Os && e.error.os_errno == ENOMEM;
    PyObject* type = memory ? PyExc_MemoryError : PyExc_OSError;
    Ref message(to_str(e.error.message));
    Ref exc(PyObject_CallFunctionObjArgs(type, message.get(), nullptr));
    if (!exc) raise();
    Ref index(to_int(e.shard));
    if (PyObject_SetAttrString(exc.get(), "shard_index", index.get()) < 0) raise();
    PyErr_SetObject(type, exc.get());
    raise();
}

PyObject* progress_callback(const char* name, PyObject* o) {
    if (o != Py_None && !PyCallable_Check(o)) raise_cannot_convert(name, o, "callable or None");
    return o;
}

bool flag(const char* name, PyObject* o) {
    if (!PyBool_Check(o)) raise_cannot_convert(name, o, "bool");
    return o == Py_True;
}

PyObject* corpus_counts_result(shard::CorpusCounts&& counts) {
    Ref dict(checked(PyDict_New()));
    counts.counts.for_each([&](std::string_view token, uint64_t n) { dict_set(dict.get(), token, to_int(n)); });
    counts.counts = {};
    Ref documents(to_int(counts.tally.documents)), skipped(to_int(counts.tally.skipped)),
        missing(to_int(counts.tally.missing));
    return checked(PyTuple_Pack(4, dict.get(), documents.get(), skipped.get(), missing.get()));
}

PyObject* encode_shards(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params params("encode_shards()", "encoder", "shard_paths", "token_paths", "docs_paths",
                                   "separator", "skip_secrets", "text_key", "progress", "bos",
                                   "record_paths");
        auto a = params.bind(args, nargs, kwnames);
        corpus::EncodeJob job;
        job.tokenizer = &shard_encoder_tokenizer(a[0], "encoder");
        std::vector<std::string> shards = paths("shard_paths", a[1]);
        std::vector<std::string> tokens = paths("token_paths", a[2]);
        std::vector<std::string> docs = paths("docs_paths", a[3]);
        auto vocab_id = [&](const char* name, PyObject* o) -> std::optional<uint32_t> {
            if (o == Py_None) return std::nullopt;
            uint64_t id = count_limit(name, o);
            if (id >= job.tokenizer->vocab_size)
                raise(PyExc_ValueError, std::string(name) + " " + std::to_string(id) +
                                            " is not an id of the vocabulary (size " +
                                            std::to_string(job.tokenizer->vocab_size) + ")");
            return static_cast<uint32_t>(id);
        };
        job.separator = vocab_id("separator", a[4]);
        job.bos = vocab_id("bos", a[8]);
        // None: no records; else one path a shard ("" for none).
        std::vector<std::string> records =
            a[9] == Py_None ? std::vector<std::string>(shards.size()) : paths("record_paths", a[9]);
        job.skip_secrets = flag("skip_secrets", a[5]);
        job.read.text_key = text("text_key", a[6]);
        PyObject* progress = progress_callback("progress", a[7]);
        if (tokens.size() != shards.size() || docs.size() != shards.size() || records.size() != shards.size())
            raise(PyExc_ValueError, "shard_paths, token_paths, docs_paths and record_paths differ in length");
        // Keeps the tokenizer alive while the lock is released.
        Ref keep(Py_NewRef(a[0]));
        shard::JobProgress state;
        auto r = run_job(progress, state, [&] {
            return corpus::run_shards<corpus::EncodeStats>(shards.size(), &state, [&](size_t j) {
                return corpus::encode_shard({shards[j], tokens[j], docs[j], records[j]}, job, &state.read);
            });
        });
        if (!r) raise_shard_error(r.error());
        return to_list(r.value(), [](const corpus::EncodeStats& s) {
            Ref d(to_int(s.documents)), t(to_int(s.tokens)), k(to_int(s.skipped)), m(to_int(s.missing));
            return checked(PyTuple_Pack(4, d.get(), t.get(), k.get(), m.get()));
        });
    });
}

namespace {

shard::CountJob count_job(PyObject* const* a) {
    shard::CountJob job;
    job.boost_weight = real_number("boost_weight", a[0]);
    job.max_token_len = count_limit("max_token_len", a[1]);
    job.skip_secrets = flag("skip_secrets", a[2]);
    job.read.text_key = text("text_key", a[3]);
    return job;
}

}  // namespace

PyObject* count_shards(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params params("count_shards()", "shard_paths", "boost_weight", "max_token_len", "skip_secrets",
                                   "text_key", "progress");
        auto a = params.bind(args, nargs, kwnames);
        std::vector<std::string> shards = paths("shard_paths", a[0]);
        shard::CountJob job = count_job(&a.v[1]);
        PyObject* progress = progress_callback("progress", a[5]);
        shard::JobProgress state;
        auto r = run_job(progress, state, [&] { return shard::count_corpus(shards, job, &state); });
        if (!r) raise_shard_error(r.error());
        return corpus_counts_result(std::move(r.value()));
    });
}

PyObject* count_shard_result(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params params("count_shard_result()", "shard_path", "boost_weight", "max_token_len",
                                   "skip_secrets", "text_key", "progress");
        auto a = params.bind(args, nargs, kwnames);
        Ref one(checked(PyTuple_Pack(1, a[0])));
        std::vector<std::string> shard_path = paths("shard_path", one.get());
        shard::CountJob job = count_job(&a.v[1]);
        PyObject* progress = progress_callback("progress", a[5]);
        shard::JobProgress state;
        auto r = run_job(progress, state, [&] {
            return corpus::run_shards<std::string>(1, &state, [&](size_t) {
                return corpus::count_shard_bytes(shard_path[0], job, &state.read);
            });
        });
        if (!r) raise_shard_error(r.error());
        const std::string& bytes = r.value()[0];
        return checked(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    });
}

PyObject* scan_shards(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params params("scan_shards()", "shard_paths", "text_key", "progress");
        auto a = params.bind(args, nargs, kwnames);
        std::vector<std::string> shards = paths("shard_paths", a[0]);
        shard::ReadOptions read;
        read.text_key = text("text_key", a[1]);
        PyObject* progress = progress_callback("progress", a[2]);
        shard::JobProgress state;
        auto r = run_job(progress, state, [&] {
            return corpus::run_shards<corpus::ScanResult>(shards.size(), &state, [&](size_t j) {
                return corpus::scan_shard(shards[j], read, &state.read);
            });
        });
        if (!r) raise_shard_error(r.error());
        return to_list(r.value(), [](const corpus::ScanResult& result) {
            Ref found(to_list(result.found, [](const corpus::Finding& f) {
                Ref line(to_int(f.line)), kind(to_str(core::SECRET_PATTERN_NAMES[static_cast<size_t>(f.kind)]));
                return checked(PyTuple_Pack(2, line.get(), kind.get()));
            }));
            Ref documents(to_int(result.documents)), missing(to_int(result.missing));
            return checked(PyTuple_Pack(3, found.get(), documents.get(), missing.get()));
        });
    });
}

}  // namespace vona::py

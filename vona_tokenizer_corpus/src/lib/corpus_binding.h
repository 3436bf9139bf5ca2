// The corpus jobs' native entry points: the shard encoder and count-merge
// classes, and the per-shard job functions. The jobs themselves (folders,
// names, progress bars, clusters) are the Python package's; this is only
// the per-shard work, and the pool that runs many shards at once.
#pragma once

#include "binding.h"
#include "shard_counter.h"
#include "vocab.h"

namespace vona::py {

// Types, created once per process.
PyObject* count_merge_type();
PyObject* shard_reader_type();

// The loaded tokenizer of an _accel.BPEEncoder (TypeError for anything else).
const bpe::BpeTokenizer& shard_encoder_tokenizer(PyObject* o, const char* name);

// Raises OSError(message) for a failed shard, with the shard's index in
// the list as its attribute shard_index.
[[noreturn]] void raise_shard_error(const shard::ShardError& e);

// Calls progress(text_bytes, documents, shards_done) unless progress is
// None, when the job has moved since the last call; false when the call
// raised.
class ProgressReport {
public:
    ProgressReport(PyObject* progress, const shard::JobProgress& state) : progress_(progress), state_(state) {}
    bool operator()() {
        if (progress_ == Py_None) return true;
        uint64_t bytes = state_.read.text_bytes.load(std::memory_order_relaxed);
        uint64_t documents = state_.read.documents.load(std::memory_order_relaxed);
        size_t shards = state_.shards_done.load(std::memory_order_relaxed);
        if (bytes == bytes_ && documents == documents_ && shards == shards_) return true;
        bytes_ = bytes;
        documents_ = documents;
        shards_ = shards;
        Ref r(PyObject_CallFunction(progress_, "KKK", static_cast<unsigned long long>(bytes),
                                    static_cast<unsigned long long>(documents), static_cast<unsigned long long>(shards)));
        return static_cast<bool>(r);
    }

private:
    PyObject* progress_;
    const shard::JobProgress& state_;
    uint64_t bytes_ = 0, documents_ = 0;
    size_t shards_ = 0;
};

// Runs f (work on the pool) without the interpreter lock. About every
// 50 ms the waiting caller takes the lock to look for signals and to
// report progress (ProgressReport), and once more when f is done, so that
// the last report gives the job's whole text; a handler or a progress
// call that raises stops the job with its exception.
template <class F>
auto run_job(PyObject* progress, shard::JobProgress& state, F&& f) {
    struct Check final : InterruptCheck {
        Check(Unlocked& u, ProgressReport& r) : unlocked(u), report(r) {}
        bool stop_now() override {
            return unlocked.with_lock([&] { return PyErr_CheckSignals() != 0 || !report(); });
        }
        Unlocked& unlocked;
        ProgressReport& report;
    };
    ProgressReport report(progress, state);
    auto result = [&] {
        Unlocked unlocked;
        Check check(unlocked, report);
        InterruptScope scope(check);
        return f();
    }();
    if (!report()) raise();
    return result;
}

// None or a callable, else TypeError naming the argument.
PyObject* progress_callback(const char* name, PyObject* o);
bool flag(const char* name, PyObject* o);

// Entry points (METH_FASTCALL | METH_KEYWORDS).
PyObject* encode_shards(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* count_shards(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* count_shard_result(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* scan_shards(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The final table and tallies as (dict, documents, skipped).
PyObject* corpus_counts_result(shard::CorpusCounts&& counts);

}  // namespace vona::py

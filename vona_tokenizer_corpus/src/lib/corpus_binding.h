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

// Runs f (work on the pool) without the interpreter lock. About every
// 50 ms the waiting caller takes the lock to look for signals and, when the
// job has moved, to call progress(bytes_read, shards_done) unless progress
// is None; a handler or a progress call that raises stops the job with its
// exception.
template <class F>
auto run_job(PyObject* progress, shard::JobProgress& state, F&& f) {
    struct Check final : InterruptCheck {
        Check(Unlocked& u, PyObject* p, shard::JobProgress& s) : unlocked(u), progress(p), state(s) {}
        bool stop_now() override {
            return unlocked.with_lock([&] {
                if (PyErr_CheckSignals() != 0) return true;
                if (progress == Py_None) return false;
                uint64_t bytes = state.bytes_read.load(std::memory_order_relaxed);
                size_t shards = state.shards_done.load(std::memory_order_relaxed);
                if (bytes == last_bytes && shards == last_shards) return false;
                last_bytes = bytes;
                last_shards = shards;
                Ref r(PyObject_CallFunction(progress, "KK", static_cast<unsigned long long>(bytes),
                                            static_cast<unsigned long long>(shards)));
                return !r;
            });
        }
        Unlocked& unlocked;
        PyObject* progress;
        shard::JobProgress& state;
        uint64_t last_bytes = 0;
        size_t last_shards = 0;
    };
    Unlocked unlocked;
    Check check(unlocked, progress, state);
    InterruptScope scope(check);
    return f();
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

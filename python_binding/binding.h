// The Python side of every entry point: argument binding, argument kinds,
// result conversion, the call wrapper and the interpreter-lock guard.
//
// This is the only code (with the rest of this folder) that sees Python.h.
// Every function body runs inside guarded(): it throws PyErrorSet when a
// Python exception is pending, vona::InternalFailure for a broken invariant,
// std::bad_alloc when memory runs out; guarded() turns each into the
// right Python exception and a NULL return.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <functional>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "file_io.h"
#include "worker_pool.h"

namespace vona::py {

// A Python exception is set; unwind to the call wrapper.
struct PyErrorSet {};

[[noreturn]] inline void raise() { throw PyErrorSet{}; }
[[noreturn]] void raise(PyObject* exc_type, const std::string& message);

// An owned (strong) reference.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* p) : p_(p) {}  // steals p
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

    // Steals p; a NULL p means the call failed with a Python exception set.
    static Ref check(PyObject* p) {
        if (!p) raise();
        return Ref(p);
    }

private:
    PyObject* p_ = nullptr;
};

// ---- The call wrapper -------------------------------------------------

void set_internal_error(const std::string& message);

// Runs body and maps every failure to a Python exception and the value
// failed (NULL for functions, -1 for slots that return a size).
template <class R, class F>
R guarded_or(R failed, F&& body) noexcept {
    try {
        return body();
    } catch (const PyErrorSet&) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    } catch (const Interrupted&) {
        // The signal handler's exception (KeyboardInterrupt for Ctrl-C) is set.
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const InternalFailure& f) {
        set_internal_error(f.message());
    } catch (const TextFailure& f) {
        PyErr_SetString(PyExc_ValueError, f.message().c_str());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        set_internal_error("native code failed with an unexpected exception");
    }
    return failed;
}

// Runs body (returning PyObject* new reference, or NULL with an exception
// set) and maps every failure to a Python exception.
template <class F>
PyObject* guarded(F&& body) noexcept {
    return guarded_or<PyObject*>(nullptr, std::forward<F>(body));
}

// The same for slots that return a size (-1 on failure).
template <class F>
Py_ssize_t guarded_size(F&& body) noexcept {
    return guarded_or<Py_ssize_t>(-1, std::forward<F>(body));
}

// Instances of the module's heap types: a new zero-filled one from the
// type's allocator (raises on failure), and the release of one whose fields
// are destroyed, with the reference to its type that every instance holds.
PyObject* alloc_instance(PyTypeObject* type);
void free_instance(PyObject* self);

// ---- Module entry -----------------------------------------------------

// Both modules of the shared object keep their objects (types, cached
// strings, the pool) for the process, so they serve one interpreter: the
// first that imports either. Raises ImportError naming module in any other.
void claim_interpreter(const char* module);

// ---- The interpreter lock ---------------------------------------------

// Releases the interpreter lock for its lifetime. Nothing in its scope may
// touch a Python object. The lock is taken back also when the scope is left
// by an exception, before the call wrapper turns it into a Python exception.
class Unlocked {
public:
    Unlocked() : state_(PyEval_SaveThread()) {}
    ~Unlocked() { PyEval_RestoreThread(state_); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

    // Runs f with the lock held for just that long.
    template <class F>
    auto with_lock(F&& f) {
        struct Release {
            Unlocked& u;
            ~Release() { u.state_ = PyEval_SaveThread(); }
        };
        PyEval_RestoreThread(state_);
        Release release{*this};
        return f();
    }

    // Holds the lock just long enough to run pending signal handlers; true
    // when one raised (its exception stays set for the return to Python).
    bool signal_raised() {
        return with_lock([] { return PyErr_CheckSignals() != 0; });
    }

private:
    PyThreadState* state_;
};

// Runs f without the interpreter lock and returns its result.
template <class F>
auto without_lock(F&& f) {
    Unlocked unlocked;
    return f();
}

// Like without_lock, for work that runs on the worker pool: while the
// caller waits it looks for signals about every 50 ms, so Ctrl-C stops a
// long batch with KeyboardInterrupt (no partial result) instead of being
// noticed only when the batch is over.
template <class F>
auto without_lock_interruptible(F&& f) {
    struct SignalCheck final : InterruptCheck {
        explicit SignalCheck(Unlocked& u) : unlocked(u) {}
        bool stop_now() override { return unlocked.signal_raised(); }
        Unlocked& unlocked;
    };
    Unlocked unlocked;
    SignalCheck check(unlocked);
    InterruptScope scope(check);
    return f();
}

// What a loader of files from strangers asks while it runs with the lock
// held: it runs the signal handlers now and then (and whenever a signal
// cuts a wait short), and one that raises, as Ctrl-C does, ends the load
// with its exception. Only a wait for a stream's data lets the lock go: a
// FIFO may wait for a writer forever, or for a thread of this very
// process, which needs the lock to write.
struct LoadSignals final : InterruptCheck, WaitHooks {
    bool stop_now() override { return PyErr_CheckSignals() != 0; }
    void before_wait() override { saved = PyEval_SaveThread(); }
    void after_wait() override { PyEval_RestoreThread(saved); }
    PyThreadState* saved = nullptr;
};

// ---- Argument binding -------------------------------------------------

// Binds positional and keyword arguments to the named parameters, all
// required. callable is the name used in messages ("f()" or "Class.m()");
// keys are the parameter names as interned str objects. Keyword arguments
// come either as the names of a vector call (kwnames, with their values
// after the positional ones in args) or as a dict (kwargs).
void bind_args(const char* callable, const char* const* names, PyObject* const* keys, size_t n,
               PyObject* const* args, size_t nargs, PyObject* kwnames, PyObject* kwargs, PyObject** out);

template <size_t N>
struct Bound {
    PyObject* v[N];
    PyObject* operator[](size_t i) const { return v[i]; }
};

// The parameters of one callable. Keyword names are matched against the
// parameter names as whole str objects: a name that merely starts with a
// parameter's name (one holding a NUL, say) does not bind to it.
template <size_t N>
class Params {
public:
    template <class... Names>
    constexpr Params(const char* callable, Names... names) : callable_(callable), names_{names...} {}

    // Functions and methods (METH_FASTCALL | METH_KEYWORDS).
    Bound<N> bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
        Bound<N> b;
        if (!kwnames && nargs == static_cast<Py_ssize_t>(N)) {  // all positional, the common call
            for (size_t i = 0; i < N; ++i) b.v[i] = args[i];
            return b;
        }
        bind_args(callable_, names_, keys(), N, args, static_cast<size_t>(nargs), kwnames, nullptr, b.v);
        return b;
    }

    // Constructors (a tuple and a dict, or NULL).
    Bound<N> bind(PyObject* args, PyObject* kwargs) const {
        Bound<N> b;
        Py_ssize_t k = args ? PyTuple_Size(args) : 0;
        if (k < 0) raise();
        PyObject* positional[N + 1];
        const size_t take = static_cast<size_t>(k) < N + 1 ? static_cast<size_t>(k) : N + 1;
        for (size_t i = 0; i < take; ++i) positional[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
        bind_args(callable_, names_, keys(), N, positional, static_cast<size_t>(k), nullptr, kwargs, b.v);
        return b;
    }

private:
    // Interned on first use (with the interpreter lock) and kept for the
    // process: keyword names written in calls are interned too, so most
    // compare by address.
    PyObject* const* keys() const {
        if (!keys_[N - 1]) {
            for (size_t i = 0; i < N; ++i)
                if (!keys_[i]) {
                    keys_[i] = PyUnicode_InternFromString(names_[i]);
                    if (!keys_[i]) raise();
                }
        }
        return keys_;
    }

    const char* callable_;
    const char* names_[N];
    mutable PyObject* keys_[N] = {};
};

template <class... Names>
Params(const char*, Names...) -> Params<sizeof...(Names)>;

// ---- Argument kinds ---------------------------------------------------
// Each takes the parameter's name (for messages) and the bound object and
// either returns the native value or raises the kind's refusal.

// __qualname__ of o's type, or "<failed to extract type name>".
std::string type_name(PyObject* o);

// TypeError "'{type}' object cannot be converted to '{target}'" (with the
// "argument '{name}': " prefix when name is not null).
[[noreturn]] void raise_cannot_convert(const char* name, PyObject* o, const char* target);

// The prefix rule: a pending exception of exactly TypeError becomes
// TypeError("argument '{name}': {message}") with the same cause.
[[noreturn]] void raise_with_prefix(const char* name);

// text: a str or subclass. The view borrows the string's UTF-8 buffer and is
// valid only while the lock is held and the object alive.
std::string_view text_view(const char* name, PyObject* o);
inline std::string text(const char* name, PyObject* o) { return std::string(text_view(name, o)); }

// The container part of the list kinds: a sequence that is not a str. Calls
// item(PyObject* borrowed_item) for each element in iteration order.
// size_hint receives PySequence_Size (or 0 when that fails), bounded unless o
// is an exact list or tuple: only a hint for sizing a buffer.
template <class F>
void for_each_item(const char* name, PyObject* o, size_t& size_hint, F&& item);

// text, not copied: a view of the str's UTF-8 buffer and a reference that
// keeps the str (and so the buffer, which a str never changes) alive, also
// while the lock is released.
struct BorrowedText {
    std::string_view view;
    Ref owner;
};
inline BorrowedText borrowed_text(const char* name, PyObject* o) {
    std::string_view v = text_view(name, o);
    return {v, Ref(Py_NewRef(o))};
}
// list of texts, not copied: views of each str's UTF-8 buffer, which stay
// valid (also without the lock) while the owner references live.
struct TextViews {
    std::vector<std::string_view> views;
    std::vector<Ref> owners;
    size_t bytes = 0;  // total size of the views
};
TextViews text_views(const char* name, PyObject* o);
inline size_t text_size(std::string_view t) { return t.size(); }
// One token id: an int in [0, 2^32) (OverflowError beyond).
uint32_t token_id(const char* name, PyObject* item);
// The common case of the id lists below, an exact list of exact ints, walked
// without a reference per element: each(i, id) for every element in order,
// then true. False (each may have been called for a prefix) when o is not
// such a list or a signal handler changed it: the caller then starts over
// with the general walk, which converts in the same order and so reports
// the same first failure.
template <class Each>
bool for_each_list_id(const char* name, PyObject* o, Each&& each);
class SeenIds;
// list of token ids
std::vector<uint32_t> token_ids(const char* name, PyObject* o);
// The same into out (its contents replaced, its capacity reused).
void token_ids_into(const char* name, PyObject* o, std::vector<uint32_t>& out);
// The same appended to out; seen (when given) is shared with earlier calls.
void append_token_ids(const char* name, PyObject* o, std::vector<uint32_t>& out, SeenIds* seen = nullptr);
// list of id lists, all in one buffer (a buffer per list would cost an
// allocation for each short one): list k is ids[ends[k - 1], ends[k]).
struct IdLists {
    std::vector<uint32_t> ids;
    std::vector<size_t> ends;
};
// other, when given, is offered first each list that is not an exact list
// or tuple: true when it appended that list's ids itself (from a buffer of
// integers, say). It may run Python code.
using AppendIds = bool (*)(const char* name, PyObject* item, std::vector<uint32_t>& out);
IdLists id_lists(const char* name, PyObject* o, AppendIds other = nullptr);
// One of them, once the buffer is complete.
struct IdSpan {
    const uint32_t* data;
    size_t size;
};
// dict: a dict or subclass (entries are read by the caller with PyDict_Next)
void dict_check(const char* name, PyObject* o);
// real number
double real_number(const char* name, PyObject* o);
// count limit
uint64_t count_limit(const char* name, PyObject* o);
// list of paths: file-system encoded bytes of each path
std::vector<std::string> paths(const char* name, PyObject* o);

// ---- Result conversions -----------------------------------------------
// These treat CPython as infallible: a failure other than MemoryError is
// printed and becomes InternalError "Python API call failed".

[[noreturn]] void api_failed();
inline PyObject* checked(PyObject* p) {
    if (!p) api_failed();
    return p;
}

inline PyObject* to_bool(bool b) { return Py_NewRef(b ? Py_True : Py_False); }
inline PyObject* to_int(uint64_t v) { return checked(PyLong_FromUnsignedLongLong(v)); }
inline PyObject* to_float(double v) { return checked(PyFloat_FromDouble(v)); }
inline PyObject* to_str(std::string_view s) {
    return checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// Work up to this many bytes of text (or four bytes an id) is done without
// letting go of the interpreter lock: a few microseconds at most, where
// letting go and taking it back would be a noticeable share.
inline constexpr size_t LOCKED_WORK_BYTES = 512;

// Converting a batch of hundreds of millions of elements (or a gigabyte of
// text) takes seconds under the interpreter lock; after every 64Ki units of
// work (an element, or 64 bytes of copied text) the conversion looks for
// signals, so Ctrl-C is answered there too and not only while workers run.
//
// The budget is shared by all threads: it is only touched with the lock held,
// and a thread-local one would cost a lookup per element in this module.
// g_signal_looks counts the looks, for a caller that must know whether a
// handler may have run.
extern size_t g_signal_budget, g_signal_looks;
inline void poll_signals_now_and_then(size_t units = 1) {
    size_t& budget = g_signal_budget;
    budget += units;
    if (budget < 0x10000) return;
    budget = 0;
    ++g_signal_looks;
    if (PyErr_CheckSignals() < 0) raise();
}

// A list of exactly items.size() elements, element i = convert(items[i]).
template <class T, class F>
PyObject* to_list(const std::vector<T>& items, F&& convert) {
    Ref list(checked(PyList_New(static_cast<Py_ssize_t>(items.size()))));
    for (size_t i = 0; i < items.size(); ++i) {
        poll_signals_now_and_then();
        if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), convert(items[i])) < 0) api_failed();
    }
    return list.release();
}

inline PyObject* to_str_polled(const std::string& s) {
    poll_signals_now_and_then(s.size() / 64);
    return to_str(s);
}
inline PyObject* to_str_list(const std::vector<std::string>& items) { return to_list(items, to_str_polled); }

// A result list under construction, kept out of the garbage collector's
// sight until it is complete (and with it the lists that convert made with
// untracked_list): a batch makes thousands of lists, and the collections
// their allocations start would walk the growing result again and again;
// nor may a collection (or gc.get_objects() in another thread, while this
// one waits for workers) reach a list whose slots are not all filled yet.
class ResultList {
public:
    explicit ResultList(size_t n) : list_(checked(PyList_New(static_cast<Py_ssize_t>(n)))) {
        PyObject_GC_UnTrack(list_.get());
    }
    PyObject* get() const { return list_.get(); }
    void set(size_t i, PyObject* item) {
        if (PyList_SetItem(list_.get(), static_cast<Py_ssize_t>(i), item) < 0) api_failed();
    }
    // The finished list, tracked again with every list in it that was not.
    PyObject* release() {
        const Py_ssize_t n = PyList_Size(list_.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyList_GetItem(list_.get(), i);
            if (PyList_CheckExact(item) && !PyObject_GC_IsTracked(item)) PyObject_GC_Track(item);
        }
        PyObject_GC_Track(list_.get());
        return list_.release();
    }

private:
    Ref list_;  // dropped untracked on a failure: deallocation does not mind
};

// A list of exactly items.size() elements, where element i is made from
// item i in two steps: fill(items[i], out) appends the item's result to a
// buffer (without the lock, on the worker pool or this thread), and
// convert(out, begin, end) makes the Python object of the part
// [begin, end) of the buffer that fill appended (on this thread, with the
// lock). Out is a buffer with size() and clear(), a std::vector or
// std::string, say.
//
// Items go in blocks of about BLOCK_WORK bytes of work (size(item)
// estimates an item's work), each block filling one buffer: the pool hands
// out, and this thread converts, a block at a time, so that the cost of
// handing over (atomic operations, now and then a wake-up) is paid per
// block, and a short item costs no allocation of its own. This thread
// converts each block as soon as it and all earlier ones are ready, while
// the blocks after it are still being filled, and fills blocks itself
// (those of at most TAKE_BYTES of work, as it does not look for Ctrl-C
// while it fills one) whenever the next one is not ready. A converted
// block's buffer is reused by a later one: results then land in memory that
// is warm and mapped, and this thread seldom frees anything in the workers'
// heaps while they allocate there. Ctrl-C stops the call
// (KeyboardInterrupt).
//
// A call with little work in all (or a single item) does it on this thread:
// handing items to the pool and waking a worker costs microseconds, more
// than a few short items take. The least of those keep the lock, too.
inline constexpr size_t INLINE_WORK_BYTES = 2048;  // no pool up to this much

template <class In, class Out, class Size, class Fill, class Convert>
PyObject* map_to_list(const std::vector<In>& items, Size&& size, Fill&& fill, Convert&& convert) {
    struct Block {
        Out out;
        std::vector<size_t> ends;  // item k of the block is out[ends[k - 1], ends[k])
    };
    auto fill_block = [&](size_t first, size_t last, Block& b) {
        b.out.clear();
        b.ends.clear();
        for (size_t i = first; i < last; ++i) {
            fill(items[i], b.out);
            b.ends.push_back(b.out.size());
        }
    };
    auto convert_block = [&](size_t first, const Block& b, ResultList& list) {
        for (size_t k = 0, begin = 0; k < b.ends.size(); begin = b.ends[k++]) {
            poll_signals_now_and_then(1 + (b.ends[k] - begin) / 64);
            list.set(first + k, convert(b.out, begin, b.ends[k]));
        }
    };

    size_t work = 0;
    for (size_t i = 0; i < items.size() && work <= INLINE_WORK_BYTES; ++i) work += size(items[i]);
    if (items.size() <= 1 || work <= INLINE_WORK_BYTES) {
        start_pool();
        ResultList list(items.size());
        Block b;
        if (work <= LOCKED_WORK_BYTES) fill_block(0, items.size(), b);
        else without_lock([&] { fill_block(0, items.size(), b); });
        convert_block(0, b, list);
        return list.release();
    }

    constexpr size_t TAKE_BYTES = size_t{1} << 18;
    constexpr size_t BLOCK_WORK = 8192, BLOCK_ITEMS = 256;
    std::vector<size_t> block_end, block_work;  // block b holds items [block_end[b-1], block_end[b])
    for (size_t i = 0, w = 0, first = 0; i < items.size(); ++i) {
        w += size(items[i]);
        if (w >= BLOCK_WORK || i + 1 - first >= BLOCK_ITEMS || i + 1 == items.size()) {
            block_end.push_back(i + 1);
            block_work.push_back(w);
            w = 0;
            first = i + 1;
        }
    }
    std::vector<Block> blocks(block_end.size());
    ResultList list(items.size());
    // Converted blocks' buffers, handed back for reuse a few at a time;
    // each worker keeps a few of its own, so that neither side takes a lock
    // for every block.
    constexpr size_t SPARE_BATCH = 4, SPARES_KEPT = 16;
    struct alignas(64) Hand {
        std::vector<Block> spares;
    };
    struct Spares {
        std::mutex mu;
        std::vector<Block> free;      // shared, under mu
        std::vector<Hand> workers;    // each worker's own, taken from free
        std::vector<Block> returned;  // this thread's, converted and not yet shared
    } spares;
    spares.workers.resize(pool_worker_count());
    auto first_of = [&](size_t b) { return b ? block_end[b - 1] : 0; };
    struct Sink final : Stream {
        Sink(std::function<void(size_t)> c, const std::vector<size_t>& w)
            : consume_block(std::move(c)), block_work(w) {}
        void consume(size_t b) override { consume_block(b); }
        void pause() override { saved = PyEval_SaveThread(); }
        void resume() override { PyEval_RestoreThread(saved); }
        bool stop_now() override { return PyErr_CheckSignals() != 0; }
        bool may_take(size_t b) override { return block_work[b] <= TAKE_BYTES; }
        std::function<void(size_t)> consume_block;
        const std::vector<size_t>& block_work;
        PyThreadState* saved = nullptr;
    };
    auto consume = [&](size_t b) {
        convert_block(first_of(b), blocks[b], list);
        spares.returned.push_back(std::move(blocks[b]));
        if (spares.returned.size() < SPARE_BATCH) return;
        {
            std::lock_guard<std::mutex> lk(spares.mu);
            while (!spares.returned.empty() && spares.free.size() < SPARES_KEPT) {
                spares.free.push_back(std::move(spares.returned.back()));
                spares.returned.pop_back();
            }
        }
        spares.returned.clear();  // the rest are not needed any more
    };
    Sink sink(consume, block_work);
    parallel_for_streamed(
        block_end.size(),
        [&](size_t b) {
            // This thread reuses what it returned itself, a worker its own
            // handful, refilled from the shared list when it runs out.
            std::vector<Block>* hand = nullptr;
            if (const size_t w = pool_thread_index(); w < spares.workers.size()) {
                hand = &spares.workers[w].spares;
                if (hand->empty()) {
                    std::lock_guard<std::mutex> lk(spares.mu);
                    while (!spares.free.empty() && hand->size() < SPARE_BATCH) {
                        hand->push_back(std::move(spares.free.back()));
                        spares.free.pop_back();
                    }
                }
            } else if (w == SIZE_MAX) {
                hand = &spares.returned;
            }
            Block block;
            if (hand && !hand->empty()) {
                block = std::move(hand->back());
                hand->pop_back();
            }
            fill_block(first_of(b), block_end[b], block);
            blocks[b] = std::move(block);
        },
        sink);
    return list.release();
}
// ---- Short batches ----------------------------------------------------
// A batch of a few short items is done on the calling thread with the lock
// kept throughout, without the conversions and buffers a long batch needs.
// It is told by its shape before anything is converted: an exact list or
// tuple of at most SHORT_BATCH items whose work adds up to at most
// LOCKED_WORK_BYTES. Anything else, faults included, takes the general way.

inline constexpr size_t SHORT_BATCH = 16;

// The length of o when it is an exact list or tuple, else -1.
inline Py_ssize_t sequence_length(PyObject* o) {
    return PyList_CheckExact(o) ? PyList_Size(o) : PyTuple_CheckExact(o) ? PyTuple_Size(o) : -1;
}
// The same when it has at most SHORT_BATCH items, else -1.
inline Py_ssize_t short_length(PyObject* o) {
    const Py_ssize_t n = sequence_length(o);
    return n <= static_cast<Py_ssize_t>(SHORT_BATCH) ? n : -1;
}
// Item i of an exact list or tuple (borrowed).
inline PyObject* item_of(PyObject* o, Py_ssize_t i) {
    return PyList_CheckExact(o) ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i);
}

// The UTF-8 views of o's items when o is a short batch of str objects of at
// most LOCKED_WORK_BYTES in all; n is set. No Python code runs here, and the
// views stay valid until some can (an allocation of a container may start
// the garbage collector).
inline bool short_texts(PyObject* o, std::string_view* views, size_t& n) {
    const Py_ssize_t k = short_length(o);
    if (k < 0) return false;
    size_t bytes = 0;
    for (Py_ssize_t i = 0; i < k; ++i) {
        PyObject* item = item_of(o, i);
        if (!PyUnicode_Check(item)) return false;
        Py_ssize_t len;
        const char* s = PyUnicode_AsUTF8AndSize(item, &len);
        if (!s) {  // left to the general way, which raises it in order
            PyErr_Clear();
            return false;
        }
        bytes += static_cast<size_t>(len);
        if (bytes > LOCKED_WORK_BYTES) return false;
        views[i] = std::string_view(s, static_cast<size_t>(len));
    }
    n = static_cast<size_t>(k);
    return true;
}

// Sets d[key] = value (value is stolen). Insertion failures are raised.
void dict_set(PyObject* d, std::string_view key, PyObject* value);

// ---- Receiver test ----------------------------------------------------

// Raises "'{type}' object cannot be converted to '{class_name}'" unless self
// is an instance of cls.
void check_receiver_slowly(PyObject* self, PyObject* cls, const char* class_name);
inline void check_receiver(PyObject* self, PyObject* cls, const char* class_name) {
    if (self && Py_TYPE(self) == reinterpret_cast<PyTypeObject*>(cls)) return;  // no subclasses exist
    check_receiver_slowly(self, cls, class_name);
}

// ---- Template definitions ---------------------------------------------

// The ids of int objects seen before during one conversion, keyed by the
// object's address. Lists made by encode share one int object per id (see
// IntTable), so most elements of a long list, or of the many lists of a
// batch, are found here without reading the object. An address can only
// stand for another value once its object has been freed, which takes
// Python code to run (a signal handler, an element's __index__, another
// thread while the lock is let go): the table is cleared whenever some may
// have run.
class SeenIds {
public:
    // slots: a power of two, at most CAPACITY. A small table lives in the
    // object (a thread's stack may be small), a larger one on the heap.
    static constexpr size_t CAPACITY = 4096;
    explicit SeenIds(size_t slots)
        : mask_(slots - 1), heap_(slots > INLINE ? new Entry[slots] : nullptr), seen_(heap_ ? heap_.get() : inline_) {
        clear();
    }
    SeenIds(const SeenIds&) = delete;
    SeenIds& operator=(const SeenIds&) = delete;
    void clear() { std::fill(seen_, seen_ + mask_ + 1, Entry{nullptr, 0}); }
    // The id of item, an element of an exact list; false when it is not an
    // exact int (it may then run Python code: the caller takes another way).
    bool id_of(const char* name, PyObject* item, uint32_t& id) {
        Entry& e = seen_[(reinterpret_cast<uintptr_t>(item) >> 5) & mask_];
        if (e.obj != item) {
            if (!PyLong_CheckExact(item)) return false;
            e = Entry{item, token_id(name, item)};
        }
        id = e.id;
        return true;
    }

private:
    struct Entry {
        PyObject* obj;
        uint32_t id;
    };
    static constexpr size_t INLINE = 64;
    size_t mask_;
    std::unique_ptr<Entry[]> heap_;
    Entry inline_[INLINE];
    Entry* seen_;
};

// Converting an element runs no Python code, so the list cannot change under
// the walk (only a signal handler could; a changed size after a look for
// signals ends the walk, and seen is cleared).
template <class Each>
bool for_each_list_id(const char* name, PyObject* o, SeenIds& seen, Each&& each) {
    if (!PyList_CheckExact(o)) return false;
    const Py_ssize_t n = PyList_Size(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if ((i & 0xFFFF) == 0xFFFF) {
            if (PyErr_CheckSignals() < 0) raise();
            seen.clear();
            if (PyList_Size(o) != n) return false;  // a handler changed the list
        }
        uint32_t id;
        if (!seen.id_of(name, PyList_GetItem(o, i), id)) return false;
        each(static_cast<size_t>(i), id);
    }
    return true;
}

// The same with a table of its own, sized for a list of o's length.
template <class Each>
bool for_each_list_id(const char* name, PyObject* o, Each&& each) {
    if (!PyList_CheckExact(o)) return false;
    size_t slots = 16;
    while (slots < SeenIds::CAPACITY / 4 && slots < static_cast<size_t>(PyList_Size(o))) slots <<= 1;
    SeenIds seen(slots);
    return for_each_list_id(name, o, seen, each);
}

template <class F>
void for_each_item(const char* name, PyObject* o, size_t& size_hint, F&& item) {
    if (PyUnicode_Check(o)) {
        std::string m = "argument '";
        m += name;
        m += "': a str cannot be taken as a list; pass a list of values instead";
        raise(PyExc_TypeError, m);
    }
    if (!PySequence_Check(o)) raise_cannot_convert(name, o, "Sequence");
    Py_ssize_t n = PySequence_Size(o);
    if (n < 0) {
        PyErr_Clear();
        n = 0;
    }
    // Only exact lists and tuples know their length; any other __len__ may
    // say anything (sys.maxsize), so its word sizes a buffer only up to a
    // modest bound, and the buffer grows with the items iteration gives.
    constexpr size_t UNTRUSTED_HINT_MAX = size_t{1} << 16;
    size_hint = static_cast<size_t>(n);
    if (!PyList_CheckExact(o) && !PyTuple_CheckExact(o)) size_hint = std::min(size_hint, UNTRUSTED_HINT_MAX);
    // Exact lists and tuples: walk by index, as their iterators do (the size
    // is read again at every step), without creating an iterator object.
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        const bool is_list = PyList_CheckExact(o);
        for (Py_ssize_t i = 0;; ++i) {
            Py_ssize_t size = is_list ? PyList_Size(o) : PyTuple_Size(o);
            if (i >= size) break;
            PyObject* raw = is_list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i);
            if (!raw) raise();
            Ref element(Py_NewRef(raw));  // the conversion may run code that changes the list
            poll_signals_now_and_then();
            item(element.get());
        }
        return;
    }
    Ref it(PyObject_GetIter(o));
    if (!it) raise_with_prefix(name);
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref element(raw);
        poll_signals_now_and_then();
        item(element.get());
    }
    if (PyErr_Occurred()) raise_with_prefix(name);
}

}  // namespace vona::py

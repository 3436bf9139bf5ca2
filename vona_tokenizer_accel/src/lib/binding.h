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
#include <cstdint>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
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

// Runs body (returning PyObject* new reference, or NULL with an exception
// set) and maps every failure to a Python exception.
template <class F>
PyObject* guarded(F&& body) noexcept {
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
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        set_internal_error("native code failed with an unexpected exception");
    }
    return nullptr;
}

// The same for slots that return a size (-1 on failure).
template <class F>
Py_ssize_t guarded_size(F&& body) noexcept {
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
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        set_internal_error("native code failed with an unexpected exception");
    }
    return -1;
}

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

    // Holds the lock just long enough to run pending signal handlers; true
    // when one raised (its exception stays set for the return to Python).
    bool signal_raised() {
        PyEval_RestoreThread(state_);
        bool raised = PyErr_CheckSignals() != 0;
        state_ = PyEval_SaveThread();
        return raised;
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

// ---- Argument binding -------------------------------------------------

// Binds positional and keyword arguments to the named parameters, all
// required. callable is the name used in messages ("f()" or "Class.m()").
void bind_args(const char* callable, const char* const* names, size_t n, PyObject* args, PyObject* kwargs,
               PyObject** out);

template <size_t N>
struct Bound {
    PyObject* v[N];
    PyObject* operator[](size_t i) const { return v[i]; }
};

template <size_t N>
Bound<N> bind(const char* callable, const char* const (&names)[N], PyObject* args, PyObject* kwargs) {
    Bound<N> b{};
    bind_args(callable, names, N, args, kwargs, b.v);
    return b;
}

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
// list of token ids
std::vector<uint32_t> token_ids(const char* name, PyObject* o);
// The same into out (its contents replaced, its capacity reused).
void token_ids_into(const char* name, PyObject* o, std::vector<uint32_t>& out);
// list of id lists
std::vector<std::vector<uint32_t>> id_lists(const char* name, PyObject* o);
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

// Converting a batch of hundreds of millions of elements (or a gigabyte of
// text) takes seconds under the interpreter lock; after every 64Ki units of
// work (an element, or 64 bytes of copied text) the conversion looks for
// signals, so Ctrl-C is answered there too and not only while workers run.
inline void poll_signals_now_and_then(size_t units = 1) {
    static thread_local size_t budget = 0;
    budget += units;
    if (budget < 0x10000) return;
    budget = 0;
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

// A list of exactly items.size() elements, element i = convert(r) where
// fill(items[i], r) made r. fill runs on the worker pool (and on this thread
// between conversions) without the lock; convert runs on this thread, each
// result as soon as it is ready (each goes to its own slot, so the order
// does not matter). Ctrl-C stops the call (KeyboardInterrupt).
//
// A converted result goes back to a short list of spares that fill starts
// from (it may reuse their memory): results then land in memory that is
// warm and mapped instead of fresh pages, and this thread seldom frees
// anything in the workers' heaps while they allocate there. Spares move
// between this thread and the workers SPARE_BATCH at a time, each worker
// keeping its own handful: a lock taken for every item makes the two
// sides queue on each other, and this thread's time is the call's.
//
// size(item) estimates an item's work in bytes: this thread takes only
// items of up to TAKE_BYTES itself, as it does not look for Ctrl-C while it
// processes one.
template <class In, class Result, class Size, class Fill, class Convert>
PyObject* map_to_list(const std::vector<In>& items, Size&& size, Fill&& fill, Convert&& convert) {
    constexpr size_t TAKE_BYTES = size_t{1} << 18;
    constexpr size_t SPARE_BATCH = 8, SPARES_KEPT = 16;
    std::vector<Result> out(items.size());
    Ref list(checked(PyList_New(static_cast<Py_ssize_t>(items.size()))));
    struct alignas(64) Hand {
        std::vector<Result> spares;
    };
    struct Spares {
        std::mutex mu;
        std::vector<Result> free;        // shared, under mu
        std::vector<Hand> workers;       // each worker's own, taken from free
        std::vector<Result> returned;    // this thread's, converted and not yet shared
    } spares;
    spares.workers.resize(pool_worker_count());
    struct Sink final : Stream {
        Sink(const std::vector<In>& it, Size& sz, std::vector<Result>& o, PyObject* l, Convert& c, Spares& s)
            : items(it), size(sz), out(o), list(l), convert(c), spares(s) {}
        void consume(size_t i) override {
            poll_signals_now_and_then();
            PyObject* item = convert(out[i]);
            if (PyList_SetItem(list, static_cast<Py_ssize_t>(i), item) < 0) api_failed();
            spares.returned.push_back(std::move(out[i]));
            if (spares.returned.size() < SPARE_BATCH) return;
            {
                std::lock_guard<std::mutex> lk(spares.mu);
                while (!spares.returned.empty() && spares.free.size() < SPARES_KEPT) {
                    spares.free.push_back(std::move(spares.returned.back()));
                    spares.returned.pop_back();
                }
            }
            spares.returned.clear();  // the rest are not needed any more
        }
        void pause() override { saved = PyEval_SaveThread(); }
        void resume() override { PyEval_RestoreThread(saved); }
        bool stop_now() override { return PyErr_CheckSignals() != 0; }
        bool may_take(size_t i) override { return size(items[i]) <= TAKE_BYTES; }
        const std::vector<In>& items;
        Size& size;
        std::vector<Result>& out;
        PyObject* list;
        Convert& convert;
        Spares& spares;
        PyThreadState* saved = nullptr;
    } sink(items, size, out, list.get(), convert, spares);
    parallel_for_streamed(
        items.size(),
        [&](size_t i) {
            Result r;
            // This thread reuses what it returned itself, a worker its own
            // handful, refilled from the shared list when it runs out.
            std::vector<Result>* hand = nullptr;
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
            if (hand && !hand->empty()) {
                r = std::move(hand->back());
                hand->pop_back();
            }
            fill(items[i], r);
            out[i] = std::move(r);
        },
        sink);
    return list.release();
}
// Sets d[key] = value (value is stolen). Insertion failures are raised.
void dict_set(PyObject* d, std::string_view key, PyObject* value);

// ---- Receiver test ----------------------------------------------------

// Raises "'{type}' object cannot be converted to '{class_name}'" unless self
// is an instance of cls.
void check_receiver(PyObject* self, PyObject* cls, const char* class_name);

// ---- Template definitions ---------------------------------------------

// Converting an element runs no Python code, so the list cannot change under
// the walk (only a signal handler could; a changed size after a look for
// signals ends the walk). Lists made by encode share one int object per id
// (see IntCache), so the value of an object seen before is taken from a
// small table keyed by its address. While the list holds every element no
// address can be reused for another value; a signal handler could change
// that, so the table is cleared whenever one may have run.
template <class Each>
bool for_each_list_id(const char* name, PyObject* o, Each&& each) {
    if (!PyList_CheckExact(o)) return false;
    struct Seen {
        PyObject* obj;
        uint32_t id;
    };
    constexpr size_t SEEN = 1024;
    Seen seen[SEEN] = {};
    const Py_ssize_t n = PyList_Size(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if ((i & 0xFFFF) == 0xFFFF) {
            if (PyErr_CheckSignals() < 0) raise();
            std::fill(std::begin(seen), std::end(seen), Seen{});
            if (PyList_Size(o) != n) return false;  // a handler changed the list
        }
        PyObject* item = PyList_GetItem(o, i);
        Seen& e = seen[(reinterpret_cast<uintptr_t>(item) >> 5) & (SEEN - 1)];
        if (e.obj != item) {
            if (!PyLong_CheckExact(item)) return false;
            e = Seen{item, token_id(name, item)};
        }
        each(static_cast<size_t>(i), e.id);
    }
    return true;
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

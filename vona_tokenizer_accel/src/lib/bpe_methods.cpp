// BPEEncoder.encode, encode_batch, decode, decode_batch.
#include "bpe_encoder.h"
#include "decoder.h"
#include "id_buffer.h"
#include "int_cache.h"
#include "pipeline.h"
#include "worker_pool.h"

#include <algorithm>
#include <memory>
#include <optional>

namespace vona::py {
namespace {

// Ids up to this many are decoded without letting go of the interpreter
// lock. Reading the ids and making the str need the lock anyway; what could
// run without it is copying each id's few bytes, a nanosecond or two.
constexpr size_t LOCKED_IDS = 1024;

// Buffers kept from call to call. A call made while they are in use further
// up the stack (from a signal handler or a finalizer that runs while results
// are converted) gets fresh ones of its own. Memory beyond a bound is given
// back at the end of each call.
struct Buffers {
    std::vector<uint32_t> ids;
    bpe::TokenBytes bytes;
    void trim() {
        constexpr size_t KEEP = size_t{16} << 20;  // bytes of each kept for the next call
        if (ids.capacity() * sizeof(uint32_t) > KEEP) std::vector<uint32_t>().swap(ids);
        if (bytes.capacity > KEEP) bytes = bpe::TokenBytes{};
    }
};
class Kept {
public:
    struct Store {
        Buffers buffers;
        bool busy = false;
    };
    explicit Kept(Store& s) : store_(s.busy ? nullptr : &s) {
        if (store_) store_->busy = true;
    }
    ~Kept() {
        if (!store_) return;
        store_->buffers.trim();
        store_->busy = false;
    }
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    Buffers* operator->() { return store_ ? &store_->buffers : &own_; }

private:
    Store* store_;
    Buffers own_;
};

// The buffers for a call that keeps the interpreter lock throughout: one
// set, as only the thread that holds the lock uses them.
Kept::Store& locked_buffers() {
    static Kept::Store store;
    return store;
}
// The buffers for a call that lets go of the lock: this thread's own.
Kept::Store& thread_buffers() {
    static thread_local Kept::Store store;
    return store;
}

// The str of a tokenizer's bytes (one without private-use words). Python's
// UTF-8 decoder replaces each maximal invalid subpart by U+FFFD as the
// native repair does, and making the str decodes the bytes anyway: one pass
// over them instead of two.
PyObject* str_of_bytes(const char* bytes, size_t size) {
    return checked(PyUnicode_DecodeUTF8(bytes, static_cast<Py_ssize_t>(size), "replace"));
}

// The bytes of the ids of a long exact list of ints, a stretch at a time:
// the stretch's ids are read with the interpreter lock (it takes the lock to
// read a list), then their bytes written without it, so that other threads
// run while a long list is decoded, much as they do while the bytes of a
// tuple's ids are written. Another thread may change the list meanwhile:
// when its size has changed the walk ends (false, nothing to keep) and the
// caller takes the general way, which reports the same first fault; errors
// of the elements are raised as that way would.
bool decode_list_in_stretches(const bpe::BpeTokenizer& t, PyObject* list, std::vector<uint32_t>& ids,
                              bpe::TokenBytes& bytes) {
    constexpr size_t STRETCH = 1 << 16;
    const Py_ssize_t n = PyList_Size(list);
    ids.resize(std::min<size_t>(static_cast<size_t>(n), STRETCH));
    // A table that stays in the nearest cache: the ids that repeat most.
    auto seen = std::make_unique<SeenIds>(SeenIds::CAPACITY / 4);
    bool complete = false;
    {
        bpe::ByteWriter w(t, bytes);
        w.expect(static_cast<size_t>(n));
        for (Py_ssize_t begin = 0; begin < n;) {
            if (PyList_Size(list) != n) break;  // changed by a thread that ran meanwhile
            const Py_ssize_t end = std::min<Py_ssize_t>(n, begin + static_cast<Py_ssize_t>(STRETCH));
            Py_ssize_t i = begin;
            for (uint32_t* dst = ids.data(); i < end && seen->id_of("ids", PyList_GetItem(list, i), *dst); ++i, ++dst) {
            }
            if (i < end) break;  // not an exact int
            const size_t count = static_cast<size_t>(end - begin);
            without_lock([&] { w.append(ids.data(), count); });
            // Other threads ran: their objects may have been freed, their
            // addresses reused, and a signal may be pending.
            seen->clear();
            if (PyErr_CheckSignals() < 0) raise();
            begin = end;
            complete = begin == n;
        }
        w.finish();
    }
    return complete || n == 0;
}

// The bytes of a buffer's items, read where the exporter keeps them: no
// copy of the ids, and no int object per id. A long buffer is written a
// stretch at a time without the interpreter lock, with a look for signals
// after each. An item outside [0, 2^32) raises the error it raises in a
// list.
template <class T>
void decode_in_place(const bpe::BpeTokenizer& t, const IdBuffer& buffer, const T* items, size_t n, bool locked,
                     bpe::TokenBytes& bytes) {
    constexpr size_t STRETCH = size_t{1} << 20;  // a millisecond or two
    bpe::ByteWriter w(t, bytes);
    w.expect(n);
    for (size_t begin = 0; begin < n;) {
        const size_t count = std::min(STRETCH, n - begin);
        const T* part = items + begin;
        const size_t done = locked ? w.append_items(part, count)
                                   : without_lock([&] { return w.append_items(part, count); });
        if (done != count) {
            // Raises the item's error; or, when another thread has changed
            // it since, takes it as it is now.
            const size_t at = begin + done;
            uint32_t id;
            buffer.read(at, 1, &id);
            w.append(&id, 1);
            begin = at + 1;
            continue;
        }
        begin += count;
        if (!locked && PyErr_CheckSignals() < 0) raise();
    }
    w.finish();
}

// decode_batch of a short batch of short exact lists (or tuples) of exact
// ints, with the lock kept throughout; nullptr (and nothing done) for any
// other batch. No Python code runs while the lists are read, so they stay
// as they are; decoding an item before a later one fails is not seen.
PyObject* short_decode_batch(const bpe::BpeTokenizer& t, PyObject* o) {
    Py_ssize_t n = short_length(o);
    if (n < 0) return nullptr;
    Ref list(checked(PyList_New(n)));  // first: it may run the garbage collector
    if (short_length(o) != n) return nullptr;
    size_t total = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* inner = item_of(o, i);
        const Py_ssize_t k = sequence_length(inner);
        if (k < 0) return nullptr;
        total += static_cast<size_t>(k);
        if (total > LOCKED_IDS) return nullptr;
        // Exact ints only: an object with __index__ would run Python code.
        for (Py_ssize_t j = 0; j < k; ++j)
            if (!PyLong_CheckExact(item_of(inner, j))) return nullptr;
    }
    start_pool();
    Kept kept(locked_buffers());
    std::vector<uint32_t>& ids = kept->ids;
    const bool puas = t.pua_mapping.has_puas();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* inner = item_of(o, i);
        const Py_ssize_t k = sequence_length(inner);
        ids.resize(static_cast<size_t>(k));
        for (Py_ssize_t j = 0; j < k; ++j) ids[static_cast<size_t>(j)] = token_id("ids_list", item_of(inner, j));
        PyObject* text;
        if (puas) {
            text = to_str(bpe::decode(t, ids));
        } else {
            bpe::decode_bytes(t, ids, kept->bytes);
            text = str_of_bytes(kept->bytes.data.get(), kept->bytes.size);
        }
        if (PyList_SetItem(list.get(), i, text) < 0) api_failed();
    }
    return list.release();
}

}  // namespace

PyObject* bpe_encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params params("BPEEncoder.encode()", "text");
        auto a = params.bind(args, nargs, kwnames);
        const bpe::BpeTokenizer& t = encoder_tokenizer(self);
        // The caller holds its arguments for the whole call, so the str's
        // buffer stays valid also while the lock is released.
        const std::string_view s = text_view("text", a[0]);
        // A short text is encoded with the lock kept. A long one goes into
        // this thread's buffer from its previous call: its ids then land in
        // memory already mapped instead of fresh pages.
        const bool locked = s.size() <= LOCKED_WORK_BYTES;
        Kept kept(locked ? locked_buffers() : thread_buffers());
        std::vector<uint32_t>& ids = kept->ids;
        ids.clear();
        if (locked) bpe::encode_into(t, s, ids);
        // A long text may be encoded in parts on the pool: Ctrl-C then
        // stops it while it runs.
        else without_lock_interruptible([&] { bpe::encode_into(t, s, ids); });
        return encoder_ints(self).list(ids);
    });
}

PyObject* bpe_restart_places(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params params("BPEEncoder._restart_places()", "text");
        auto a = params.bind(args, nargs, kwnames);
        const bpe::BpeTokenizer& t = encoder_tokenizer(self);
        std::vector<size_t> places;
        {
            const std::string_view s = text_view("text", a[0]);
            without_lock([&] { places = bpe::restart_places(t, s); });
        }
        Ref list(checked(PyList_New(static_cast<Py_ssize_t>(places.size()))));
        for (size_t i = 0; i < places.size(); ++i)
            if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), to_int(places[i])) < 0) api_failed();
        return list.release();
    });
}

PyObject* bpe_encode_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params params("BPEEncoder.encode_batch()", "texts");
        auto a = params.bind(args, nargs, kwnames);
        const bpe::BpeTokenizer& t = encoder_tokenizer(self);
        IntTable& ints = encoder_ints(self);
        std::string_view texts[SHORT_BATCH];
        size_t n;
        if (short_texts(a[0], texts, n)) {
            start_pool();
            // Every text first: making the result lists may run Python code
            // (the garbage collector), after which the views are not used.
            Kept kept(locked_buffers());
            std::vector<uint32_t>& ids = kept->ids;
            ids.clear();
            size_t ends[SHORT_BATCH];
            for (size_t i = 0; i < n; ++i) {
                bpe::encode_into(t, texts[i], ids);
                ends[i] = ids.size();
            }
            Ref list(checked(PyList_New(static_cast<Py_ssize_t>(n))));
            for (size_t i = 0, begin = 0; i < n; begin = ends[i++])
                if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), ints.list(ids.data() + begin, ends[i] - begin)) < 0)
                    api_failed();
            return list.release();
        }
        TextViews items = text_views("texts", a[0]);
        return map_to_list<std::string_view, std::vector<uint32_t>>(
            items.views, text_size, [&](std::string_view s, std::vector<uint32_t>& ids) { bpe::encode_into(t, s, ids); },
            [&](const std::vector<uint32_t>& ids, size_t begin, size_t end) {
                return ints.list(ids.data() + begin, end - begin, /*untracked=*/true);
            });
    });
}

PyObject* bpe_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params params("BPEEncoder.decode()", "ids");
        auto a = params.bind(args, nargs, kwnames);
        const bpe::BpeTokenizer& t = encoder_tokenizer(self);
        PyObject* o = a[0];
        // A list or tuple says how long it is, and so does an integer buffer
        // (a numpy array, say), read without an int object per id: a short
        // one is decoded with the lock kept, in the buffers of the thread
        // that holds it.
        const Py_ssize_t known = sequence_length(o);
        std::optional<IdBuffer> buffer;
        if (known < 0) buffer = IdBuffer::open("ids", o);
        const size_t count = buffer ? buffer->size() : static_cast<size_t>(known);
        const bool locked = (known >= 0 || buffer) && count <= LOCKED_IDS;
        Kept kept(locked ? locked_buffers() : thread_buffers());
        std::vector<uint32_t>& ids = kept->ids;
        auto read_ids = [&] {
            if (!buffer) return token_ids_into("ids", o, ids);
            // Every element is written: not cleared first, as for a list.
            ids.resize(buffer->size());
            buffer->read_all(ids.data());
        };
        bpe::TokenBytes& bytes = kept->bytes;
        // A buffer whose items lie one after the other is read where it is:
        // no copy of its ids.
        if (buffer && buffer->in_place([&](const auto* items, size_t n) {
                decode_in_place(t, *buffer, items, n, locked, bytes);
            })) {
            if (!t.pua_mapping.has_puas()) return str_of_bytes(bytes.data.get(), bytes.size);
            const std::string_view b = bytes.view();
            return to_str(locked ? bpe::text_of_bytes(t, b) : without_lock([&] { return bpe::text_of_bytes(t, b); }));
        }
        if (!t.pua_mapping.has_puas()) {
            const bool stretched = PyList_CheckExact(o) && !locked && decode_list_in_stretches(t, o, ids, bytes);
            if (!stretched) {
                read_ids();
                if (locked) bpe::decode_bytes(t, ids, bytes);
                else without_lock([&] { bpe::decode_bytes(t, ids, bytes); });
            }
            return str_of_bytes(bytes.data.get(), bytes.size);
        }
        read_ids();
        auto s = locked ? bpe::decode(t, ids) : without_lock([&] { return bpe::decode(t, ids); });
        return to_str(s);
    });
}

PyObject* bpe_decode_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params params("BPEEncoder.decode_batch()", "ids_list");
        auto a = params.bind(args, nargs, kwnames);
        const bpe::BpeTokenizer& t = encoder_tokenizer(self);
        if (PyObject* list = short_decode_batch(t, a[0])) return list;
        const IdLists lists = id_lists_with_buffers("ids_list", a[0]);
        std::vector<IdSpan> spans(lists.ends.size());
        for (size_t k = 0, begin = 0; k < spans.size(); begin = lists.ends[k++])
            spans[k] = IdSpan{lists.ids.data() + begin, lists.ends[k] - begin};
        auto work = [](const IdSpan& ids) { return ids.size * 4; };
        if (!t.pua_mapping.has_puas()) {
            // As in decode: the bytes alone, the str made by Python's decoder.
            struct Bytes {
                bpe::TokenBytes b;
                size_t size() const { return b.size; }
                void clear() { b.size = 0; }
            };
            return map_to_list<IdSpan, Bytes>(
                spans, work, [&](const IdSpan& ids, Bytes& out) { bpe::append_bytes(t, ids.data, ids.size, out.b); },
                [](const Bytes& out, size_t begin, size_t end) {
                    return str_of_bytes(out.b.data.get() + begin, end - begin);
                });
        }
        return map_to_list<IdSpan, std::string>(
            spans, work, [&](const IdSpan& ids, std::string& out) { out += bpe::decode(t, ids.data, ids.size); },
            [](const std::string& out, size_t begin, size_t end) {
                return to_str(std::string_view(out).substr(begin, end - begin));
            });
    });
}

}  // namespace vona::py

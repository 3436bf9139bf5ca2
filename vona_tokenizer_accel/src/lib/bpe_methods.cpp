// BPEEncoder.encode, encode_batch, decode, decode_batch.
#include "bpe_encoder.h"
#include "decoder.h"
#include "int_cache.h"
#include "pipeline.h"
#include "worker_pool.h"

#include <atomic>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vona::py {
namespace {

// Texts up to this size are encoded without letting go of the interpreter lock.
constexpr size_t LOCKED_TEXT_BYTES = 64;

// An id buffer kept from call to call, empty at the start of each. A call
// made while the buffer is in use further up the stack (from a signal
// handler or a finalizer that runs while the results are converted) gets a
// fresh one of its own. Memory beyond a bound is given back at the end.
class KeptIds {
public:
    struct Store {
        std::vector<uint32_t> ids;
        bool busy = false;
    };
    explicit KeptIds(Store& s) : store_(s.busy ? nullptr : &s) {
        if (store_) {
            store_->busy = true;
            store_->ids.clear();
        }
    }
    ~KeptIds() {
        if (!store_) return;
        if (store_->ids.capacity() > (size_t{4} << 20)) std::vector<uint32_t>().swap(store_->ids);
        store_->busy = false;
    }
    KeptIds(const KeptIds&) = delete;
    KeptIds& operator=(const KeptIds&) = delete;
    std::vector<uint32_t>& operator*() { return store_ ? store_->ids : own_; }

private:
    Store* store_;
    std::vector<uint32_t> own_;
};

// Per-thread buffers of BPEEncoder.decode. Use hands out this thread's
// buffers, or fresh ones when they are already in use further up the stack,
// and gives back memory beyond a bound when it ends.
struct DecodeScratch {
    std::vector<uint32_t> ids;
    bpe::TokenBytes bytes;

    class Use {
    public:
        Use() : owned_(busy_ ? std::make_unique<DecodeScratch>() : nullptr) {
            if (!owned_) busy_ = true;
        }
        ~Use() {
            if (owned_) return;
            constexpr size_t KEEP = size_t{16} << 20;  // bytes kept for the next call
            if (tl_.ids.capacity() * sizeof(uint32_t) > KEEP) std::vector<uint32_t>().swap(tl_.ids);
            if (tl_.bytes.capacity > KEEP) tl_.bytes = bpe::TokenBytes{};
            busy_ = false;
        }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        DecodeScratch* operator->() { return owned_ ? owned_.get() : &tl_; }

    private:
        static thread_local DecodeScratch tl_;
        static thread_local bool busy_;
        std::unique_ptr<DecodeScratch> owned_;
    };
};
thread_local DecodeScratch DecodeScratch::Use::tl_;
thread_local bool DecodeScratch::Use::busy_ = false;

// The bytes of the ids of an exact list of ints, the list read on this
// thread (it needs the interpreter lock) while a pool worker writes the
// bytes of the ids read so far: reading a long list element by element and
// copying the tokens' bytes take about as long as each other, and now
// overlap. False, with nothing to keep, when the list is not one of ints
// after all (the caller then takes the general way, which reports the same
// first fault); errors of the elements are raised as that way would.
bool decode_list_overlapped(const bpe::BpeTokenizer& t, PyObject* list, std::vector<uint32_t>& ids,
                            bpe::TokenBytes& bytes) {
    const size_t n = static_cast<size_t>(PyList_Size(list));
    ids.resize(n);  // every element is written
    constexpr size_t STRETCH = 4096;  // ids handed over at a time
    std::atomic<size_t> ready{0};
    std::atomic<bool> abandon{false};
    Async writer([&] {
        bpe::ByteWriter w(t, bytes);
        w.expect(n);
        size_t done = 0;
        unsigned idle = 0;
        while (done < n) {
            const size_t upto = ready.load(std::memory_order_acquire);
            if (upto == done) {
                if (abandon.load(std::memory_order_acquire)) break;
                // The reader is a few microseconds from the next stretch;
                // give the processor back now and then in case it shares it.
                if (++idle % 64 == 0) {
                    std::this_thread::yield();
                } else {
#if defined(__SSE2__)
                    _mm_pause();
#endif
                }
                continue;
            }
            bpe::append_ids(w, ids.data() + done, upto - done);
            done = upto;
        }
        w.finish();
    });
    bool ok = false;
    try {
        ok = for_each_list_id("ids", list, [&](size_t i, uint32_t id) {
            ids[i] = id;
            if (i % STRETCH == STRETCH - 1) ready.store(i + 1, std::memory_order_release);
        });
    } catch (...) {
        abandon.store(true, std::memory_order_release);
        writer.join();
        throw;
    }
    if (ok) ready.store(n, std::memory_order_release);
    else abandon.store(true, std::memory_order_release);
    writer.join();
    return ok;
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
        if (s.size() <= LOCKED_TEXT_BYTES) {
            // Work of well under a microsecond: letting go of the lock and
            // taking it back would cost more. The buffer is only used by
            // the thread that holds the lock.
            static KeptIds::Store locked;
            KeptIds ids(locked);
            bpe::encode_into(t, s, *ids);
            return encoder_ints(self).list(*ids);
        }
        // This thread's buffer from its previous call: a long text's ids
        // then land in memory already mapped instead of fresh pages.
        static thread_local KeptIds::Store per_thread;
        KeptIds ids(per_thread);
        without_lock([&] { bpe::encode_into(t, s, *ids); });
        return encoder_ints(self).list(*ids);
    });
}

PyObject* bpe_encode_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params params("BPEEncoder.encode_batch()", "texts");
        auto a = params.bind(args, nargs, kwnames);
        const bpe::BpeTokenizer& t = encoder_tokenizer(self);
        TextViews items = text_views("texts", a[0]);
        IntTable& ints = encoder_ints(self);
        return map_to_list<std::string_view, std::vector<uint32_t>>(
            items.views, text_size, [&](std::string_view s, std::vector<uint32_t>& ids) { ids = bpe::encode(t, s); },
            [&](const std::vector<uint32_t>& ids) { return ints.list(ids); });
    });
}

PyObject* bpe_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params params("BPEEncoder.decode()", "ids");
        auto a = params.bind(args, nargs, kwnames);
        const bpe::BpeTokenizer& t = encoder_tokenizer(self);
        // The id and byte buffers of this thread's previous call, so that
        // decoding long lists does not take fresh pages from the system
        // every time (a nested call, from an element's __index__, gets its
        // own).
        DecodeScratch::Use scratch;
        std::vector<uint32_t>& ids = scratch->ids;
        if (!t.pua_mapping.has_puas()) {
            // Python's UTF-8 decoder replaces each maximal invalid subpart by
            // U+FFFD as the native repair does, and making the str decodes
            // the bytes anyway: one pass over them instead of two.
            bpe::TokenBytes& bytes = scratch->bytes;
            constexpr Py_ssize_t OVERLAP_MIN = 1 << 16;  // shorter lists: not worth a worker
            const bool overlapped = PyList_CheckExact(a[0]) && PyList_Size(a[0]) >= OVERLAP_MIN &&
                                    pool_worker_count() >= 2 && decode_list_overlapped(t, a[0], ids, bytes);
            if (!overlapped) {
                token_ids_into("ids", a[0], ids);
                without_lock([&] { bpe::decode_bytes(t, ids, bytes); });
            }
            return checked(PyUnicode_DecodeUTF8(bytes.data.get(), static_cast<Py_ssize_t>(bytes.size), "replace"));
        }
        token_ids_into("ids", a[0], ids);
        auto s = without_lock([&] { return bpe::decode(t, ids); });
        return to_str(s);
    });
}

PyObject* bpe_decode_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params params("BPEEncoder.decode_batch()", "ids_list");
        auto a = params.bind(args, nargs, kwnames);
        const bpe::BpeTokenizer& t = encoder_tokenizer(self);
        std::vector<std::vector<uint32_t>> lists = id_lists("ids_list", a[0]);
        return map_to_list<std::vector<uint32_t>, std::string>(
            lists, [](const std::vector<uint32_t>& ids) { return ids.size() * 4; },
            [&](const std::vector<uint32_t>& ids, std::string& s) { s = bpe::decode(t, ids); }, to_str_polled);
    });
}

}  // namespace vona::py

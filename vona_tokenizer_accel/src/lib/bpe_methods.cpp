// BPEEncoder.encode, encode_batch, decode, decode_batch.
#include "bpe_encoder.h"
#include "decoder.h"
#include "int_cache.h"
#include "pipeline.h"
#include "worker_pool.h"

namespace vona::py {
namespace {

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

}  // namespace

PyObject* bpe_encode(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"text"};
        auto a = bind("BPEEncoder.encode()", names, args, kwargs);
        const bpe::BpeTokenizer& t = encoder_tokenizer(self);
        BorrowedText arg = borrowed_text("text", a[0]);
        std::string_view s = arg.view;
        auto ids = without_lock([&] { return bpe::encode(t, s); });
        return IntCache(ids.size()).list(ids);
    });
}

PyObject* bpe_encode_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"texts"};
        auto a = bind("BPEEncoder.encode_batch()", names, args, kwargs);
        const bpe::BpeTokenizer& t = encoder_tokenizer(self);
        TextViews items = text_views("texts", a[0]);
        IntCache cache(items.bytes / 4);  // borrowed references, all kept alive by the result
        return map_to_list<std::string_view, std::vector<uint32_t>>(
            items.views, text_size, [&](std::string_view s, std::vector<uint32_t>& ids) { ids = bpe::encode(t, s); },
            [&](const std::vector<uint32_t>& ids) { return cache.list(ids); });
    });
}

PyObject* bpe_decode(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"ids"};
        auto a = bind("BPEEncoder.decode()", names, args, kwargs);
        const bpe::BpeTokenizer& t = encoder_tokenizer(self);
        // The id and byte buffers of this thread's previous call, so that
        // decoding long lists does not take fresh pages from the system
        // every time (a nested call, from an element's __index__, gets its
        // own).
        DecodeScratch::Use scratch;
        std::vector<uint32_t>& ids = scratch->ids;
        token_ids_into("ids", a[0], ids);
        if (!t.pua_mapping.has_puas()) {
            // Python's UTF-8 decoder replaces each maximal invalid subpart by
            // U+FFFD as the native repair does, and making the str decodes
            // the bytes anyway: one pass over them instead of two.
            bpe::TokenBytes& bytes = scratch->bytes;
            without_lock([&] { bpe::decode_bytes(t, ids, bytes); });
            return checked(PyUnicode_DecodeUTF8(bytes.data.get(), static_cast<Py_ssize_t>(bytes.size), "replace"));
        }
        auto s = without_lock([&] { return bpe::decode(t, ids); });
        return to_str(s);
    });
}

PyObject* bpe_decode_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"ids_list"};
        auto a = bind("BPEEncoder.decode_batch()", names, args, kwargs);
        const bpe::BpeTokenizer& t = encoder_tokenizer(self);
        std::vector<std::vector<uint32_t>> lists = id_lists("ids_list", a[0]);
        return map_to_list<std::vector<uint32_t>, std::string>(
            lists, [](const std::vector<uint32_t>& ids) { return ids.size() * 4; },
            [&](const std::vector<uint32_t>& ids, std::string& s) { s = bpe::decode(t, ids); }, to_str_polled);
    });
}

}  // namespace vona::py

// BPEEncoder._encode_batch_flat: the ids of a batch as two flat buffers,
// behind vona_tokenizer.encode_batch_flat.
#include <cstring>
#include <vector>

#include "bpe_encoder.h"
#include "pipeline.h"
#include "worker_pool.h"

namespace vona::py {
namespace {

static_assert(sizeof(unsigned int) == 4 && sizeof(long long) == 8, "the buffer formats 'I' and 'q'");

// A bytearray of size bytes (not initialised) and its memory. Until it is
// returned no one else holds it, so its memory may be written without the
// lock.
Ref new_bytearray(size_t size, char*& data) {
    Ref b(checked(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size))));
    data = PyByteArray_AsString(b.get());
    if (!data) api_failed();
    return b;
}

// A memoryview of b's items in the struct-module format: what numpy and
// array-minded code read through the buffer protocol (np.asarray wraps it
// without a copy). The view keeps the bytearray alive and fixes its size.
PyObject* typed_view(const Ref& b, const char* format) {
    Ref bytes_view(checked(PyMemoryView_FromObject(b.get())));
    return checked(PyObject_CallMethod(bytes_view.get(), "cast", "s", format));
}

// Texts are encoded in blocks of about this much text; each block into a
// buffer of its own, copied into place once every block is done.
constexpr size_t BLOCK_BYTES = size_t{1} << 15;
// What a text costs besides its bytes, in bytes: many empty texts are work too.
constexpr size_t ITEM_COST = 32;

}  // namespace

PyObject* bpe_encode_batch_flat(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params params("BPEEncoder._encode_batch_flat()", "texts");
        auto a = params.bind(args, nargs, kwnames);
        const bpe::BpeTokenizer& t = encoder_tokenizer(self);
        TextViews items = text_views("texts", a[0]);
        const std::vector<std::string_view>& texts = items.views;
        const size_t n = texts.size();

        // Block b holds texts [first[b], first[b + 1]).
        std::vector<size_t> first{0};
        for (size_t i = 0, w = 0; i < n; ++i) {
            w += texts[i].size() + ITEM_COST;
            if (w >= BLOCK_BYTES || i + 1 == n) {
                first.push_back(i + 1);
                w = 0;
            }
        }
        const size_t blocks = first.size() - 1;
        // ends[i]: where text i's ids end in its block's buffer, then in all.
        std::vector<int64_t> ends(n);
        std::vector<std::vector<uint32_t>> ids(blocks);
        auto encode_block = [&](size_t b) {
            std::vector<uint32_t>& out = ids[b];
            for (size_t i = first[b]; i < first[b + 1]; ++i) {
                bpe::encode_into(t, texts[i], out);
                ends[i] = static_cast<int64_t>(out.size());
            }
        };
        const size_t work = items.bytes + n * ITEM_COST;
        if (blocks <= 1) {
            // One block (a few short texts, or one long one): on this thread,
            // the lock kept for the least of them.
            start_pool();
            if (blocks == 1) {
                if (work <= LOCKED_WORK_BYTES) encode_block(0);
                else without_lock([&] { encode_block(0); });
            }
        } else {
            without_lock_interruptible([&] { parallel_for(blocks, encode_block); });
        }

        size_t total = 0;
        for (const auto& v : ids) total += v.size();
        char* ids_data;
        char* ends_data;
        Ref ids_bytes = new_bytearray(total * sizeof(uint32_t), ids_data);
        Ref ends_bytes = new_bytearray((n + 1) * sizeof(int64_t), ends_data);
        auto gather = [&] {
            int64_t base = 0;
            std::memcpy(ends_data, &base, sizeof base);
            for (size_t b = 0; b < blocks; ++b) {
                const std::vector<uint32_t>& v = ids[b];
                if (!v.empty()) std::memcpy(ids_data + base * sizeof(uint32_t), v.data(), v.size() * sizeof(uint32_t));
                for (size_t i = first[b]; i < first[b + 1]; ++i) {
                    const int64_t end = base + ends[i];
                    std::memcpy(ends_data + (i + 1) * sizeof(int64_t), &end, sizeof end);
                }
                base += static_cast<int64_t>(v.size());
            }
        };
        if (total + n <= LOCKED_WORK_BYTES) gather();
        else without_lock(gather);
        Ref ids_view(typed_view(ids_bytes, "I"));
        Ref ends_view(typed_view(ends_bytes, "q"));
        return checked(PyTuple_Pack(2, ids_view.get(), ends_view.get()));
    });
}

}  // namespace vona::py

// Module functions of the PUA substitution: the test for a private-use
// character, the pretokenizer and the reverse substitution, single and batch.
#include <memory>
#include <string>
#include <vector>

#include "entry_points.h"
#include "prepared_mapping.h"
#include "str_cache.h"
#include "utf8.h"
#include "worker_pool.h"

namespace vona::py {
namespace {

using Substitution = void (*)(std::string_view, const core::PuaMapping&, std::string&);

// A buffer for results made with the lock held: only the thread that holds
// it uses the buffer (a nested call, from a signal handler or a finalizer,
// gets its own).
struct LockedText {
    LockedText() : own_(busy_ ? std::make_unique<std::string>() : nullptr) { busy_ = true; }
    ~LockedText() {
        if (own_) return;
        if (kept_.capacity() > (size_t{16} << 20)) std::string().swap(kept_);
        busy_ = false;
    }
    std::string& operator*() { return own_ ? *own_ : kept_; }

private:
    static std::string kept_;
    static bool busy_;
    std::unique_ptr<std::string> own_;
};
std::string LockedText::kept_;
bool LockedText::busy_ = false;

// The str of sub(text, m): with the lock kept for a short text, else with
// it released around the work.
PyObject* substituted(std::string_view text, const core::PuaMapping& m, Substitution sub) {
    if (text.size() <= LOCKED_WORK_BYTES) {
        LockedText out;
        sub(text, m, *out);
        return to_str(*out);
    }
    std::string out;
    without_lock([&] { sub(text, m, out); });
    return to_str(out);
}

// The buffer of a batch's block of results: each is made in scratch, then
// appended to text.
struct Texts {
    std::string text, scratch;
    size_t size() const { return text.size(); }
    void clear() { text.clear(); }
    static PyObject* convert(const Texts& out, size_t begin, size_t end) {
        return to_str(std::string_view(out.text).substr(begin, end - begin));
    }
};

// The batch form of substituted for a short batch of short texts, with the
// lock kept; nullptr (and nothing done) for any other batch. The result list
// is made first (that may run the garbage collector); no Python code runs
// while the views are in use (converting a PreparedMapping runs none unless
// it refuses the object, and then the views are not used).
PyObject* short_batch(PyObject* texts, PyObject* prepared_obj, Substitution sub) {
    const Py_ssize_t n = short_length(texts);
    if (n < 0) return nullptr;
    Ref list(checked(PyList_New(n)));
    std::string_view views[SHORT_BATCH];
    size_t count;
    if (!short_texts(texts, views, count) || count != static_cast<size_t>(n)) return nullptr;
    PreparedArg prepared = prepared_arg("prepared", prepared_obj);
    const core::PuaMapping& m = prepared.mapping();
    start_pool();
    LockedText out;
    for (size_t i = 0; i < count; ++i) {
        sub(views[i], m, *out);
        if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), to_str(*out)) < 0) api_failed();
    }
    return list.release();
}

// The list of sub(text, m) for each of texts: a short batch with the lock
// kept, any other on the worker pool. The arguments are converted in the
// order of the parameters: when both are wrong, texts is the one reported.
template <Substitution sub>
PyObject* substituted_batch(PyObject* texts, PyObject* prepared_obj) {
    if (PyObject* list = short_batch(texts, prepared_obj, sub)) return list;
    TextViews items = text_views("texts", texts);
    PreparedArg prepared = prepared_arg("prepared", prepared_obj);
    const core::PuaMapping& m = prepared.mapping();
    return map_to_list<std::string_view, Texts>(
        items.views, text_size,
        [&m](std::string_view t, Texts& out) {
            sub(t, m, out.scratch);
            out.text += out.scratch;
        },
        Texts::convert);
}

}  // namespace

PyObject* is_pua_char(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params params("is_pua_char()", "s");
        auto a = params.bind(args, nargs, kwnames);
        std::string_view s = text_view("s", a[0]);  // constant time: keep the lock and borrow
        if (s.empty()) return to_bool(false);
        size_t len;
        uint32_t cp = utf8::decode(s, 0, len);
        return to_bool(len == s.size() && core::is_pua(cp));
    });
}

PyObject* vona_split_text(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params params("vona_split_text()", "text", "prepared");
        auto a = params.bind(args, nargs, kwnames);
        BorrowedText arg = borrowed_text("text", a[0]);
        std::string_view text = arg.view;
        PreparedArg prepared = prepared_arg("prepared", a[1]);
        auto pieces = without_lock([&] { return core::split_text(text, prepared.mapping()); });
        // Gaps and short parts repeat a lot: share equal str objects.
        Ref list(checked(PyList_New(static_cast<Py_ssize_t>(pieces.size()))));
        StrCache cache(pieces.size());  // borrowed references, all kept alive by list
        for (size_t i = 0; i < pieces.size(); ++i)
            if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), cache.get(pieces[i])) < 0) api_failed();
        return list.release();
    });
}

PyObject* pretokenize_to_string(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params params("pretokenize_to_string()", "text", "prepared");
        auto a = params.bind(args, nargs, kwnames);
        const std::string_view text = text_view("text", a[0]);  // the caller holds it for the call
        PreparedArg prepared = prepared_arg("prepared", a[1]);
        return substituted(text, prepared.mapping(), core::pretokenize_into);
    });
}

PyObject* pretokenize_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params params("pretokenize_batch()", "texts", "prepared");
        auto a = params.bind(args, nargs, kwnames);
        return substituted_batch<core::pretokenize_into>(a[0], a[1]);
    });
}

PyObject* reverse_pua_substitute(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params params("reverse_pua_substitute()", "text", "prepared");
        auto a = params.bind(args, nargs, kwnames);
        const std::string_view text = text_view("text", a[0]);  // the caller holds it for the call
        PreparedArg prepared = prepared_arg("prepared", a[1]);
        return substituted(text, prepared.mapping(), core::reverse_pua_into);
    });
}

PyObject* reverse_pua_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params params("reverse_pua_batch()", "texts", "prepared");
        auto a = params.bind(args, nargs, kwnames);
        return substituted_batch<core::reverse_pua_into>(a[0], a[1]);
    });
}

}  // namespace vona::py

// Module functions of the token pattern and the identifier rules.
#include <vector>

#include "entry_points.h"
#include "identifier.h"
#include "str_cache.h"
#include "tokens.h"

namespace vona::py {

PyObject* iter_token_strings(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params params("iter_token_strings()", "text");
        auto a = params.bind(args, nargs, kwnames);
        // The str's own buffer holds every token's bytes; the scan records where they are.
        const BorrowedText arg = borrowed_text("text", a[0]);
        // The view points into the str's own UTF-8 buffer, so it is valid only while arg holds the
        // str, which it does for the whole call.
        const std::string_view text = arg.view;
        struct Span {
            size_t start, end;
        };
        // The scan records only byte offsets and makes no Python object, so it can run without the
        // lock; the list is built afterwards, with the lock held.
        auto spans = without_lock([&] {
            std::vector<Span> out;
            // This is a guess of one token per 8 bytes plus 16, so 800 bytes reserves 116 spans; a
            // longer run only grows the vector.
            out.reserve(text.size() / 8 + 16);
            core::TokenIterator it(text);
            size_t s, e;
            while (it.next(s, e)) out.push_back({s, e});
            return out;
        });
        Ref list(checked(PyList_New(static_cast<Py_ssize_t>(spans.size()))));
        StrCache cache(spans.size());  // borrowed references, all kept alive by list
        for (size_t i = 0; i < spans.size(); ++i) {
            // Each token is rebuilt as a slice of the same buffer from its recorded offsets, so no
            // token bytes were copied during the scan.
            std::string_view tok(text.data() + spans[i].start, spans[i].end - spans[i].start);
            // PyList_SetItem takes over the reference that cache.get returns, even when it fails;
            // a failure goes to api_failed.
            if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), cache.get(tok)) < 0) api_failed();
        }
        return list.release();
    });
}

PyObject* is_identifier(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params params("is_identifier()", "s");
        auto a = params.bind(args, nargs, kwnames);
        std::string_view s = text_view("s", a[0]);  // a short scan: keep the lock and borrow
        return to_bool(core::is_identifier(s));
    });
}

PyObject* split_identifier(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params params("split_identifier()", "ident");
        auto a = params.bind(args, nargs, kwnames);
        // text gives an owned copy, so the split, which runs without the lock, reads no memory
        // that belongs to a Python object.
        std::string ident = text("ident", a[0]);
        auto parts = without_lock([&] { return core::split_identifier(ident); });
        // The parts are turned back into a list of str only after the lock is held again.
        return to_str_list(parts);
    });
}

}  // namespace vona::py

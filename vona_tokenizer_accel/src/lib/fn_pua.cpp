// Module functions of the PUA substitution: the test for a private-use
// character, the pretokenizer and the reverse substitution, single and batch.
#include <string>
#include <vector>

#include "entry_points.h"
#include "prepared_mapping.h"
#include "str_cache.h"
#include "utf8.h"
#include "worker_pool.h"

namespace vona::py {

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
        BorrowedText arg = borrowed_text("text", a[0]);
        std::string_view text = arg.view;
        PreparedArg prepared = prepared_arg("prepared", a[1]);
        auto out = without_lock([&] { return core::pretokenize(text, prepared.mapping()); });
        return to_str(out);
    });
}

PyObject* pretokenize_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params params("pretokenize_batch()", "texts", "prepared");
        auto a = params.bind(args, nargs, kwnames);
        TextViews items = text_views("texts", a[0]);
        PreparedArg prepared = prepared_arg("prepared", a[1]);
        const core::PuaMapping& m = prepared.mapping();
        return map_to_list<std::string_view, std::string>(
            items.views, text_size, [&m](std::string_view t, std::string& out) { core::pretokenize_into(t, m, out); },
            to_str_polled);
    });
}

PyObject* reverse_pua_substitute(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params params("reverse_pua_substitute()", "text", "prepared");
        auto a = params.bind(args, nargs, kwnames);
        BorrowedText arg = borrowed_text("text", a[0]);
        std::string_view text = arg.view;
        PreparedArg prepared = prepared_arg("prepared", a[1]);
        auto out = without_lock([&] { return core::reverse_pua(text, prepared.mapping()); });
        return to_str(out);
    });
}

PyObject* reverse_pua_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params params("reverse_pua_batch()", "texts", "prepared");
        auto a = params.bind(args, nargs, kwnames);
        TextViews items = text_views("texts", a[0]);
        PreparedArg prepared = prepared_arg("prepared", a[1]);
        const core::PuaMapping& m = prepared.mapping();
        return map_to_list<std::string_view, std::string>(
            items.views, text_size, [&m](std::string_view t, std::string& out) { core::reverse_pua_into(t, m, out); },
            to_str_polled);
    });
}

}  // namespace vona::py

// has_secret: the name of the first credential shape found in a text.
#include <string>

#include "entry_points.h"
#include "secrets.h"

namespace vona::py {

PyObject* has_secret(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params params("has_secret()", "text");
        auto a = params.bind(args, nargs, kwnames);
        BorrowedText text = borrowed_text("text", a[0]);
        // Too short for any shape: not worth a lock round trip.
        if (text.view.size() < core::SECRET_MIN_LENGTH) Py_RETURN_NONE;
        int index = without_lock([&] { return core::SECRET_PATTERNS().first_match(text.view); });
        if (index < 0) Py_RETURN_NONE;
        return to_str(core::SECRET_PATTERN_NAMES[static_cast<size_t>(index)]);
    });
}

}  // namespace vona::py

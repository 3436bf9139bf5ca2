// count_in_text: token counts and identifier-part boosts of one text, as dicts.
#include "counting.h"
#include "entry_points.h"

namespace vona::py {

// Returns the tuple (counts, boosts): two dicts keyed by token string, the first of ints and the
// second of floats.
PyObject* count_in_text(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params params("count_in_text()", "text", "boost_weight", "max_token_len");
        auto a = params.bind(args, nargs, kwnames);
        BorrowedText arg = borrowed_text("text", a[0]);
        std::string_view text = arg.view;
        // Arguments are converted in parameter order, so when several are wrong the earliest one
        // is the error raised.
        double boost_weight = real_number("boost_weight", a[1]);
        uint64_t max_token_len = count_limit("max_token_len", a[2]);
        // The counting runs with the interpreter lock released; arg stays in scope across it, so
        // the view is still in scope while the counting reads it.
        core::TokenCounts counts = without_lock([&] { return core::count_text(text, max_token_len, boost_weight); });
        Ref counter(checked(PyDict_New()));
        counts.counts.for_each([&](std::string_view k, uint64_t v) { dict_set(counter.get(), k, to_int(v)); });
        Ref boosts(checked(PyDict_New()));
        counts.boosts.for_each([&](std::string_view k, double v) { dict_set(boosts.get(), k, to_float(v)); });
        Ref pair(checked(PyTuple_New(2)));
        // PyTuple_SetItem steals the reference, so release() passes ownership of each dict to the
        // tuple.
        if (PyTuple_SetItem(pair.get(), 0, counter.release()) < 0) api_failed();
        if (PyTuple_SetItem(pair.get(), 1, boosts.release()) < 0) api_failed();
        return pair.release();
    });
}

}  // namespace vona::py

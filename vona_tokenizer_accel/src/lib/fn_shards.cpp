// count_frequencies: token frequencies of gzip JSON-lines shards, on the pool.
#include "entry_points.h"
#include "shard_counter.h"

namespace vona::py {

PyObject* count_frequencies(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params params("count_frequencies()", "shard_paths", "boost_weight", "max_token_len");
        auto a = params.bind(args, nargs, kwnames);
        std::vector<std::string> shard_paths = paths("shard_paths", a[0]);
        double boost_weight = real_number("boost_weight", a[1]);
        uint64_t max_token_len = count_limit("max_token_len", a[2]);
        // The count runs through without_lock_interruptible and reports failure as an error value
        // rather than an exception; its message becomes the OSError raised here.
        auto result = without_lock_interruptible([&] { return shard::count_frequencies(shard_paths, boost_weight, max_token_len); });
        if (!result) raise(PyExc_OSError, result.error().message);
        Ref dict(checked(PyDict_New()));
        // The dict is filled only after the counting returns, with one Python int per distinct
        // token.
        result.value().for_each([&](std::string_view token, uint64_t count) {
            dict_set(dict.get(), token, to_int(count));
        });
        // Until release, Ref owns the dict, so a raise in the loop above drops the partly filled
        // dict.
        return dict.release();
    });
}

}  // namespace vona::py

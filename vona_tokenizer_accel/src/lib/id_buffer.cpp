#include "id_buffer.h"

#include <bit>
#include <cstring>
#include <string>
#include <type_traits>

namespace vona::py {
namespace {

// An integer attribute of the memoryview (ndim, itemsize).
Py_ssize_t size_attr(PyObject* view, const char* attr) {
    Ref v = Ref::check(PyObject_GetAttrString(view, attr));
    const Py_ssize_t n = PyLong_AsSsize_t(v.get());
    if (n == -1 && PyErr_Occurred()) raise();
    return n;
}

template <class T>
T swapped(T v) {
    if constexpr (sizeof(T) == 2) return static_cast<T>(__builtin_bswap16(static_cast<uint16_t>(v)));
    if constexpr (sizeof(T) == 4) return static_cast<T>(__builtin_bswap32(static_cast<uint32_t>(v)));
    if constexpr (sizeof(T) == 8) return static_cast<T>(__builtin_bswap64(static_cast<uint64_t>(v)));
    return v;
}

// The items of src, stride bytes apart, as ids: n on success, else the
// index of the first item outside [0, 2^32), whose value is put in bad. The
// test is folded into one flag for the stretch, so that the common loop
// stays a plain widening copy.
template <class T, bool Swap>
size_t convert(const char* src, std::ptrdiff_t stride, size_t n, uint32_t* out, T& bad) {
    auto load = [&](size_t i) {
        T v;
        std::memcpy(&v, src + static_cast<std::ptrdiff_t>(i) * stride, sizeof(T));
        if constexpr (Swap) v = swapped(v);
        return v;
    };
    bool out_of_range = false;
    if (stride == static_cast<std::ptrdiff_t>(sizeof(T))) {
        for (size_t i = 0; i < n; ++i) {
            T v;
            std::memcpy(&v, src + i * sizeof(T), sizeof(T));
            if constexpr (Swap) v = swapped(v);
            if constexpr (std::is_signed_v<T>) out_of_range |= v < 0;
            if constexpr (sizeof(T) == 8) out_of_range |= static_cast<uint64_t>(v) > 0xFFFFFFFFull;
            out[i] = static_cast<uint32_t>(v);
        }
    } else {
        for (size_t i = 0; i < n; ++i) {
            const T v = load(i);
            if constexpr (std::is_signed_v<T>) out_of_range |= v < 0;
            if constexpr (sizeof(T) == 8) out_of_range |= static_cast<uint64_t>(v) > 0xFFFFFFFFull;
            out[i] = static_cast<uint32_t>(v);
        }
    }
    if (!out_of_range) return n;
    for (size_t i = 0; i < n; ++i) {
        const T v = load(i);
        if ((std::is_signed_v<T> && v < 0) || static_cast<uint64_t>(v) > 0xFFFFFFFFull) {
            bad = v;
            return i;
        }
    }
    return n;
}

// The error of a list holding the same value, raised by the same conversion.
template <class T>
[[noreturn]] void raise_out_of_range(const char* name, T v) {
    Ref i = Ref::check(std::is_signed_v<T> ? PyLong_FromLongLong(static_cast<long long>(v))
                                           : PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
    token_id(name, i.get());
    VONA_FAIL("an id out of range was accepted");
}

template <class T>
void convert_all(const char* name, const char* src, std::ptrdiff_t stride, size_t n, uint32_t* out, bool swap) {
    T bad{};
    const size_t done = swap ? convert<T, true>(src, stride, n, out, bad) : convert<T, false>(src, stride, n, out, bad);
    if (done != n) raise_out_of_range(name, bad);
}

}  // namespace

std::optional<IdBuffer> IdBuffer::open(const char* name, PyObject* o) {
    // The kinds a caller passes most, and that export no buffer, go
    // straight to the sequence walk.
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o) || PyUnicode_Check(o) || PyLong_Check(o)) return std::nullopt;
    IdBuffer b(name);
    direct::Items items;
    switch (direct::acquire(o, items, b.held_)) {
        case direct::Outcome::Held:
            b.data_ = items.data;
            b.stride_ = items.stride;
            if (!b.classify(items.format, items.itemsize, items.size)) return std::nullopt;
            return b;
        case direct::Outcome::NoBuffer:
        case direct::Outcome::NotOneDim:
            return std::nullopt;  // the sequence walk reports what is wrong with o, as for a list
        case direct::Outcome::Failed:
            raise();
        case direct::Outcome::Unavailable:
        case direct::Outcome::Refused:
            break;
    }
    PyObject* v = PyMemoryView_FromObject(o);
    if (!v) {
        // No buffer (TypeError), or not one that can be had (BufferError).
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_BufferError)) raise();
        PyErr_Clear();
        return std::nullopt;
    }
    b.view_ = Ref(v);
    if (size_attr(v, "ndim") != 1) return std::nullopt;  // rows, walked as a sequence of them
    Ref format = Ref::check(PyObject_GetAttrString(v, "format"));
    const char* f = PyUnicode_AsUTF8AndSize(format.get(), nullptr);
    if (!f) raise();
    const Py_ssize_t itemsize = size_attr(v, "itemsize");
    const Py_ssize_t size = PyObject_Size(v);
    if (size < 0) raise();
    if (!b.classify(f, static_cast<size_t>(itemsize), static_cast<size_t>(size))) return std::nullopt;
    return b;
}

bool IdBuffer::classify(const char* format, size_t itemsize, size_t size) {
    // The struct-module notation of the buffer protocol: an optional byte
    // order, then one type code. Sizes are taken from itemsize, which
    // covers native ("l" is 8 bytes here) and standard ("<l" is 4) alike.
    std::string_view fmt(format);
    bool big = std::endian::native == std::endian::big;
    if (!fmt.empty() && std::string_view("@=<>!").find(fmt[0]) != std::string_view::npos) {
        if (fmt[0] == '<') big = false;
        if (fmt[0] == '>' || fmt[0] == '!') big = true;
        fmt.remove_prefix(1);
    }
    size_ = size;
    itemsize_ = itemsize;
    swap_ = big != (std::endian::native == std::endian::big);
    const bool sized = itemsize == 1 || itemsize == 2 || itemsize == 4 || itemsize == 8;
    if (fmt.size() == 1 && sized) {
        const char c = fmt[0];
        if (std::string_view("bhilqn").find(c) != std::string_view::npos) {
            kind_ = Kind::Signed;
            return true;
        }
        if (std::string_view("BHILQN").find(c) != std::string_view::npos) {
            kind_ = Kind::Unsigned;
            return true;
        }
        if (c == '?' && itemsize == 1) {
            kind_ = Kind::Bool;
            return true;
        }
    }
    // Floating-point and complex numbers: the first item is refused as a
    // float (or complex) in a list is, not as the array's own scalar type.
    const bool complex = !fmt.empty() && fmt[0] == 'Z';
    if (complex) fmt.remove_prefix(1);
    if (fmt.size() == 1 && std::string_view("efd").find(fmt[0]) != std::string_view::npos) {
        if (size == 0) return true;  // nothing to refuse: no ids
        std::string m = std::string("argument '") + name_ + "': '" + (complex ? "complex" : "float") +
                        "' object cannot be interpreted as an integer";
        raise(PyExc_TypeError, m);
    }
    return false;  // objects, records, characters, pointers: walked item by item
}

void IdBuffer::read(size_t begin, size_t count, uint32_t* out) const {
    if (count == 0) return;
    const char* src;
    std::ptrdiff_t stride;
    Ref bytes;
    if (held_) {
        src = data_ + static_cast<std::ptrdiff_t>(begin) * stride_;
        stride = stride_;
    } else {
        // The bytes of the items, in order and packed, whatever the view's strides.
        Ref part;
        PyObject* items = view_.get();
        if (begin != 0 || count != size_) {
            part = Ref::check(
                PySequence_GetSlice(items, static_cast<Py_ssize_t>(begin), static_cast<Py_ssize_t>(begin + count)));
            items = part.get();
        }
        bytes = Ref::check(PyObject_CallMethod(items, "tobytes", nullptr));
        char* packed;
        Py_ssize_t len;
        if (PyBytes_AsStringAndSize(bytes.get(), &packed, &len) < 0) raise();
        if (static_cast<size_t>(len) != count * itemsize_) VONA_FAIL("a buffer's bytes do not match its items");
        src = packed;
        stride = static_cast<std::ptrdiff_t>(itemsize_);
    }
    if (kind_ == Kind::Bool) {
        for (size_t i = 0; i < count; ++i) out[i] = src[static_cast<std::ptrdiff_t>(i) * stride] != 0;
        return;
    }
    const char* name = name_;
    const bool s = kind_ == Kind::Signed;
    switch (itemsize_) {
        case 1:
            return s ? convert_all<int8_t>(name, src, stride, count, out, swap_)
                     : convert_all<uint8_t>(name, src, stride, count, out, swap_);
        case 2:
            return s ? convert_all<int16_t>(name, src, stride, count, out, swap_)
                     : convert_all<uint16_t>(name, src, stride, count, out, swap_);
        case 4:
            return s ? convert_all<int32_t>(name, src, stride, count, out, swap_)
                     : convert_all<uint32_t>(name, src, stride, count, out, swap_);
        default:
            return s ? convert_all<int64_t>(name, src, stride, count, out, swap_)
                     : convert_all<uint64_t>(name, src, stride, count, out, swap_);
    }
}

void IdBuffer::read_all(uint32_t* out) const {
    for (size_t begin = 0; begin < size_; begin += STRETCH) {
        const size_t count = std::min(STRETCH, size_ - begin);
        read(begin, count, out + begin);
        poll_signals_now_and_then(count);
    }
}

void IdBuffer::append_to(std::vector<uint32_t>& out) const {
    const size_t before = out.size();
    out.resize(before + size_);
    read_all(out.data() + before);
}

IdLists id_lists_with_buffers(const char* name, PyObject* o) {
    return id_lists(name, o, [](const char* name, PyObject* item, std::vector<uint32_t>& out) {
        std::optional<IdBuffer> buffer = IdBuffer::open(name, item);
        if (buffer) buffer->append_to(out);
        return buffer.has_value();
    });
}

}  // namespace vona::py

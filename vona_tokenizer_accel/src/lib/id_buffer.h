// Token ids read from an object that exports a buffer of integers (a numpy
// array of any integer dtype, memmap slices included, a memoryview, an
// array.array, bytes), without an int object per id.
#pragma once

#include <optional>

#include "binding.h"
#include "direct_buffer.h"

namespace vona::py {

// On 3.11 and later the items are read where the exporter keeps them,
// strides and all (see direct_buffer.h). On 3.10, whose limited API has no
// buffer functions, and for an exporter that will not give its buffer as
// strides alone, the buffer is reached through a memoryview instead, and
// its items copied out a stretch at a time by slicing the view and taking
// the slice's bytes: one copy of a stretch that stays in the cache.
class IdBuffer {
public:
    // The buffer of o when o exports a one-dimensional buffer of integers
    // (or booleans); nullopt when it exports none, or one of another shape or
    // kind (objects, say): the caller then walks o as a sequence, as it
    // would a list. A buffer of floating-point numbers with an item raises
    // the TypeError a list with a float in it raises.
    static std::optional<IdBuffer> open(const char* name, PyObject* o);

    size_t size() const { return size_; }

    // Items [begin, begin + count) as ids into out. An item outside
    // [0, 2^32) raises the OverflowError that the same value raises in a list.
    void read(size_t begin, size_t count, uint32_t* out) const;

    // All of them, into out[0, size()), looking for signals between stretches.
    void read_all(uint32_t* out) const;
    // All of them appended to out.
    void append_to(std::vector<uint32_t>& out) const;

    // f(items, size()) with items a const T* to the items where the
    // exporter keeps them, T their integer type, when they lie one after
    // the other, aligned and in this machine's byte order; false (f not
    // called) otherwise. f may read them without the interpreter lock: the
    // buffer is held, so the memory stays, though its values may change.
    template <class F>
    bool in_place(F&& f) const;

    // The number of items read() is given at a time: its copy stays in the
    // nearest caches.
    static constexpr size_t STRETCH = size_t{1} << 15;

private:
    enum class Kind { Signed, Unsigned, Bool };
    explicit IdBuffer(const char* name) : name_(name) {}
    // Takes the item kind from the format; false for a kind that is not
    // read as ids.
    bool classify(const char* format, size_t itemsize, size_t size);

    const char* name_;  // the parameter, for messages
    direct::Handle held_;  // the exporter's buffer, read in place
    const char* data_ = nullptr;
    std::ptrdiff_t stride_ = 0;
    Ref view_;  // or a memoryview of it, read by copies
    size_t size_ = 0;
    size_t itemsize_ = 1;
    Kind kind_ = Kind::Unsigned;
    bool swap_ = false;  // items in the other byte order than this machine's
};

template <class F>
bool IdBuffer::in_place(F&& f) const {
    if (!held_ || swap_ || kind_ == Kind::Bool || stride_ != static_cast<std::ptrdiff_t>(itemsize_) ||
        reinterpret_cast<uintptr_t>(data_) % itemsize_ != 0)
        return false;
    const bool s = kind_ == Kind::Signed;
    auto as = [&](auto* type) { f(reinterpret_cast<decltype(type)>(data_), size_); };
    switch (itemsize_) {
        case 1:
            s ? as(static_cast<const int8_t*>(nullptr)) : as(static_cast<const uint8_t*>(nullptr));
            break;
        case 2:
            s ? as(static_cast<const int16_t*>(nullptr)) : as(static_cast<const uint16_t*>(nullptr));
            break;
        case 4:
            s ? as(static_cast<const int32_t*>(nullptr)) : as(static_cast<const uint32_t*>(nullptr));
            break;
        default:
            s ? as(static_cast<const int64_t*>(nullptr)) : as(static_cast<const uint64_t*>(nullptr));
            break;
    }
    return true;
}

// decode_batch's argument: the lists of ids, each a sequence of ints or an
// integer buffer (the rows of a two-dimensional array, say), all in one
// buffer as id_lists gives them.
IdLists id_lists_with_buffers(const char* name, PyObject* o);

}  // namespace vona::py

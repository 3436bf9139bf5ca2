// Token ids read from an object that exports a buffer of integers (a numpy
// array of any integer dtype, memmap slices included, a memoryview, an
// array.array, bytes), without an int object per id.
#pragma once

#include <optional>

#include "binding.h"

namespace vona::py {

// The buffer is reached through a memoryview, and its items are copied out a
// stretch at a time by slicing the view and taking the slice's bytes
// (strides and suboffsets are the memoryview's business). The C functions
// that would hand out the exporter's memory itself are in the limited API
// only from 3.11, and the wheel serves 3.10 too; the copy of one stretch,
// which stays in the cache, costs little next to decoding its ids.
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

    // The number of items read() is given at a time: its copy stays in the
    // nearest caches.
    static constexpr size_t STRETCH = size_t{1} << 15;

private:
    enum class Kind { Signed, Unsigned, Bool };
    IdBuffer(const char* name, Ref view, size_t size, size_t itemsize, Kind kind, bool swap)
        : name_(name), view_(std::move(view)), size_(size), itemsize_(itemsize), kind_(kind), swap_(swap) {}

    const char* name_;  // the parameter, for messages
    Ref view_;  // the memoryview; it holds the exporter's buffer while it lives
    size_t size_;
    size_t itemsize_;
    Kind kind_;
    bool swap_;  // items in the other byte order than this machine's
};

// decode_batch's argument: the lists of ids, each a sequence of ints or an
// integer buffer (the rows of a two-dimensional array, say), all in one
// buffer as id_lists gives them.
IdLists id_lists_with_buffers(const char* name, PyObject* o);

}  // namespace vona::py

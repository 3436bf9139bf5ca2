// Asking an InterruptCheck now and then from a long loop.
#pragma once

#include <cstddef>

#include "worker_pool.h"  // InterruptCheck, Interrupted

namespace vona {

// Counts units of work (bytes, entries) and asks the check after every
// `every` of them; a stop throws Interrupted. Without a check it only
// counts. Asking costs a virtual call and an atomic load (a signal flag or
// a stop flag), so the default keeps it far below a millisecond apart
// while adding nothing measurable to the loop.
class InterruptPoll {
public:
    explicit InterruptPoll(InterruptCheck* check, size_t every = size_t{1} << 16) : check_(check), every_(every) {}

    void tick(size_t units = 1) {
        budget_ += units;
        if (budget_ < every_) return;
        budget_ = 0;
        if (check_ && check_->stop_now()) throw Interrupted{};
    }
    InterruptCheck* check() const { return check_; }

private:
    InterruptCheck* check_;
    size_t every_;
    size_t budget_ = 0;
};

}  // namespace vona

/*
 * Sizes one wait: with cap 50, 0.3 ms left gives 1, a past end 0.
 */
#include "Deadline.h"

#include <algorithm>

namespace lk_time {

milliseconds Deadline::remaining(milliseconds cap) const {
    if (!end_) return cap;
    const milliseconds left = std::chrono::ceil<milliseconds>(*end_ - Clock::now());
    return std::clamp(left, milliseconds(0), cap);
}

}  // namespace lk_time

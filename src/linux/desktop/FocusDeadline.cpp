/*
 * Measures the time left until a fixed end, never below zero, and caps each step: with 1200 ms
 * left, a share of 2000 gives 1200.
 */
#include "FocusDeadline.h"

#include <algorithm>

namespace lk_focus {

Deadline::Deadline(milliseconds budget) : end_(Clock::now() + budget) {}

bool Deadline::expired() const { return Clock::now() >= end_; }

milliseconds Deadline::remaining() const {
    const auto left = std::chrono::duration_cast<milliseconds>(end_ - Clock::now());
    return std::max(left, milliseconds(0));
}

milliseconds Deadline::step(milliseconds share) const { return std::min(share, remaining()); }

}  // namespace lk_focus

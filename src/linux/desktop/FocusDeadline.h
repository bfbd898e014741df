// Internal to Lonekeep, not API: the time one focus request may take. A
// desktop that never answers must not hold the application: each step gets
// at most its own share, and no step starts once the whole budget is spent.
#pragma once

#include <algorithm>
#include <chrono>

namespace lk_focus {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// LK_focus_window returns within about five seconds whatever the desktop does.
inline constexpr milliseconds kWholeRequest{4500};
// One helper program, one X server, one D-Bus call.
inline constexpr milliseconds kOneStep{2000};

class Deadline {
public:
    explicit Deadline(milliseconds budget = kWholeRequest) : end_(Clock::now() + budget) {}

    bool expired() const { return Clock::now() >= end_; }

    milliseconds remaining() const {
        const auto left = std::chrono::duration_cast<milliseconds>(end_ - Clock::now());
        return std::max(left, milliseconds(0));
    }

    // What one step may take: its own share, cut to what is left.
    milliseconds step(milliseconds share = kOneStep) const { return std::min(share, remaining()); }

private:
    Clock::time_point end_;
};

}  // namespace lk_focus

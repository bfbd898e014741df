// Internal to Lonekeep, not API: the time one focus request may take. A
// desktop that never answers must not hold the application: each step gets
// at most its own share, and no step starts once the whole budget is spent.
#pragma once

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
    explicit Deadline(milliseconds budget = kWholeRequest);

    bool expired() const;
    milliseconds remaining() const;
    // What one step may take: its own share, cut to what is left.
    milliseconds step(milliseconds share = kOneStep) const;
    Clock::time_point end() const { return end_; }

private:
    Clock::time_point end_;
};

}  // namespace lk_focus

// Internal to Lonekeep, not API: the time one focus request may take. A
// desktop that never answers must not hold the application: each step gets
// at most its own share (deadline.remaining(kOneStep)), and no step starts
// once the whole budget is spent.
#pragma once

#include <chrono>

#include "Deadline.h"

namespace lk_focus {

using lk_time::Clock;
using lk_time::Deadline;
using std::chrono::milliseconds;

// LK_focus_window returns within about five seconds whatever the desktop does.
inline constexpr milliseconds kWholeRequest{4500};
// One helper program, one X server, one D-Bus call.
inline constexpr milliseconds kOneStep{2000};

// The deadline of a focus request starting now.
inline Deadline whole_request() { return Deadline::after(kWholeRequest); }

}  // namespace lk_focus

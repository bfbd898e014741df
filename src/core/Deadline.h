// Internal to Lonekeep, not API: the library's one deadline type, for the
// waits of the transports (a send, an answer) and of the desktop code (one
// focus request and each of its steps).
#pragma once

#include <chrono>
#include <optional>

namespace lk_time {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class Deadline {
public:
    // No deadline: wait as long as it takes (for an answer, as long as the
    // primary lives).
    Deadline() = default;
    Deadline(std::nullopt_t) {}
    // Until end.
    Deadline(Clock::time_point end) : end_(end) {}
    // From now on, for duration.
    static Deadline after(Clock::duration duration) { return Deadline(Clock::now() + duration); }

    // Whether there is one.
    explicit operator bool() const { return end_.has_value(); }
    // The end; only when there is one.
    Clock::time_point operator*() const { return *end_; }
    bool expired() const { return end_ && Clock::now() >= *end_; }
    // What one wait may take: at most cap, never past the end (rounded up to
    // a whole millisecond, so that a wait does not wake just before it and
    // spin), never negative; cap when there is no deadline.
    milliseconds remaining(milliseconds cap) const;

private:
    std::optional<Clock::time_point> end_;
};

}  // namespace lk_time

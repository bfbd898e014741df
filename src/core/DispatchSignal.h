// Internal to Lonekeep, not API: the descriptor an application's event loop
// polls to learn that LK_dispatch_pending has work: requests wait, or a time
// has come.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

class DispatchSignal {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Opens a non-blocking, close-on-exec descriptor; raises
    // std::system_error when the system has none to spare.
    DispatchSignal();
    ~DispatchSignal();
    DispatchSignal(const DispatchSignal&) = delete;
    DispatchSignal& operator=(const DispatchSignal&) = delete;

    int fd() const;
    // Makes the descriptor readable (ready) or not. Only a change of state
    // touches the descriptor, so a burst of requests wakes a loop once.
    void set_ready(bool ready);
    // Makes the descriptor readable from `when` on as well, until the next
    // call; nullopt: at no time.
    void set_ready_at(std::optional<TimePoint> when);

private:
    struct Descriptors;
    std::unique_ptr<Descriptors> descriptors_;
    bool ready_ = false;
    std::optional<TimePoint> ready_at_;
};

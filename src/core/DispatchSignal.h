// Internal to Lonekeep, not API: what an application's event loop waits for
// to learn that LK_dispatch_pending has work (requests wait, or a time has
// come): a descriptor on Linux, a manual-reset event on Windows. Each
// platform's DispatchSignal.cpp makes its own; the other stays empty.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

class DispatchSignal {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Opens a non-blocking, close-on-exec descriptor (Linux) or creates an
    // unsignalled manual-reset event (Windows); raises std::system_error when
    // the system has none to spare.
    DispatchSignal();
    ~DispatchSignal();
    DispatchSignal(const DispatchSignal&) = delete;
    DispatchSignal& operator=(const DispatchSignal&) = delete;

    // The descriptor to poll; -1 on Windows.
    int fd() const;
    // The event HANDLE to wait for; null on Linux.
    void* event() const;
    // Makes the descriptor readable or the event signalled (ready) or not.
    // Only a change of state touches it, so a burst of requests wakes a loop
    // once.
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

// Internal to Lonekeep, not API: the descriptor an application's event loop
// polls to learn that requests wait for LK_dispatch_pending.
#pragma once

class DispatchSignal {
public:
    // Opens a non-blocking, close-on-exec eventfd; raises std::system_error
    // when the system has no descriptor to spare.
    DispatchSignal();
    ~DispatchSignal();
    DispatchSignal(const DispatchSignal&) = delete;
    DispatchSignal& operator=(const DispatchSignal&) = delete;

    int fd() const { return fd_; }
    // Makes the descriptor readable (ready) or not. Only a change of state
    // touches the descriptor, so a burst of requests wakes a loop once.
    void set_ready(bool ready);

private:
    int fd_;
    bool ready_ = false;
};

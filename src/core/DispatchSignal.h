// Internal to Lonekeep, not API: what an application's event loop waits for
// to learn that requests wait for LK_dispatch_pending: an eventfd on Linux,
// a manual-reset event on Windows. Each platform's DispatchSignal.cpp fills
// its own handle; the other stays empty.
#pragma once

class DispatchSignal {
public:
    // Opens a non-blocking, close-on-exec eventfd (Linux) or creates an
    // unsignalled manual-reset event (Windows); raises std::system_error
    // when the system has none to spare.
    DispatchSignal();
    ~DispatchSignal();
    DispatchSignal(const DispatchSignal&) = delete;
    DispatchSignal& operator=(const DispatchSignal&) = delete;

    // The descriptor to poll; -1 on Windows.
    int fd() const { return fd_; }
    // The event HANDLE to wait for; null on Linux.
    void* event() const { return event_; }
    // Makes the descriptor readable or the event signalled (ready) or not.
    // Only a change of state touches it, so a burst of requests wakes a loop
    // once.
    void set_ready(bool ready);

private:
    int fd_ = -1;
    void* event_ = nullptr;
    bool ready_ = false;
};

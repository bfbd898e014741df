// Internal to Lonekeep, not API: keeps SIGPIPE from ending the process
// while the calling thread writes to a server that may be gone.
//
// A client library that writes to a socket whose server has closed it gets
// EPIPE, and the kernel sends the writing thread SIGPIPE, whose default
// action ends the process. xcb writes with writev, which has no flag to
// refuse the signal, and an application that uses Lonekeep has not asked to
// die because a desktop server went away. For the guard's life the signal
// is blocked in this thread alone; one that arrived meanwhile is taken
// before the thread's mask is restored, so the application never sees it.
#pragma once

#include <signal.h>

namespace lk_signal {

class SigpipeGuard {
public:
    SigpipeGuard();
    ~SigpipeGuard();
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t previous_mask_;
    // A SIGPIPE the thread already had waiting is the application's: kept.
    bool already_pending_ = false;
};

}  // namespace lk_signal

// Internal to Lonekeep, not API: a deadline for a connection that a library
// waits on without one (libdbus while it authenticates, xcb for any reply).
// At the deadline the socket is shut down: the library's wait ends as if the
// server had hung up, and the call that waited reports failure.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace lk_posix {

class SocketDeadline {
public:
    // fd must stay open while the object lives.
    SocketDeadline(int fd, std::chrono::steady_clock::time_point end);
    // Disarms the deadline; a socket not yet shut down stays as it is.
    ~SocketDeadline();
    SocketDeadline(const SocketDeadline&) = delete;
    SocketDeadline& operator=(const SocketDeadline&) = delete;

private:
    void watch(int fd, std::chrono::steady_clock::time_point end);

    std::mutex mutex_;
    std::condition_variable changed_;
    bool disarmed_ = false;
    std::thread watcher_;
};

}  // namespace lk_posix

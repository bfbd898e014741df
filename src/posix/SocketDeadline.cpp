#include "SocketDeadline.h"

#include <sys/socket.h>

namespace lk_posix {

SocketDeadline::SocketDeadline(int fd, std::chrono::steady_clock::time_point end)
    : watcher_([this, fd, end] { watch(fd, end); }) {}

SocketDeadline::~SocketDeadline() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        disarmed_ = true;
    }
    changed_.notify_one();
    watcher_.join();
}

void SocketDeadline::watch(int fd, std::chrono::steady_clock::time_point end) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (changed_.wait_until(lock, end, [this] { return disarmed_; })) return;
    // Not close: the descriptor stays the library's, and its number valid.
    ::shutdown(fd, SHUT_RDWR);
}

}  // namespace lk_posix

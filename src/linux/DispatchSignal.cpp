#include "DispatchSignal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

DispatchSignal::DispatchSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ == -1) throw std::system_error(errno, std::generic_category(), "eventfd");
}

DispatchSignal::~DispatchSignal() { ::close(fd_); }

void DispatchSignal::set_ready(bool ready) {
    if (ready == ready_) return;
    uint64_t count = 1;
    // Neither call can block or fail on our own eventfd: the counter is 0 or
    // 1, so a write never overflows it and a read only happens when it is 1.
    if (ready) {
        while (::write(fd_, &count, sizeof count) == -1 && errno == EINTR) {
        }
    } else {
        while (::read(fd_, &count, sizeof count) == -1 && errno == EINTR) {
        }
    }
    ready_ = ready;
}

#include "DispatchSignal.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "UniqueFd.h"

namespace {

int checked(int result, const char* call) {
    if (result == -1) throw std::system_error(errno, std::generic_category(), call);
    return result;
}

}  // namespace

// Two sources behind one descriptor: an eventfd for "now" and a timerfd for
// "from then on". The loop polls the epoll descriptor, which is readable
// exactly while one of them is.
struct DispatchSignal::Descriptors {
    UniqueFd now{checked(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd")};
    UniqueFd later{checked(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK), "timerfd_create")};
    UniqueFd both{checked(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1")};

    Descriptors() {
        watch(now.get());
        watch(later.get());
        // Some loops check the flag: the descriptor is never read anyway.
        checked(::fcntl(both.get(), F_SETFL, ::fcntl(both.get(), F_GETFL) | O_NONBLOCK), "fcntl");
    }

    void watch(int fd) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        checked(::epoll_ctl(both.get(), EPOLL_CTL_ADD, fd, &event), "epoll_ctl");
    }
};

DispatchSignal::DispatchSignal() : descriptors_(std::make_unique<Descriptors>()) {}

DispatchSignal::~DispatchSignal() = default;

int DispatchSignal::fd() const { return descriptors_->both.get(); }

void* DispatchSignal::event() const { return nullptr; }

void DispatchSignal::set_ready(bool ready) {
    if (ready == ready_) return;
    const int fd = descriptors_->now.get();
    uint64_t count = 1;
    // Neither call can block or fail on our own eventfd: the counter is 0 or
    // 1, so a write never overflows it and a read only happens when it is 1.
    if (ready) {
        while (::write(fd, &count, sizeof count) == -1 && errno == EINTR) {
        }
    } else {
        while (::read(fd, &count, sizeof count) == -1 && errno == EINTR) {
        }
    }
    ready_ = ready;
}

void DispatchSignal::set_ready_at(std::optional<TimePoint> when) {
    if (when == ready_at_) return;
    // steady_clock is CLOCK_MONOTONIC here. Setting the timer, or disarming
    // it with a zero time, also forgets an expiry nobody read: the
    // descriptor is then quiet until the new time.
    itimerspec expiry{};
    if (when) {
        const auto since_boot = std::chrono::duration_cast<std::chrono::nanoseconds>(when->time_since_epoch());
        expiry.it_value.tv_sec = static_cast<time_t>(since_boot.count() / 1000000000);
        expiry.it_value.tv_nsec = static_cast<long>(since_boot.count() % 1000000000);
        if (expiry.it_value.tv_sec == 0 && expiry.it_value.tv_nsec == 0) expiry.it_value.tv_nsec = 1;  // 0 disarms
    }
    ::timerfd_settime(descriptors_->later.get(), TFD_TIMER_ABSTIME, &expiry, nullptr);
    ready_at_ = when;
}

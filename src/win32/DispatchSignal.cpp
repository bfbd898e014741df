#include "DispatchSignal.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>

#include "UniqueHandle.h"

namespace {

[[noreturn]] void throw_last_error(const char* call) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), call);
}

// A due time for SetThreadpoolTimer: negative values count 100 ns from now.
FILETIME relative_due_time(DispatchSignal::TimePoint when) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(when - std::chrono::steady_clock::now());
    const long long ticks = -std::max<long long>(left.count() / 100, 1);
    ULARGE_INTEGER value;
    value.QuadPart = static_cast<ULONGLONG>(ticks);
    return FILETIME{value.LowPart, value.HighPart};
}

}  // namespace

// One manual-reset event for both sources ("requests wait now" and "a time
// has come"): it stays signalled while either holds, so every wait in the
// application's loop sees it, as a level-triggered descriptor would be seen
// by poll(). The time comes from a thread-pool timer that signals it.
struct DispatchSignal::Descriptors {
    Descriptors() : event(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        if (!event) throw_last_error("CreateEvent");
        timer = ::CreateThreadpoolTimer(&Descriptors::on_time, this, nullptr);
        if (timer == nullptr) throw_last_error("CreateThreadpoolTimer");
    }
    ~Descriptors() {
        cancel_timer();
        ::CloseThreadpoolTimer(timer);
    }
    Descriptors(const Descriptors&) = delete;
    Descriptors& operator=(const Descriptors&) = delete;

    static void CALLBACK on_time(PTP_CALLBACK_INSTANCE, void* self, PTP_TIMER) {
        auto* descriptors = static_cast<Descriptors*>(self);
        std::lock_guard<std::mutex> lock(descriptors->mutex);
        descriptors->time_has_come = true;
        descriptors->update();
    }

    // Stops the timer and waits for a callback already running, so that
    // none comes after it.
    void cancel_timer() {
        ::SetThreadpoolTimer(timer, nullptr, 0, 0);
        ::WaitForThreadpoolTimerCallbacks(timer, TRUE);
    }

    void update() {
        if (requests_wait || time_has_come) {
            ::SetEvent(event.get());
        } else {
            ::ResetEvent(event.get());
        }
    }

    UniqueHandle event;
    PTP_TIMER timer = nullptr;
    std::mutex mutex;
    bool requests_wait = false;
    bool time_has_come = false;
};

DispatchSignal::DispatchSignal() : descriptors_(std::make_unique<Descriptors>()) {}

DispatchSignal::~DispatchSignal() = default;

int DispatchSignal::fd() const { return -1; }

void* DispatchSignal::event() const { return descriptors_->event.get(); }

void DispatchSignal::set_ready(bool ready) {
    if (ready == ready_) return;
    std::lock_guard<std::mutex> lock(descriptors_->mutex);
    descriptors_->requests_wait = ready;
    descriptors_->update();
    ready_ = ready;
}

void DispatchSignal::set_ready_at(std::optional<TimePoint> when) {
    if (when == ready_at_) return;
    // Outside the lock: the callback that cancel_timer may wait for takes it.
    descriptors_->cancel_timer();
    {
        std::lock_guard<std::mutex> lock(descriptors_->mutex);
        descriptors_->time_has_come = false;
        descriptors_->update();
    }
    if (when) {
        FILETIME due = relative_due_time(*when);
        ::SetThreadpoolTimer(descriptors_->timer, &due, 0, 0);
    }
    ready_at_ = when;
}

#include "WaitingSends.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace lk_reply {

namespace {

// Never destroyed: threads may still wait while the process exits.
class WaitingSends {
public:
    bool enter() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closers_ > 0) return false;
        ++waiting_;
        return true;
    }
    void leave() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--waiting_ == 0) left_.notify_all();
    }
    void close_and_drain() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++closers_;
        closing_ = true;
        left_.wait(lock, [this] { return waiting_ == 0; });
    }
    void reopen() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--closers_ == 0) closing_ = false;
    }
    bool closing() const { return closing_; }

private:
    std::mutex mutex_;
    std::condition_variable left_;
    int waiting_ = 0;
    int closers_ = 0;
    std::atomic<bool> closing_{false};
};

WaitingSends& waiting_sends() {
    static auto* sends = new WaitingSends;
    return *sends;
}

thread_local const std::function<bool()>* t_interrupt_check = nullptr;

}  // namespace

WaitingSend::WaitingSend() : admitted_(waiting_sends().enter()) {}

WaitingSend::~WaitingSend() {
    if (admitted_) waiting_sends().leave();
}

bool waiting_send_must_end() {
    if (waiting_sends().closing()) return true;
    return t_interrupt_check != nullptr && (*t_interrupt_check)();
}

InterruptCheck::InterruptCheck(std::function<bool()> check) : check_(std::move(check)), outer_(t_interrupt_check) {
    t_interrupt_check = &check_;
}

InterruptCheck::~InterruptCheck() { t_interrupt_check = outer_; }

WaitingSendsClosed::WaitingSendsClosed() { waiting_sends().close_and_drain(); }

WaitingSendsClosed::~WaitingSendsClosed() { waiting_sends().reopen(); }

}  // namespace lk_reply

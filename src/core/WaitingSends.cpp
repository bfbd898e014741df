/*
 * Admits waiting sends through one gate for the whole process and tells their waits when to stop.
 * A closing scope raises a count that waiting_send_must_end reads, then drains the gate; a
 * thread's own check can end its waits too.
 */
#include "WaitingSends.h"

#include <atomic>
#include <utility>

#include "CallGate.h"

namespace lk_reply {

namespace {

// Never destroyed: threads may still wait while the process exits.
class WaitingSends {
public:
    bool enter() { return gate_.enter(); }
    void leave() { gate_.leave(); }
    void close_and_drain() {
        // Raised before the drain, so that sends already inside see it and leave; otherwise the
        // drain could wait for an answer that never comes.
        ++closings_;
        gate_.close_and_drain();
    }
    void reopen() {
        gate_.reopen();
        --closings_;
    }
    // Read by every waiting send every few tens of milliseconds: no lock.
    bool closing() const { return closings_ > 0; }

private:
    lk_core::CallGate gate_;
    // A count, not a flag: when one of two overlapping closings ends, it falls from 2 to 1 and
    // waits still end.
    std::atomic<int> closings_{0};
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

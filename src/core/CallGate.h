// Internal to Lonekeep, not API: a gate that counts the calls passing
// through it, so that a teardown can turn new calls away and wait until the
// calls in flight have left.
#pragma once

#include <condition_variable>
#include <mutex>

namespace lk_core {

class CallGate {
public:
    // False while the gate is closed: the call must not go on.
    bool enter();
    void leave();
    // Turns new calls away and waits until those in flight have left.
    // Closings may nest; the gate opens again with the last reopen().
    void close_and_drain();
    void reopen();
    // In a child forked while other threads were in a call: they do not
    // exist there, and a drain would wait for them for ever.
    void forget_other_threads_after_fork();

private:
    std::mutex mutex_;
    std::condition_variable drained_;
    int in_flight_ = 0;
    int closings_ = 0;
};

}  // namespace lk_core

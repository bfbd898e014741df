/*
 * Counts calls under one mutex; closing raises closings_ before it waits, so in_flight_ can only
 * fall during the drain.
 */
#include "CallGate.h"

#include <new>

namespace lk_core {

bool CallGate::enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closings_ > 0) return false;
    ++in_flight_;
    return true;
}

void CallGate::leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--in_flight_ == 0) drained_.notify_all();
}

void CallGate::close_and_drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++closings_;
    drained_.wait(lock, [this] { return in_flight_ == 0; });
}

void CallGate::reopen() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closings_ > 0) --closings_;
}

void CallGate::forget_other_threads_after_fork() {
    // Built anew over the old object, since a thread that does not exist in the child may have
    // held it.
    new (&mutex_) std::mutex();
    new (&drained_) std::condition_variable();
    in_flight_ = 0;
    closings_ = 0;
}

}  // namespace lk_core

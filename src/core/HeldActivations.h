// Internal to Lonekeep, not API: activation requests held back in the
// primary. A callback that runs a modal dialog (a nested loop) holds every
// later request back until it returns, and a later launch's
// LK_activate_primary would wait out its whole timeout. An activation
// request that still waits after a short while is acknowledged at once
// ("handled", without a title); it stays queued, and its callback presents
// the window when dispatch resumes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "PendingReplies.h"

class HeldActivations {
public:
    using Clock = std::chrono::steady_clock;

    explicit HeldActivations(Clock::duration patience);
    ~HeldActivations();
    HeldActivations(const HeldActivations&) = delete;
    HeldActivations& operator=(const HeldActivations&) = delete;

    // A queued activation request whose sender waits; the first call starts
    // the thread that acknowledges it once it has waited patience.
    void watch(lk_reply::RequestId id);
    // The request left the queue (its callback is about to run, or it was
    // dropped): it needs no acknowledgement any more.
    void taken(lk_reply::RequestId id);
    // Ends the thread and forgets every request.
    void stop();
    // For a teardown on the dispatcher thread: leaves the thread to the end
    // of the process (the owner is never destroyed then).
    void abandon();

private:
    struct Watched {
        lk_reply::RequestId id;
        Clock::time_point due;
    };
    void acknowledge_when_due();
    // Tells the thread to end, and forgets every request.
    void stop_watching();

    const Clock::duration patience_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Watched> watched_;  // in the order they are due
    bool stopping_ = false;
    std::thread thread_;
};

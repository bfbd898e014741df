/*
 * Acknowledges requests from a background thread once they have waited too long. watch and taken
 * edit a deadline list under mutex_, while the thread sleeps until the front entry is due. Every
 * entry gets the same patience, so appending keeps the list sorted.
 */
#include "HeldActivations.h"

#include <algorithm>
#include <vector>

HeldActivations::HeldActivations(Clock::duration patience) : patience_(patience) {}

HeldActivations::~HeldActivations() { stop(); }

void HeldActivations::watch(lk_reply::RequestId id) {
    if (id == lk_reply::kNobodyWaits) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    watched_.push_back(Watched{id, Clock::now() + patience_});
    if (!thread_.joinable()) thread_ = std::thread(&HeldActivations::acknowledge_when_due, this);
    changed_.notify_one();
}

void HeldActivations::taken(lk_reply::RequestId id) {
    if (id == lk_reply::kNobodyWaits) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // No wake-up is needed: a thread sleeping towards the removed deadline finds nothing due and
    // waits again.
    watched_.erase(std::remove_if(watched_.begin(), watched_.end(), [id](const Watched& w) { return w.id == id; }),
                   watched_.end());
}

void HeldActivations::stop_watching() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        watched_.clear();
    }
    changed_.notify_one();
}

void HeldActivations::stop() {
    stop_watching();
    // Joined without mutex_, which the thread needs to see stopping_ and return.
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;  // a watcher started again watches again
}

void HeldActivations::abandon() {
    stop_watching();
    // stopping_ stays true here, so later watch calls record nothing.
    if (thread_.joinable()) thread_.detach();
}

void HeldActivations::acknowledge_when_due() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (watched_.empty()) {
            changed_.wait(lock);
            continue;
        }
        if (changed_.wait_until(lock, watched_.front().due) != std::cv_status::timeout) continue;
        std::vector<lk_reply::RequestId> due;
        const Clock::time_point now = Clock::now();
        // With a patience of 250 ms, requests watched at 0 and 100 ms are due at 250 and 350, so
        // waking at 250 takes only the first.
        while (!watched_.empty() && watched_.front().due <= now) {
            due.push_back(watched_.front().id);
            watched_.pop_front();
        }
        // Unlocked: an answer may take a while to write, and the dispatcher
        // must not wait for it to take a request.
        lock.unlock();
        for (const lk_reply::RequestId id : due) lk_reply::acknowledge_held(id);
        lock.lock();
    }
}

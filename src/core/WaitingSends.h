// Internal to Lonekeep, not API: the waiting sends under way in this process.
// A release must neither destroy the watcher that a waiting send uses nor
// wait for an answer that may never come, so it ends every waiting send
// (they return -1) and waits only until they have left. A binding can end a
// wait of its own the same way (Python: Ctrl+C).
#pragma once

#include <chrono>
#include <functional>

namespace lk_reply {

// How often a transport's wait asks waiting_send_must_end() at the least.
constexpr std::chrono::milliseconds kWaitCheckInterval{50};

// One waiting send, from before it touches the watcher until it returns.
// Not admitted while a release is under way: the send returns -1 at once.
class WaitingSend {
public:
    WaitingSend();
    ~WaitingSend();
    WaitingSend(const WaitingSend&) = delete;
    WaitingSend& operator=(const WaitingSend&) = delete;

    bool admitted() const { return admitted_; }

private:
    bool admitted_;
};

// Whether the wait of the calling thread must end now and give -1: a release
// is under way, or the thread's InterruptCheck says so. A dispatch call that
// waits for another thread's turn asks it too.
bool waiting_send_must_end();

// While one lives, waiting sends and dispatch calls on this thread call check
// (at most every kWaitCheckInterval) and end when it returns true.
class InterruptCheck {
public:
    explicit InterruptCheck(std::function<bool()> check);
    ~InterruptCheck();
    InterruptCheck(const InterruptCheck&) = delete;
    InterruptCheck& operator=(const InterruptCheck&) = delete;

private:
    std::function<bool()> check_;
    const std::function<bool()>* outer_;
};

// A release: ends every waiting send and waits until all have left; until
// the last such scope ends, new ones are not admitted. Scopes may nest.
class WaitingSendsClosed {
public:
    WaitingSendsClosed();
    ~WaitingSendsClosed();
    WaitingSendsClosed(const WaitingSendsClosed&) = delete;
    WaitingSendsClosed& operator=(const WaitingSendsClosed&) = delete;
};

}  // namespace lk_reply

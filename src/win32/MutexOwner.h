// Internal to Lonekeep, not API: the single-instance lock on Windows, a named
// mutex held by a thread of its own.
//
// A Win32 mutex belongs to the thread that acquired it, not to the process:
// held by the thread that called LK_init, it would count as abandoned (and
// let a second primary in) as soon as that thread ended, and LK_release on
// another thread could not release it. The owner thread lives exactly as
// long as the lock is held. When the process dies, the system marks the
// mutex abandoned, and the next launch takes it over at once.
#pragma once

#include <string>
#include <thread>

#include "UniqueHandle.h"

namespace lk_win32 {

class MutexOwner {
public:
    enum class Outcome {
        acquired,  // this process holds the mutex (a dead holder's included)
        held,      // another process holds it
        unusable,  // no mutex to be had (another user's object, no memory)
    };

    // Tries the mutex once, without waiting.
    explicit MutexOwner(const std::wstring& name);
    // Releases the mutex if it was acquired.
    ~MutexOwner();
    MutexOwner(const MutexOwner&) = delete;
    MutexOwner& operator=(const MutexOwner&) = delete;

    Outcome outcome() const { return outcome_; }

private:
    void hold(const std::wstring& name);

    UniqueHandle release_event_;
    UniqueHandle decided_event_;
    Outcome outcome_ = Outcome::unusable;
    std::thread owner_;
};

}  // namespace lk_win32

/*
 * Tells a SIGPIPE raised under the guard from an older one by checking the pending set before
 * blocking and again at the end.
 */
#include "SigpipeGuard.h"

#include <pthread.h>

#include <ctime>

namespace lk_signal {

namespace {

sigset_t only_sigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

bool sigpipe_pending() {
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

SigpipeGuard::SigpipeGuard() : already_pending_(sigpipe_pending()) {
    const sigset_t sigpipe = only_sigpipe();
    pthread_sigmask(SIG_BLOCK, &sigpipe, &previous_mask_);
}

SigpipeGuard::~SigpipeGuard() {
    if (!already_pending_ && sigpipe_pending()) {
        const sigset_t sigpipe = only_sigpipe();
        const timespec now{0, 0};
        // The zero timeout keeps this from waiting. Once the mask is restored, a pending signal
        // would be delivered.
        sigtimedwait(&sigpipe, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

}  // namespace lk_signal

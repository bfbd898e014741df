/*
 * Signs a queue by sending and at once receiving an empty record, and judges queues by probing the
 * pid the kernel kept from the last receive.
 */
#include "QueueLiveness.h"

#include <signal.h>

#include <cerrno>

#include "PlatformIPCWatcher.h"

namespace lk_queue {

namespace {

// The type of the signing record; receivers take only kRequestType, so no
// other receiver ever sees it.
constexpr long kSignatureType = 2;

}  // namespace

void sign_queue(int queue) {
    struct {
        long mtype;
        char nothing[1];
    } signature{kSignatureType, {}};
    // On a full queue nothing is sent or received, and msg_lrpid stays as it was.
    if (::msgsnd(queue, &signature, 0, IPC_NOWAIT) == 0) {
        ::msgrcv(queue, &signature, sizeof signature.nothing, kSignatureType, IPC_NOWAIT | MSG_NOERROR);
    }
}

bool last_receiver_is_gone(const msqid_ds& ds) {
    // Signal 0 only probes; EPERM still means a process exists, so ESRCH alone counts as gone. Pid
    // 0 would address the caller's own process group.
    return ds.msg_lrpid > 0 && ::kill(ds.msg_lrpid, 0) == -1 && errno == ESRCH;
}

int queue_left_behind(key_t key) {
    const int queue = ::msgget(key, 0);
    msqid_ds ds{};
    if (queue == -1 || ::msgctl(queue, IPC_STAT, &ds) != 0) return -1;
    return UnixIPCWatcher::is_private_to_this_user(ds) && last_receiver_is_gone(ds) ? queue : -1;
}

int queue_listened_to(key_t key) {
    const int queue = ::msgget(key, 0);
    msqid_ds ds{};
    if (queue == -1 || ::msgctl(queue, IPC_STAT, &ds) != 0) return -1;
    if (!UnixIPCWatcher::is_private_to_this_user(ds) || ds.msg_lrpid <= 0) return -1;
    return last_receiver_is_gone(ds) ? -1 : queue;
}

}  // namespace lk_queue

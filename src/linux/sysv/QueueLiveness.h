// Internal to Lonekeep, not API: whether anybody still receives from a
// System V queue. Every receiver signs the queue it takes (or its side
// queue) by receiving from it once at once, which leaves its pid as the
// queue's last receiver (msg_lrpid); a queue whose last receiver has ended
// was left behind by a primary that was killed. Nothing here polls: a
// primary looks when it starts, a sender when it sends.
#pragma once

#include <sys/msg.h>
#include <sys/types.h>

namespace lk_queue {

// Leaves this process as the queue's last receiver.
void sign_queue(int queue);

// Whether the process that received from the queue last has ended. A queue
// that no receiver of this build signed tells nothing, and neither does one
// whose receiver runs in a PID namespace this process cannot see: both
// count as alive. A long callback leaves its receiver alive, so it never
// makes a queue look abandoned.
bool last_receiver_is_gone(const msqid_ds& ds);

// The queue at key when it is this user's and its receiver has ended; -1
// otherwise.
int queue_left_behind(key_t key);

// The queue at key when it is this user's, signed, and its receiver lives;
// -1 otherwise.
int queue_listened_to(key_t key);

}  // namespace lk_queue

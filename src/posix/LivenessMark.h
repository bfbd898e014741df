// Internal to Lonekeep, not API: the mark by which a live primary shows that
// it lives. Besides the flock() that elects it, the primary holds a POSIX
// record lock on its lock file. Such a lock belongs to the process itself:
// a child never inherits it, and it ends with the process even while a child
// still holds the file open. Anybody can ask who holds it (F_GETLK) without
// taking part, on every local file system and from every PID namespace,
// which /proc/locks cannot promise (btrfs reports another device there than
// stat does; a lock taken in another PID namespace lists no pid).
#pragma once

#include <sys/types.h>

#include <optional>

namespace lk_lock {

// Marks the file open on fd (which must be open for writing) as this
// process's; false when a live process holds the mark already.
bool take_liveness_mark(int fd);

struct MarkLook {
    bool held = false;
    pid_t holder = 0;  // in this PID namespace; 0 when the holder lives in another
};

// Who marks the file open on fd; empty when the file system cannot say.
std::optional<MarkLook> look_at_liveness_mark(int fd);

// Closing any descriptor of a marked file ends the mark of the process that
// closes it, so the process's own looks must not open a file it marks. These
// keep the list of the files this process marks.
void remember_marked_file(int fd);
void forget_marked_file(int fd);
bool is_marked_here(dev_t device, ino_t inode);

}  // namespace lk_lock

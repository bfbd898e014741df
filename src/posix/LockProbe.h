// Internal to Lonekeep, not API: a look at an instance's lock file that takes
// part in nothing. It never creates the file and never tries the lock where
// the kernel can say who holds it: a look that briefly held the lock could
// make a launch starting at that moment believe it is secondary.
#pragma once

#include <string>

#include "Transport.h"

namespace lk_lock {

struct LockLook {
    PrimaryProbe::Lock state = PrimaryProbe::Lock::missing;
    long holder = 0;           // the holder's pid; 0 when unknown or in another PID namespace
    bool marked = false;       // a live primary's mark says it holds the lock
    long unmarked_holder = 0;  // free, yet flocked by this pid: nobody's primary
    unsigned owner = 0;        // the file's owner, for other_user
    int error = 0;             // errno, for unreadable
};

// Whether the lock path can serve this user as a meeting place, looked at
// without following a link and without opening what is there.
enum class PathState {
    missing,  // nothing there yet: the first launch creates it
    usable,   // a regular file of this user
    taken,    // another user's, or a link, a fifo or the like
};

struct PathLook {
    PathState state = PathState::missing;
    PrimaryProbe::Lock lock = PrimaryProbe::Lock::missing;  // other_user or not_a_file when taken
    unsigned owner = 0;
};

PathLook look_at_lock_path(const std::string& path);

// Where the file system cannot tell who marks a file (a network file system
// without record locks), /proc/locks decides, and without it:
enum class Fallback {
    try_lock,     // a shared try-lock released at once
    assume_held,  // count the lock as held
};

LockLook look_at_lock(const std::string& path, Fallback fallback);

// "PATH, held by pid 42", "PATH, missing" and so on, for lonekeep status.
std::string describe(const std::string& path, const LockLook& look);

}  // namespace lk_lock

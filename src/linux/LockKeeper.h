// Internal to Lonekeep, not API: a primary's watch over its lock file. A
// cleaner of /tmp (systemd-tmpfiles, a user's rm) can remove the file, or a
// whole meeting folder, while the primary runs; the next launch would then
// lock a new file and become a second primary. The keeper's thread sleeps
// until the kernel reports a change to the file and has the primary mend it
// at once; an idle primary never wakes for it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <thread>

#include "UniqueFd.h"

class LockKeeper {
public:
    // mend looks at the file at path and restores it when it is no longer
    // the primary's: true when it put a new file there (which the keeper
    // then watches), false when nothing needed mending or it could not.
    LockKeeper(std::string path, std::function<bool()> mend);
    // Stops the thread and waits for it: mend is never called afterwards.
    ~LockKeeper();
    LockKeeper(const LockKeeper&) = delete;
    LockKeeper& operator=(const LockKeeper&) = delete;

private:
    void keep();

    const std::string path_;
    const std::function<bool()> mend_;
    UniqueFd stop_;
    const pid_t owner_;  // the process whose thread keeps the file
    std::thread thread_;
};

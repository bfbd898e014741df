// Internal to Lonekeep, not API: notice, without polling, when a file is
// removed, renamed or replaced under its holder. The kernel reports the
// file's own inode losing a link (inotify IN_ATTRIB, IN_MOVE_SELF), so an
// idle holder wakes only when its own file changes.
#pragma once

#include <string>

#include "UniqueFd.h"

class FileWatch {
public:
    FileWatch();

    // Watches the file at path from now on, in place of any other; false
    // when nothing can be watched there.
    bool watch(const std::string& path);
    // Readable when the watched file may have changed; poll it.
    int fd() const { return inotify_.get(); }
    // Takes the events that made fd() readable.
    void drain();

private:
    UniqueFd inotify_;
    int watch_ = -1;
};

// Whether the file open on fd is still the one at path (not removed, not
// replaced by another).
bool is_file_at_path(int fd, const std::string& path);

#include "FileWatch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace {

// A link count that drops (unlink, or rename over the file), a rename of the
// file itself, or its end.
constexpr uint32_t kFileChanges = IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW;

}  // namespace

FileWatch::FileWatch() : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

bool FileWatch::watch(const std::string& path) {
    if (!inotify_) return false;
    if (watch_ != -1) ::inotify_rm_watch(inotify_.get(), watch_);
    watch_ = ::inotify_add_watch(inotify_.get(), path.c_str(), kFileChanges);
    return watch_ != -1;
}

void FileWatch::drain() {
    alignas(inotify_event) char events[4096];
    while (inotify_ && ::read(inotify_.get(), events, sizeof events) > 0) {
    }
}

bool is_file_at_path(int fd, const std::string& path) {
    struct stat open_file;
    struct stat at_path;
    return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &at_path) == 0 &&
           open_file.st_dev == at_path.st_dev && open_file.st_ino == at_path.st_ino;
}

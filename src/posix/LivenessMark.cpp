/*
 * Marks a lock file with a record lock and asks the kernel who holds such a lock. Beside that, a
 * mutex guards a list of marked files, known by device and inode, so that any path or descriptor
 * of the same file matches. Taking a mark does not add to the list: the caller does that
 * separately, with the descriptor still open.
 */
#include "LivenessMark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace lk_lock {

namespace {

struct flock whole_file(short type) {
    struct flock region {};
    region.l_type = type;
    region.l_whence = SEEK_SET;
    region.l_start = 0;
    // Length 0 reaches to the end of the file however far it grows, so an empty file can be locked
    // too.
    region.l_len = 0;
    return region;
}

// The lock files this process marked. Never destroyed: a release from an
// exit handler runs after this file's static objects would be gone.
struct MarkedFiles {
    std::mutex mutex;
    std::vector<std::pair<dev_t, ino_t>> files;
};
MarkedFiles& marked() {
    static MarkedFiles* const files = new MarkedFiles;
    return *files;
}

std::optional<std::pair<dev_t, ino_t>> identity(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return std::make_pair(st.st_dev, st.st_ino);
}

}  // namespace

bool take_liveness_mark(int fd) {
    struct flock region = whole_file(F_WRLCK);
    return ::fcntl(fd, F_SETLK, &region) == 0;
}

std::optional<MarkLook> look_at_liveness_mark(int fd) {
    struct flock region = whole_file(F_WRLCK);
    // F_GETLK overwrites region with a conflicting lock, or sets F_UNLCK. The caller's own lock
    // never conflicts, so a process sees its own mark as not held.
    if (::fcntl(fd, F_GETLK, &region) != 0) return std::nullopt;
    MarkLook look;
    look.held = region.l_type != F_UNLCK;
    if (look.held) look.holder = region.l_pid > 0 ? region.l_pid : 0;
    return look;
}

void remember_marked_file(int fd) {
    const auto file = identity(fd);
    if (!file) return;
    const std::lock_guard<std::mutex> lock(marked().mutex);
    marked().files.push_back(*file);
}

void forget_marked_file(int fd) {
    const auto file = identity(fd);
    if (!file) return;
    const std::lock_guard<std::mutex> lock(marked().mutex);
    auto& files = marked().files;
    // Drops every entry of the file, even one remembered twice.
    files.erase(std::remove(files.begin(), files.end(), *file), files.end());
}

bool is_marked_here(dev_t device, ino_t inode) {
    const std::lock_guard<std::mutex> lock(marked().mutex);
    const auto& files = marked().files;
    return std::find(files.begin(), files.end(), std::make_pair(device, inode)) != files.end();
}

}  // namespace lk_lock

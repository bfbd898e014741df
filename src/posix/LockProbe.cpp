#include "LockProbe.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "LivenessMark.h"
#include "LockHolder.h"
#include "UniqueFd.h"

namespace lk_lock {

namespace {

using Lock = PrimaryProbe::Lock;

Lock lock_from_try_lock(int fd) {
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) return Lock::held;
    ::flock(fd, LOCK_UN);
    return Lock::free;
}

// What the library makes of the file it stands at: a link, a fifo or a
// device is nobody's lock, and neither is another user's file.
Lock lock_of_file(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return Lock::not_a_file;
    return st.st_uid == ::geteuid() ? Lock::free : Lock::other_user;
}

// O_NOFOLLOW refuses a link with ELOOP.
Lock lock_from_open_error(int error) {
    if (error == ENOENT) return Lock::missing;
    return error == ELOOP ? Lock::not_a_file : Lock::unreadable;
}

}  // namespace

PathLook look_at_lock_path(const std::string& path) {
    PathLook look;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return look;
    look.lock = lock_of_file(st);
    look.owner = st.st_uid;
    look.state = look.lock == Lock::free ? PathState::usable : PathState::taken;
    return look;
}

namespace {

// This process's own primary: opening and closing its file here would end
// the mark that shows it lives.
std::optional<LockLook> look_at_own_lock(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !lk_lock::is_marked_here(st.st_dev, st.st_ino)) return std::nullopt;
    LockLook look;
    look.state = Lock::held;
    look.holder = ::getpid();
    look.owner = st.st_uid;
    return look;
}

// Without the mark, /proc/locks may still show an flock: a primary of an
// older build, or a process that kept a dead primary's lock. Either way no
// primary of this build lives there, so the lock counts as free.
void add_unmarked_holder(const struct stat& st, LockLook& look) {
    const std::optional<pid_t> holder = flock_holder(st);
    if (holder && *holder > 0) look.unmarked_holder = *holder;
}

}  // namespace

LockLook look_at_lock(const std::string& path, Fallback fallback) {
    if (std::optional<LockLook> own = look_at_own_lock(path)) return *own;
    LockLook look;
    // Read-only and without O_CREAT: looking must not create the file.
    // Neither following a link nor waiting on a fifo: another user's link
    // would have the look report on a file elsewhere, a fifo would hold it up.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        look.error = errno;
        look.state = lock_from_open_error(look.error);
        return look;
    }
    // The library ignores such a file, so no instance of this user can be
    // holding it.
    look.state = lock_of_file(st);
    look.owner = st.st_uid;
    if (look.state != Lock::free) return look;
    // The mark answers on every local file system and across PID
    // namespaces; /proc/locks is only a hint.
    if (const std::optional<MarkLook> mark = look_at_liveness_mark(fd.get())) {
        look.state = mark->held ? Lock::held : Lock::free;
        look.holder = mark->holder;
        look.marked = mark->held;
        if (!mark->held) add_unmarked_holder(st, look);
        return look;
    }
    if (const std::optional<pid_t> holder = flock_holder(st)) {
        look.state = *holder > 0 ? Lock::held : Lock::free;
        look.holder = *holder;
        return look;
    }
    look.state = fallback == Fallback::try_lock ? lock_from_try_lock(fd.get()) : Lock::held;
    return look;
}

std::string describe(const std::string& path, const LockLook& look) {
    switch (look.state) {
    case Lock::missing:
        return path + ", missing";
    case Lock::unreadable:
        return path + ", cannot be read: " + std::strerror(look.error);
    case Lock::other_user:
        return path + ", belongs to uid " + std::to_string(look.owner) + " (not this user)";
    case Lock::not_a_file:
        return path + ", not a regular file (a link, a fifo or the like: nobody's lock)";
    case Lock::free:
        if (look.unmarked_holder > 0) {
            return path + ", locked by pid " + std::to_string(look.unmarked_holder) +
                   ", but no running primary marks it (a process that kept a dead primary's lock, or an older build)";
        }
        return path + ", not held";
    case Lock::held:
        return path + (look.holder > 0 ? ", held by pid " + std::to_string(look.holder) : ", held");
    }
    return path;
}

}  // namespace lk_lock

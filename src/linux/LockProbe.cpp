#include "LockProbe.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace

LockLook look_at_lock(const std::string& path, Fallback fallback) {
    LockLook look;
    // Read-only and without O_CREAT: looking must not create the file.
    // Non-blocking: a fifo put at the path must not hold the look up.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        look.state = errno == ENOENT ? Lock::missing : Lock::unreadable;
        look.error = errno;
        return look;
    }
    // The library ignores a lock file of another user, so no instance of
    // this user can be holding it.
    if (st.st_uid != ::geteuid()) {
        look.state = Lock::other_user;
        look.owner = st.st_uid;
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
    case Lock::free:
        return path + ", not held";
    case Lock::held:
        return path + (look.holder > 0 ? ", held by pid " + std::to_string(look.holder) : ", held");
    }
    return path;
}

}  // namespace lk_lock

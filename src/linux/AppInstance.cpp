#include "LinuxAppInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>

#include "FileWatch.h"
#include "LinuxFocusImpl.h"
#include "LivenessMark.h"
#include "MeetingPlace.h"
#include "NameMapping.h"

LinuxAppInstance::LinuxAppInstance(std::string lock_folder, Folder kind)
    : lock_folder_(std::move(lock_folder)), folder_kind_(kind) {}

LinuxAppInstance::~LinuxAppInstance() {
    // release() is the instance's own way out; the destructor only makes
    // sure the descriptor does not leak when the front is torn down early.
    keeper_.reset();
    if (lock_fd != -1) ::close(lock_fd);
}

namespace {

constexpr size_t kMaxFileName = 255;  // NAME_MAX on Linux file systems
constexpr char kLockDir[] = "/tmp";
constexpr char kLockSuffix[] = ".lock";
constexpr size_t kSuffixLength = sizeof kLockSuffix - 1;

bool fits_as_plain_file_name(const std::string& name) {
    return name.find('/') == std::string::npos && name.size() + kSuffixLength <= kMaxFileName;
}

// '%' first gets its own escape, so "a/b" and "a%2Fb" stay apart.
std::string escape_slashes(const std::string& name) {
    std::string out;
    for (const char c : name) {
        if (c == '%') out += "%25";
        else if (c == '/') out += "%2F";
        else out += c;
    }
    return out;
}

}  // namespace

std::string LinuxAppInstance::lock_file_path(const std::string& name) { return lock_file_path_in(kLockDir, name); }

std::string LinuxAppInstance::lock_file_path_in(const std::string& folder, const std::string& name) {
    if (fits_as_plain_file_name(name)) return folder + "/" + name + kLockSuffix;
    // A name is never a path: '/' is escaped, so "../x" stays in folder. The
    // hash of the whole name keeps names apart that the cut or the escapes
    // alone would bring together, and marks the file as a mapped name's.
    const size_t room = kMaxFileName - kSuffixLength - lk_names::kHashLength - 1;
    return folder + "/" + lk_names::cut_outside_escapes(escape_slashes(name), room) + "." +
           lk_names::stable_hash(name) + kLockSuffix;
}

namespace {

// The lock descriptor of this process's primary, for the fork handler.
std::atomic<int> forked_children_drop{-1};

// A forked child keeps none of the library's threads, so it cannot receive
// a request: if it kept the lock, every launch after the parent's death
// would send into the void. The child's copy of the descriptor is pointed at
// /dev/null instead of closed, so that the number stays the library's until
// the child releases it.
void drop_lock_in_child() {
    const int fd = forked_children_drop.load();
    if (fd == -1) return;
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null == -1) return;
    ::dup3(null, fd, O_CLOEXEC);
    ::close(null);
}

void hand_no_lock_to_forked_children(int fd) {
    static std::once_flag registered;
    std::call_once(registered, [] { ::pthread_atfork(nullptr, nullptr, drop_lock_in_child); });
    forked_children_drop = fd;
}

// The lock is held but nobody marks it: a process kept it that no longer
// runs a primary of this build (a child of an older build's primary that
// died, or a primary of an older build). Requests sent now would wait in a
// queue nobody may ever read.
void report_unmarked_lock(const std::string& path) {
    std::fprintf(stderr,
                 "lonekeep: %s is locked, but no running primary marks it: requests of this launch may not arrive\n",
                 path.c_str());
}

// Another launch locked a new file in the moment between the removal of
// this primary's file and its return.
void report_lock_lost(const std::string& path) {
    std::fprintf(stderr,
                 "lonekeep: %s was removed under the primary, and another process locked a new one: "
                 "launches from now on go to that process\n",
                 path.c_str());
}

// The lock file at path, opened for locking: -1 when there is none to be
// had, with taken set when that is another user's doing. Close-on-exec: a
// program the primary starts has no use for the lock and must not keep the
// name taken once the primary is gone (docs/design.md). Not followed when it
// is a symlink: /tmp is everybody's, and another user's link would make this
// process create and lock a file wherever that user points it.
// Non-blocking: a fifo put there must not hold the launch up. Mode 0600: a
// user who can open the file can hold the lock (flock works on a read-only
// descriptor) and make every launch of its owner secondary.
int open_own_lock_file(const std::string& path, bool& taken) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd == -1) {
        // A link (ELOOP) or a file this user may not open is another user's
        // doing; any other failure leaves no lock to be had.
        taken = errno == ELOOP || errno == EACCES || errno == EPERM;
        return -1;
    }
    // A lock file of another user, or a fifo or device, proves nothing about
    // this user's instances, and locking it would let that user make every
    // start quit.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        taken = true;
        return -1;
    }
    return fd;
}

void unmark(int fd) {
    struct flock region {};
    region.l_type = F_UNLCK;
    region.l_whence = SEEK_SET;
    ::fcntl(fd, F_SETLK, &region);
}

}  // namespace

void LinuxAppInstance::init(const char* name) {
    app_handle = name;
    place_taken_ = false;
    const std::string path = lock_file_path_in(lock_folder_, app_handle);
    do {
        if (lock_fd != -1) ::close(lock_fd);
        lock_fd = open_lock_file(path, place_taken_);
        if (lock_fd == -1) return;  // count as primary
        is_primary = take_lock(path);
    } while (!is_file_at_path(lock_fd, path));
    if (is_primary) {
        lk_lock::remember_marked_file(lock_fd);
        hand_no_lock_to_forked_children(lock_fd);
        keeper_ = std::make_unique<LockKeeper>(path, [this, path] { return mend_lock_file(path); });
    }
}

bool LinuxAppInstance::mend_lock_file(const std::string& path) {
    if (lock_fd == -1 || is_file_at_path(lock_fd, path)) return false;
    // A removed meeting folder comes back as it was made: private, no link
    // on the way. /tmp itself is the system's.
    if (lock_folder_ != kLockDir && !lk_meeting::prepare_private_folder(lock_folder_)) return false;
    bool taken = false;
    const int fd = open_lock_file(path, taken);
    if (fd == -1) return false;
    if (!lk_lock::take_liveness_mark(fd) || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || !is_file_at_path(fd, path)) {
        ::close(fd);
        report_lock_lost(path);
        return false;
    }
    lk_lock::forget_marked_file(lock_fd);
    lk_lock::remember_marked_file(fd);
    int old = lock_fd;
    forked_children_drop.compare_exchange_strong(old, fd);
    ::close(lock_fd);
    lock_fd = fd;
    return true;
}

// The mark first, then the flock: a live primary holds both, so a launch
// that finds the mark taken is secondary, and one that gets the mark but not
// the flock has found a lock that no live primary of this build holds.
// Builds that only flock still see the flock.
bool LinuxAppInstance::take_lock(const std::string& path) {
    if (!lk_lock::take_liveness_mark(lock_fd)) return false;
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return true;
    unmark(lock_fd);
    if (is_file_at_path(lock_fd, path)) report_unmarked_lock(path);
    return false;
}

int LinuxAppInstance::open_lock_file(const std::string& path, bool& taken) const {
    if (folder_kind_ == Folder::given) return open_own_lock_file(path, taken);
    // A primary that releases removes the folder once it is empty, which can
    // happen between making it and creating the file: then it is made again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!lk_meeting::prepare_private_folder(lock_folder_)) return -1;
        const int fd = open_own_lock_file(path, taken);
        if (fd != -1 || taken || errno != ENOENT) return fd;
    }
    return -1;
}

void LinuxAppInstance::release() {
    keeper_.reset();
    if (lock_fd == -1) return;
    // Removed while the lock is still held: a process that opens the path
    // from now on creates a new file, and one that opened the old file sees
    // that it is gone once it has locked it.
    if (is_primary) {
        ::unlink(lock_file_path_in(lock_folder_, app_handle).c_str());
        lk_lock::forget_marked_file(lock_fd);
        int own = lock_fd;
        forked_children_drop.compare_exchange_strong(own, -1);
    }
    ::close(lock_fd);
    lock_fd = -1;
    // Other applications' files keep it; the last primary to go removes it.
    if (is_primary && folder_kind_ == Folder::made_here) lk_meeting::remove_folder_if_empty(lock_folder_);
}

void LinuxAppInstance::FocusWindow(const wchar_t* window_name) { raise_window(window_name); }

bool LinuxAppInstance::raise_window(const wchar_t* window_name) {
    if (window_name == nullptr || *window_name == L'\0') return false;
    std::string title;
    try {
        title = LinuxFocusImpl::linux_wchar_to_utf8_string_for_focus(window_name);
    } catch (const std::exception&) {
        return false;
    }
    if (title.empty()) return false;
    // Helpers never get the lock: one that hangs must not keep the name taken.
    const lk_focus::Deadline deadline = lk_focus::whole_request();
    if (std::getenv("WAYLAND_DISPLAY") != nullptr) {
        if (LinuxFocusImpl::focus_window_wayland(title, deadline, lock_fd)) return true;
    } else if (std::getenv("DISPLAY") != nullptr) {
        if (LinuxFocusImpl::focus_window_x11(title, deadline)) return true;
    }
    if (LinuxFocusImpl::focus_window_kwin(title, deadline)) return true;
    return LinuxFocusImpl::focus_window_generic_tools(title, deadline, lock_fd);
}

int LinuxAppInstance::get_process_id() { return static_cast<int>(::getpid()); }

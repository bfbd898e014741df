#include "LinuxAppInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <utility>

#include "LinuxFocusImpl.h"
#include "MeetingPlace.h"
#include "NameMapping.h"

LinuxAppInstance::LinuxAppInstance(std::string lock_folder, Folder kind)
    : lock_folder_(std::move(lock_folder)), folder_kind_(kind) {}

LinuxAppInstance::~LinuxAppInstance() {
    // release() is the instance's own way out; the destructor only makes
    // sure the descriptor does not leak when the front is torn down early.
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

// Whether the file open on fd is still the one at path. A primary that
// releases the name removes the file, and a process that opened it just
// before can lock the removed file: that lock (or the failure to get it)
// says nothing about the file later processes lock.
bool is_file_at_path(int fd, const std::string& path) {
    struct stat open_file;
    struct stat at_path;
    return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &at_path) == 0 &&
           open_file.st_dev == at_path.st_dev && open_file.st_ino == at_path.st_ino;
}

}  // namespace

void LinuxAppInstance::init(const char* name) {
    app_handle = name;
    place_taken_ = false;
    const std::string path = lock_file_path_in(lock_folder_, app_handle);
    do {
        if (lock_fd != -1) ::close(lock_fd);
        lock_fd = open_lock_file(path);
        if (lock_fd == -1) {
            // A link (ELOOP) or a file this user may not open is another
            // user's doing; any other failure leaves no lock to be had.
            place_taken_ = errno == ELOOP || errno == EACCES || errno == EPERM;
            return;  // count as primary
        }

        // A lock file of another user, or a fifo or device, proves nothing
        // about this user's instances, and locking it would let that user
        // make every start quit.
        struct stat st;
        if (::fstat(lock_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            ::close(lock_fd);
            lock_fd = -1;
            place_taken_ = true;
            return;
        }
        is_primary = ::flock(lock_fd, LOCK_EX | LOCK_NB) == 0;
    } while (!is_file_at_path(lock_fd, path));
}

int LinuxAppInstance::open_lock_file(const std::string& path) const {
    // Not close-on-exec on purpose: children the application starts inherit
    // the lock and keep the name taken while they run. Not followed when it
    // is a symlink: /tmp is everybody's, and another user's link would make
    // this process create and lock a file wherever that user points it.
    // Non-blocking: a fifo put there must not hold the launch up. Mode 0600:
    // a user who can open the file can hold the lock (flock works on a
    // read-only descriptor) and make every launch of its owner secondary.
    const auto open_it = [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600); };
    if (folder_kind_ == Folder::given) return open_it();
    // A primary that releases removes the folder once it is empty, which can
    // happen between making it and creating the file: then it is made again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!lk_meeting::prepare_private_folder(lock_folder_)) return -1;
        const int fd = open_it();
        if (fd != -1 || errno != ENOENT) return fd;
    }
    return -1;
}

void LinuxAppInstance::release() {
    if (lock_fd == -1) return;
    // Removed while the lock is still held: a process that opens the path
    // from now on creates a new file, and one that opened the old file sees
    // that it is gone once it has locked it.
    if (is_primary) ::unlink(lock_file_path_in(lock_folder_, app_handle).c_str());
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

#include "MeetingPlace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "NameMapping.h"
#include "UniqueFd.h"

namespace lk_meeting {

namespace {

constexpr char kFlatpakInfo[] = "/.flatpak-info";
constexpr char kSocketSuffix[] = ".socket";
// Distinct from every socket transport's path, which ends in ".socket".
constexpr char kQueueSocketSuffix[] = ".queue-socket";
constexpr mode_t kPrivateFolderMode = 0700;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool file_exists(const char* path) {
    struct stat st {};
    return ::lstat(path, &st) == 0;
}

// The AppArmor label of this process ("snap.app.cmd (enforce)"), or "" when
// the kernel has no AppArmor. Newer kernels keep it under attr/apparmor/.
std::string apparmor_label() {
    for (const char* path : {"/proc/self/attr/apparmor/current", "/proc/self/attr/current"}) {
        std::ifstream file(path);
        std::string label;
        if (file && std::getline(file, label) && !label.empty()) return label;
    }
    return "";
}

// Only root or this user may have made a link that the way to the folder
// follows: nobody else can lead it into a folder of theirs.
bool is_trusted_link(int parent, const std::string& name) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return !S_ISLNK(st.st_mode) || st.st_uid == 0 || st.st_uid == ::geteuid();
}

bool make_folder(int parent, const std::string& name, bool create) {
    return !create || ::mkdirat(parent, name.c_str(), kPrivateFolderMode) == 0 || errno == EEXIST;
}

// A folder on the way, a component at a time from an open parent. A link
// here is followed when it is trusted: Flatpak 1.14 makes
// $XDG_RUNTIME_DIR/app a link to /run/flatpak/app.
UniqueFd open_or_create_parent(int parent, const std::string& name, bool create) {
    if (!make_folder(parent, name, create)) return UniqueFd();
    if (!is_trusted_link(parent, name)) return UniqueFd();
    return UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The folder itself is never taken from a link, so that the checks below
// look at the very folder the lock and the socket go in.
UniqueFd open_or_create_folder(int parent, const std::string& name, bool create) {
    if (!make_folder(parent, name, create)) return UniqueFd();
    return UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Owned by this user and closed to everybody else: nobody else can put a
// lock file or a socket there, or reach the ones there.
bool is_private_folder(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0077) == 0;
}

// The folder, from "/" a component at a time (creating what is missing when
// create), and whether it ends at a private folder of this user.
bool walk_to_private_folder(const std::string& folder, bool create) {
    if (folder.empty() || folder[0] != '/') return false;
    std::vector<std::string> parts;
    for (size_t start = 1; start < folder.size();) {
        size_t end = folder.find('/', start);
        if (end == std::string::npos) end = folder.size();
        if (end > start) parts.push_back(folder.substr(start, end - start));
        start = end + 1;
    }
    if (parts.empty()) return false;
    UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (size_t i = 0; current && i + 1 < parts.size(); ++i) {
        current = open_or_create_parent(current.get(), parts[i], create);
    }
    if (current) current = open_or_create_folder(current.get(), parts.back(), create);
    return current && is_private_folder(current.get());
}

bool fits_socket_address(const std::string& path) { return path.size() < sizeof(sockaddr_un{}.sun_path); }

// Every hash has the same length, so one that fits shows that all do.
std::string hashed_socket_path(const std::string& folder, const std::string& name,
                               const char* suffix = kSocketSuffix) {
    return folder + "/lonekeep-" + lk_names::stable_hash(name) + suffix;
}

std::string socket_path_with(const std::string& folder, const std::string& name, const char* suffix) {
    const std::string plain = folder + "/" + name + suffix;
    if (name.find('/') == std::string::npos && fits_socket_address(plain)) return plain;
    const std::string hashed = hashed_socket_path(folder, name, suffix);
    return fits_socket_address(hashed) ? hashed : "";
}

}  // namespace

Sandbox detect_sandbox() {
    Sandbox sandbox;
    const std::string flatpak_id = environment("FLATPAK_ID");
    if (!flatpak_id.empty() && file_exists(kFlatpakInfo)) {
        sandbox.kind = SandboxKind::flatpak;
        sandbox.app_id = flatpak_id;
        return sandbox;
    }
    std::string snap = environment("SNAP_INSTANCE_NAME");
    if (snap.empty()) snap = environment("SNAP_NAME");
    // A classic snap, or a terminal started from one, passes SNAP_* on to
    // processes that run unconfined, beside the desktop's own launches.
    if (!snap.empty() && is_snap_confined(apparmor_label(), snap)) {
        sandbox.kind = SandboxKind::snap;
        sandbox.app_id = snap;
    }
    return sandbox;
}

// Outside a sandbox the folder follows from the uid alone, so that launches
// with and without XDG_RUNTIME_DIR (su, cron, a service) meet in one place:
// the user's runtime folder when the system made one, else a folder in /tmp.
std::string own_folder() {
    const std::string uid = std::to_string(::geteuid());
    const std::string runtime = "/run/user/" + uid;
    struct stat st {};
    const bool private_runtime = ::lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                                 st.st_uid == ::geteuid() && (st.st_mode & 0077) == 0;
    return private_runtime ? runtime + "/lonekeep" : "/tmp/lonekeep-" + uid;
}

std::string meeting_folder(const Sandbox& sandbox) {
    const std::string runtime = environment("XDG_RUNTIME_DIR");
    switch (sandbox.kind) {
    case SandboxKind::flatpak:
        // An id with '/' would lead out of the app's folder: no such app.
        if (runtime.empty() || sandbox.app_id.find('/') != std::string::npos) return "";
        return runtime + "/app/" + sandbox.app_id;
    case SandboxKind::snap:
        return runtime;
    case SandboxKind::none:
        break;
    }
    return own_folder();
}

bool is_snap_confined(const std::string& label, const std::string& instance) {
    // snapd labels a confined app "snap.<instance>.<app>" and a hook
    // "snap.<instance>.hook.<hook>"; unconfined processes read "unconfined".
    const std::string prefix = "snap." + instance + ".";
    return !instance.empty() && label.compare(0, prefix.size(), prefix) == 0;
}

bool prepare_private_folder(const std::string& folder) { return walk_to_private_folder(folder, true); }

bool is_private_folder_of_this_user(const std::string& folder) { return walk_to_private_folder(folder, false); }

bool private_folder_can_be_had(const std::string& folder) {
    errno = 0;
    // A part that is missing yet is made when an instance starts.
    return walk_to_private_folder(folder, false) || errno == ENOENT;
}

void remove_folder_if_empty(const std::string& folder) { ::rmdir(folder.c_str()); }

std::string socket_path_in(const std::string& folder, const std::string& name) {
    return socket_path_with(folder, name, kSocketSuffix);
}

std::string queue_socket_path(const std::string& name) {
    const std::string folder = meeting_folder(Sandbox{});
    return folder.empty() ? "" : socket_path_with(folder, name, kQueueSocketSuffix);
}

bool fits_every_socket_path(const std::string& folder) {
    return fits_socket_address(hashed_socket_path(folder, ""));
}

}  // namespace lk_meeting

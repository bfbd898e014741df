#include "MeetingPlace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "NameMapping.h"
#include "UniqueFd.h"

namespace lk_meeting {

namespace {

constexpr char kFlatpakInfo[] = "/.flatpak-info";
constexpr char kSocketSuffix[] = ".socket";
constexpr mode_t kPrivateFolderMode = 0700;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool file_exists(const char* path) {
    struct stat st {};
    return ::lstat(path, &st) == 0;
}

// The folder a component at a time from an open parent, so that no link on
// the way is followed and nothing can be swapped in between the checks.
UniqueFd open_or_create_folder(int parent, const std::string& name) {
    if (::mkdirat(parent, name.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) return UniqueFd();
    return UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Owned by this user and closed to everybody else: nobody else can put a
// lock file or a socket there, or reach the ones there.
bool is_private_folder(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0077) == 0;
}

bool fits_socket_address(const std::string& path) { return path.size() < sizeof(sockaddr_un{}.sun_path); }

// Every hash has the same length, so one that fits shows that all do.
std::string hashed_socket_path(const std::string& folder, const std::string& name) {
    return folder + "/lonekeep-" + lk_names::stable_hash(name) + kSocketSuffix;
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
    if (!snap.empty()) {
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

bool prepare_private_folder(const std::string& folder) {
    if (folder.empty() || folder[0] != '/') return false;
    UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    size_t start = 1;
    while (current && start < folder.size()) {
        size_t end = folder.find('/', start);
        if (end == std::string::npos) end = folder.size();
        const std::string part = folder.substr(start, end - start);
        if (!part.empty()) current = open_or_create_folder(current.get(), part);
        start = end + 1;
    }
    return current && is_private_folder(current.get());
}

std::string socket_path_in(const std::string& folder, const std::string& name) {
    const std::string plain = folder + "/" + name + kSocketSuffix;
    if (name.find('/') == std::string::npos && fits_socket_address(plain)) return plain;
    const std::string hashed = hashed_socket_path(folder, name);
    return fits_socket_address(hashed) ? hashed : "";
}

bool fits_every_socket_path(const std::string& folder) {
    return fits_socket_address(hashed_socket_path(folder, ""));
}

}  // namespace lk_meeting

// The transports of Linux: the table the chooser reads, and why a name uses
// the one it does.
#include "Transport.h"

#include <cstdlib>
#include <cstring>

#include "LinuxAppInstance.h"
#include "LockProbe.h"
#include "MeetingPlace.h"
#include "SocketTransport.h"
#include "SysvTransport.h"

namespace {

bool transport_requested(const char* kind) {
    const char* const requested = std::getenv("LONEKEEP_TRANSPORT");
    return requested != nullptr && std::strcmp(requested, kind) == 0;
}

// Whether a primary of app_name holds its lock in this user's own folder:
// it went there while /tmp/<name>.lock was taken, and its launches follow
// it there even once the squatter has removed its file again.
bool primary_in_own_folder(const char* app_name) {
    const std::string folder = lk_meeting::meeting_folder(lk_meeting::Sandbox{});
    const std::string lock = LinuxAppInstance::lock_file_path_in(folder, app_name);
    return lk_lock::look_at_lock(lock, lk_lock::Fallback::assume_held).state == PrimaryProbe::Lock::held;
}

// Why the System V meeting place of app_name cannot serve this user, or ""
// when it can. Every launch of the user sees the same file there, so they
// all choose alike.
std::string sysv_place_unusable(const char* app_name) {
    const std::string path = LinuxAppInstance::lock_file_path(app_name);
    const lk_lock::PathLook look = lk_lock::look_at_lock_path(path);
    if (look.state == lk_lock::PathState::taken) {
        if (look.lock == PrimaryProbe::Lock::other_user) {
            return path + " belongs to uid " + std::to_string(look.owner);
        }
        return path + " is a link, a fifo or the like, not a lock file";
    }
    if (primary_in_own_folder(app_name)) return "a primary that started while " + path + " was taken runs there";
    return "";
}

// The socket transport in this user's own folder; null when that folder
// cannot be had.
const Transport* own_folder_transport() { return socket_transport_if_needed(true); }

// Inside a Flatpak or Snap sandbox the launches of an app share neither
// /tmp nor System V IPC, nor always a network or PID namespace. Outside one,
// another user's file in /tmp would make every launch count itself primary;
// the socket transport's folder is this user's alone.
const Transport* select_socket(const char* app_name, bool requested) {
    if (const Transport* socket = socket_transport_if_needed(requested)) return socket;
    return sysv_place_unusable(app_name).empty() ? nullptr : own_folder_transport();
}

const Transport* select_sysv(const char*, bool) {
    static const SysvTransport sysv;
    return &sysv;
}

}  // namespace

const std::vector<TransportRow>& transport_table() {
    static const std::vector<TransportRow> table = {
        {"socket",
         "inside a Flatpak or Snap sandbox; outside one, in this user's own folder when /tmp/<name>.lock cannot "
         "serve this user",
         "the lock file in the meeting folder, and the socket of a primary that was killed",
         select_socket, SocketTransport::lock_place, SocketTransport::remove_leftovers},
        {"sysv", "everywhere else", "/tmp/<name>.lock, and the queue of a primary that was killed", select_sysv,
         SysvTransport::lock_place, SysvTransport::remove_leftovers},
    };
    return table;
}

std::string transport_choice_reason(const char* app_name) {
    if (transport_requested("sysv") || socket_transport_if_needed(transport_requested("socket"))) return "";
    const std::string why = sysv_place_unusable(app_name);
    if (why.empty()) return "";
    if (own_folder_transport() == nullptr) return why + "; this user's own folder cannot be had either";
    return why + "; this user's launches meet in their own folder";
}

lk_core::Outcome<std::unique_ptr<Transport>> flatpak_app_transport(const std::string& app_id) {
    const std::string folder = lk_meeting::meeting_folder({lk_meeting::SandboxKind::flatpak, app_id});
    if (folder.empty() || app_id.empty() || app_id[0] == '.') {
        return lk_core::Failed{"no runtime folder for the app id '" + app_id + "' (is XDG_RUNTIME_DIR set?)"};
    }
    if (!lk_meeting::fits_every_socket_path(folder) || !lk_meeting::is_private_folder_of_this_user(folder)) {
        return lk_core::Failed{folder + " is not a folder of this user's alone: has the app " + app_id +
                               " ever run?"};
    }
    return std::unique_ptr<Transport>(std::make_unique<SocketTransport>(folder, LinuxAppInstance::Folder::given));
}

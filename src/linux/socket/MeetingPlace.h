// Internal to Lonekeep, not API: where the launches of one application meet
// when a sandbox keeps them from meeting in /tmp and in System V IPC.
//
// Flatpak gives every launch its own PID namespace, often its own /tmp, IPC
// and network namespaces; what all launches of one app share is the app's
// runtime folder, $XDG_RUNTIME_DIR/app/$FLATPAK_ID (inside Flatpak 1.14,
// $XDG_RUNTIME_DIR/app is a link to /run/flatpak/app, where the host's
// folder is mounted). A confined snap's launches share their
// $XDG_RUNTIME_DIR (/run/user/<uid>/snap.<instance>). The lock file and the
// request socket live there.
#pragma once

#include <string>

namespace lk_meeting {

enum class SandboxKind { none,
                         flatpak,
                         snap };

struct Sandbox {
    SandboxKind kind = SandboxKind::none;
    std::string app_id;  // FLATPAK_ID, or the snap's instance name
};

// The sandbox this process runs in: Flatpak when /.flatpak-info exists and
// FLATPAK_ID is set; Snap when SNAP_INSTANCE_NAME (else SNAP_NAME) is set
// and the process is confined by that snap's AppArmor profile.
Sandbox detect_sandbox();

// Whether an AppArmor label is one snapd gives the apps and hooks of the
// snap instance ("snap.<instance>.<app> (enforce)").
bool is_snap_confined(const std::string& label, const std::string& instance);

// The folder the launches share: the app's runtime folder in a sandbox; a
// folder of this user's outside one, chosen by the uid whatever the
// environment (/run/user/<uid>/lonekeep when /run/user/<uid> is this user's
// private folder, else /tmp/lonekeep-<uid>). Empty when the sandbox gives no
// XDG_RUNTIME_DIR.
std::string meeting_folder(const Sandbox& sandbox);

// Makes sure folder is a private folder of this user: missing parts are
// created with mode 0700; a link on the way is followed only when root or
// this user made it (Flatpak's $XDG_RUNTIME_DIR/app); the folder itself is
// never a link and must belong to this user and be closed to others. False
// otherwise.
bool prepare_private_folder(const std::string& folder);
// Whether prepare_private_folder could make folder private to this user,
// found without creating anything: true when it is already, or when a part
// of it is missing.
bool private_folder_can_be_had(const std::string& folder);
// Removes folder itself (never its parents) when nothing is left in it.
void remove_folder_if_empty(const std::string& folder);

// Whether folder is there, reached as prepare_private_folder reaches it, and
// private to this user; creates nothing.
bool is_private_folder_of_this_user(const std::string& folder);

// The request socket of name in folder. The path must fit a sockaddr_un: a
// name that does not fit (or holds '/') is replaced by a hash of it. Empty
// when even that does not fit.
std::string socket_path_in(const std::string& folder, const std::string& name);
// The socket a System V primary of name offers beside its queue, for the
// launches that share its /tmp but not its System V IPC: in this user's own
// folder (the meeting folder outside a sandbox), named apart from the socket
// transport's. Empty when no path fits.
std::string queue_socket_path(const std::string& name);

// Whether every name gets a socket path in folder.
bool fits_every_socket_path(const std::string& folder);

}  // namespace lk_meeting

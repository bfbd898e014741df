// Internal to Lonekeep, not API: the socket transport, for launches that
// share no /tmp, no System V IPC, no network and no PID namespace, as in
// Flatpak and Snap sandboxes. Instances meet at an flock() on a lock file in
// the meeting folder; requests travel over a Unix socket bound in the same
// folder, one connection per request; an answer comes back over its
// request's connection, whose end tells a waiting secondary that the primary
// is gone. Nothing depends on a peer's pid.
#pragma once

#include <string>

#include "LinuxAppInstance.h"
#include "Transport.h"

class SocketTransport : public Transport {
public:
    // folder: the meeting folder, private to this user if it exists; each
    // instance makes it when it starts, and removes it when it is of kind
    // made_here and left empty.
    SocketTransport(std::string folder, LinuxAppInstance::Folder kind);

    const char* kind() const override;
    std::string scope(const std::string& app_name) const override;
    std::unique_ptr<AppInstance> make_instance() const override;
    std::unique_ptr<IPCWatcher> make_watcher(const char* app_name) const override;
    PrimaryProbe probe(const std::string& app_name) const override;

    // The row's lock place and clean-up, in the meeting folder this process
    // would use: the lock file and the socket.
    static std::string lock_place(const std::string& app_name);
    static void remove_leftovers(const std::string& app_name);

private:
    std::string folder_;
    LinuxAppInstance::Folder folder_kind_;
};

// The socket transport when this process needs it: requested, or running in
// a Flatpak or Snap sandbox. Null when it is not needed, or when the meeting
// folder cannot be had as a private folder of this user. The sandbox and the
// folder are looked at once; the transport lives as long as the process.
const Transport* socket_transport_if_needed(bool requested);

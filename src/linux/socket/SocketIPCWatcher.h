// Internal to Lonekeep, not API: the socket transport's requests and
// answers. The primary's receiver listens on a Unix socket in the meeting
// folder; a secondary connects for each request and sends it as one record,
// and a secondary that waits reads the answer from the same connection.
#pragma once

#include <string>

#include "IPCWatcher.h"
#include "SocketReceiver.h"

class SocketIPCWatcher : public IPCWatcher {
public:
    SocketIPCWatcher(const char* name, std::string socket_path);
    ~SocketIPCWatcher() override;

    void process_messages() override;

protected:
    // Removes the socket file at once, before the release lets go of the
    // lock and a new primary binds its own there, and wakes the receiver.
    void wake_receiver() override;

private:
    SocketReceiver receiver_;
};

// Internal to Lonekeep, not API: the socket transport's requests and
// answers. The primary's receiver listens on a Unix socket in the meeting
// folder; a secondary connects for each request and sends it as one record,
// and a secondary that waits reads the answer from the same connection.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

#include "IPCWatcher.h"
#include "UniqueFd.h"

class SocketIPCWatcher : public IPCWatcher {
public:
    SocketIPCWatcher(const char* name, std::string socket_path);
    ~SocketIPCWatcher() override;

    void process_messages() override;
    lk_reply::Answer SendMsgAndWait(const IPCMsgData& msg, const lk_reply::Deadline& deadline) override;
    std::string send_and_report(const IPCMsgData& msg) override;

protected:
    // Removes the socket file at once, before the release lets go of the
    // lock and a new primary binds its own there, and wakes the receiver.
    void wake_receiver() override;

private:
    // Until stop(); listener is replaced when its socket file is removed.
    void serve(UniqueFd& listener);
    void rebind_if_removed(UniqueFd& listener);
    void accept_connections(int listener, std::vector<UniqueFd>& connections);
    // Takes every record waiting on the connection; false once it has ended.
    bool read_records(int connection, std::vector<char>& buffer);
    void handle_record(int connection, const char* bytes, size_t size);
    void remember_socket_file();
    void remove_own_socket_file();

    const std::string socket_path_;
    UniqueFd wake_fd_;
    // The socket file this receiver bound, known by its inode: a file that a
    // later primary bound at the same path is never removed.
    std::mutex socket_file_mutex_;
    bool owns_socket_file_ = false;
    dev_t socket_file_dev_ = 0;
    ino_t socket_file_ino_ = 0;
};

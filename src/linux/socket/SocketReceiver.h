// Internal to Lonekeep, not API: a primary's listening Unix socket and the
// loop that serves it, handing every request to the watcher's core. The
// socket transport's receiver serves one; a System V primary serves one
// beside its queue for the launches that cannot reach the queue (another
// IPC namespace).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FileWatch.h"
#include "IPCWatcher.h"
#include "ReplyRoute.h"
#include "UniqueFd.h"

class SocketReceiver {
public:
    using RouteMaker = std::function<std::unique_ptr<lk_reply::ReplyRoute>(const lk_reply::ReplyToken&)>;
    // The watcher's IPCWatcher::queue_record: one received record into its core.
    using RecordQueue = std::function<bool(const char* bytes, size_t size, const RouteMaker& make_route)>;

    // watcher: whose is_receiving ends serve(), kept by reference; queue:
    // how a record gets into that watcher's core.
    SocketReceiver(IPCWatcher& watcher, RecordQueue queue, std::string socket_path);
    SocketReceiver(const SocketReceiver&) = delete;
    SocketReceiver& operator=(const SocketReceiver&) = delete;

    // Binds and listens at the path, replacing what a killed primary left
    // there; false when it cannot. A wake-up left from an earlier run is
    // dropped.
    bool open();
    // Serves the connections until close(), or until the watcher stops
    // receiving; then lets go of the socket. A socket file removed under it
    // (a cleaned folder) is bound again at the same path.
    void serve();
    // Removes the socket file this receiver bound (never one a later primary
    // bound at the same path), so that a sender from now on finds no primary
    // instead of a socket nobody will read, and wakes serve().
    void close();

    const std::string& path() const { return socket_path_; }

private:
    void accept_connections(std::vector<UniqueFd>& connections);
    // Takes every record waiting on the connection; false once it has ended.
    bool read_records(int connection, std::vector<char>& buffer);
    // False when the record was awaited: its connection then belongs to the
    // route to its sender (a forwarded launch talks over it), and the
    // receiver reads no more from it.
    bool handle_record(int connection, const char* bytes, size_t size);
    // Watches the socket file, binding it again as often as it went.
    void keep_socket_file(FileWatch& socket_file);
    enum class Rebind { not_needed,
                        done,
                        failed };
    Rebind rebind_if_removed();
    void remember_socket_file();
    void remove_own_socket_file();

    IPCWatcher& watcher_;
    const RecordQueue queue_;
    const std::string socket_path_;
    UniqueFd wake_fd_;
    UniqueFd listener_;
    // The socket file this receiver bound, known by its inode: a file that a
    // later primary bound at the same path is never removed.
    std::mutex socket_file_mutex_;
    // Since close(): the path is let go of and never bound again.
    bool closed_ = false;
    bool owns_socket_file_ = false;
    dev_t socket_file_dev_ = 0;
    ino_t socket_file_ino_ = 0;
};

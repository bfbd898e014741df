// Internal to Lonekeep, not API: the socket a System V primary offers beside
// its queue. A launch that sees the primary's lock in /tmp but shares no
// System V IPC with it (started with `unshare --ipc`, in a container, in a
// sandbox whose own folder it cannot use) finds no queue; it hands its
// request to this socket instead of losing it. The socket lives in this
// user's own folder, named apart from the socket transport's, and carries
// the socket transport's records and answers.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "IPCWatcher.h"
#include "SocketReceiver.h"

class QueueSocket {
public:
    // watcher and queue: the System V primary's watcher and its way into
    // the core (SocketReceiver); path: lk_meeting::queue_socket_path of its
    // name (empty: none fits).
    QueueSocket(IPCWatcher& watcher, SocketReceiver::RecordQueue queue, const std::string& path);
    ~QueueSocket();
    QueueSocket(const QueueSocket&) = delete;
    QueueSocket& operator=(const QueueSocket&) = delete;

    // Listens and serves on a thread of its own while the watcher receives.
    // Nothing happens when the folder or the socket cannot be had: the
    // queue still serves every launch that shares it.
    void start();
    // Removes the socket file at once and wakes the thread; from any thread.
    void close();
    // close(), then waits for the thread to end.
    void stop();

private:
    // This user's own folder, where the socket goes.
    std::string folder() const;
    // Makes the folder (again, if a primary removed it meanwhile) and binds.
    bool open_in_own_folder();

    std::unique_ptr<SocketReceiver> receiver_;
    std::thread thread_;
};

#include "QueueSocket.h"

#include <system_error>
#include <utility>

#include "MeetingPlace.h"

QueueSocket::QueueSocket(IPCWatcher& watcher, SocketReceiver::RecordQueue queue, const std::string& path) {
    if (!path.empty()) receiver_ = std::make_unique<SocketReceiver>(watcher, std::move(queue), path);
}

QueueSocket::~QueueSocket() { stop(); }

void QueueSocket::start() {
    if (!receiver_ || thread_.joinable()) return;
    if (!open_in_own_folder()) return;
    try {
        thread_ = std::thread([this] { receiver_->serve(); });
    } catch (const std::system_error&) {
        receiver_->close();  // no thread to serve it: no socket either
    }
}

void QueueSocket::close() {
    if (receiver_) receiver_->close();
}

void QueueSocket::stop() {
    close();
    if (!thread_.joinable()) return;
    thread_.join();
    // Other applications' sockets keep it; the last primary to go removes it.
    lk_meeting::remove_folder_if_empty(folder());
}

std::string QueueSocket::folder() const {
    const std::string& path = receiver_->path();
    return path.substr(0, path.rfind('/'));
}

bool QueueSocket::open_in_own_folder() {
    // A primary that stops removes the folder once it is empty, which can
    // happen between making it and binding the socket: then it is made again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!lk_meeting::prepare_private_folder(folder())) return false;
        if (receiver_->open()) return true;
    }
    return false;
}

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
    const std::string& path = receiver_->path();
    if (!lk_meeting::prepare_private_folder(path.substr(0, path.rfind('/'))) || !receiver_->open()) return;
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
    if (thread_.joinable()) thread_.join();
}

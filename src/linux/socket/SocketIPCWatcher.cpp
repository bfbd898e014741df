#include "SocketIPCWatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "FileWatch.h"
#include "MeetingPlace.h"
#include "Record.h"
#include "ReplyRoute.h"
#include "SocketChannel.h"
#include "utils.h"

namespace {

using namespace std::chrono_literals;

// Connections served at once; more wait in the listen backlog. A sender
// holds one only for its request, a waiting one until its answer.
constexpr size_t kMaxConnections = 512;
// Out of descriptors: accept again after this pause rather than spin.
constexpr auto kNoDescriptorPause = 50ms;

// The connection is the way back: the answer goes to the very process that
// sent the request, whatever namespaces it runs in.
class ConnectionRoute : public lk_reply::ReplyRoute {
public:
    explicit ConnectionRoute(int connection) : fd_(::fcntl(connection, F_DUPFD_CLOEXEC, 0)) {}
    ~ConnectionRoute() override {
        // Let go without an answer: the secondary learns at once that none
        // will come, instead of waiting out its time.
        if (!delivered_ && fd_) ::shutdown(fd_.get(), SHUT_RDWR);
    }
    ConnectionRoute(const ConnectionRoute&) = delete;
    ConnectionRoute& operator=(const ConnectionRoute&) = delete;

    void deliver(lk_reply::AnswerKind kind, const std::string& utf8) noexcept override {
        delivered_ = true;
        if (!fd_) return;
        try {
            const std::string message = lk_reply::encode_answer(kind, utf8);
            // Never blocks: a secondary that stopped reading loses its answer.
            ::send(fd_.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        } catch (const std::exception&) {
        }
    }

private:
    UniqueFd fd_;
    bool delivered_ = false;
};

// The record keeps the layout of every transport; its token names nothing
// here, since the connection itself carries the answer back.
const lk_reply::ReplyToken kConnectionToken{};

}  // namespace

SocketIPCWatcher::SocketIPCWatcher(const char* name, std::string socket_path)
    : IPCWatcher(name), socket_path_(std::move(socket_path)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SocketIPCWatcher::~SocketIPCWatcher() { stop(); }

void SocketIPCWatcher::process_messages() {
    // A wake-up left from an earlier run would end this one at once.
    uint64_t stale = 0;
    while (wake_fd_ && ::read(wake_fd_.get(), &stale, sizeof stale) > 0) {
    }
    UniqueFd listener = wake_fd_ ? lk_socket::listen_at(socket_path_) : UniqueFd();
    if (listener) remember_socket_file();
    receiver_listening();
    if (!listener) return;
    serve(listener);
    remove_own_socket_file();
}

void SocketIPCWatcher::serve(UniqueFd& listener) {
    // In the order accepted: a sender's earlier request sits in an earlier
    // connection, so reading them in this order keeps each sender's order.
    std::vector<UniqueFd> connections;
    std::vector<char> buffer(kMaxRecordSize + 1);
    std::vector<pollfd> fds;
    FileWatch socket_file;
    socket_file.watch(socket_path_);
    while (is_receiving) {
        fds.assign({{wake_fd_.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}, {socket_file.fd(), POLLIN, 0}});
        if (connections.size() >= kMaxConnections) fds[1].fd = -1;
        for (const UniqueFd& connection : connections) fds.push_back({connection.get(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) == -1) continue;  // EINTR: a signal for the application
        if (!is_receiving) break;
        if (fds[2].revents != 0) {
            socket_file.drain();
            rebind_if_removed(listener);
            socket_file.watch(socket_path_);
        }
        if (fds[1].revents != 0) accept_connections(listener.get(), connections);
        for (size_t i = 0; i < connections.size();) {
            if (read_records(connections[i].get(), buffer)) {
                ++i;
            } else {
                connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
}

void SocketIPCWatcher::accept_connections(int listener, std::vector<UniqueFd>& connections) {
    while (connections.size() < kMaxConnections) {
        UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!connection) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(kNoDescriptorPause);
            return;
        }
        // The folder is closed to others; the kernel's word settles it.
        if (peer_is_this_user(connection.get())) connections.push_back(std::move(connection));
    }
}

bool SocketIPCWatcher::read_records(int connection, std::vector<char>& buffer) {
    for (;;) {
        // MSG_TRUNC: the record's whole size, so one too large is seen and
        // dropped alone (the rest of it goes with it).
        const ssize_t size = ::recv(connection, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (size > 0) {
            if (static_cast<size_t>(size) < buffer.size()) handle_record(connection, buffer.data(), size);
            continue;
        }
        if (size == -1 && errno == EINTR) continue;
        return size == -1 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

void SocketIPCWatcher::handle_record(int connection, const char* bytes, size_t size) {
    queue_record(bytes, size, [connection](const lk_reply::ReplyToken&) -> std::unique_ptr<lk_reply::ReplyRoute> {
        return std::make_unique<ConnectionRoute>(connection);
    });
}

// The socket file went with a cleaned folder, or somebody removed it: senders
// from now on would find nobody. A new socket at the same path, in the
// folder made again, takes the place of the old one; what was accepted on
// the old one is still read. A file somebody else put there is left alone.
void SocketIPCWatcher::rebind_if_removed(UniqueFd& listener) {
    struct stat st {};
    if (::lstat(socket_path_.c_str(), &st) == 0) return;
    const std::string folder = socket_path_.substr(0, socket_path_.rfind('/'));
    if (!lk_meeting::prepare_private_folder(folder)) return;
    UniqueFd rebound = lk_socket::listen_at(socket_path_, lk_socket::AtPath::keep);
    if (!rebound) return;
    listener = std::move(rebound);
    remember_socket_file();
}

void SocketIPCWatcher::remember_socket_file() {
    struct stat st {};
    std::lock_guard<std::mutex> lock(socket_file_mutex_);
    owns_socket_file_ = ::lstat(socket_path_.c_str(), &st) == 0;
    socket_file_dev_ = st.st_dev;
    socket_file_ino_ = st.st_ino;
}

void SocketIPCWatcher::remove_own_socket_file() {
    std::lock_guard<std::mutex> lock(socket_file_mutex_);
    if (!owns_socket_file_) return;
    owns_socket_file_ = false;
    struct stat st {};
    if (::lstat(socket_path_.c_str(), &st) == 0 && st.st_dev == socket_file_dev_ && st.st_ino == socket_file_ino_) {
        ::unlink(socket_path_.c_str());
    }
}

void SocketIPCWatcher::wake_receiver() {
    // Gone from the folder first: a sender from now on finds no primary
    // instead of a socket that nobody will read.
    remove_own_socket_file();
    const uint64_t one = 1;
    if (wake_fd_) (void)!::write(wake_fd_.get(), &one, sizeof one);
}

std::string SocketIPCWatcher::send_and_report(const IPCMsgData& msg) {
    try {
        const std::string record = lk_record::encode(msg);
        std::string why;
        const UniqueFd connection = lk_socket::connect_to_primary(socket_path_, std::nullopt, why);
        if (!connection) return why;
        return lk_socket::send_record(connection.get(), record);
    } catch (const std::exception& error) {
        return error.what();
    }
}

lk_reply::Answer SocketIPCWatcher::SendMsgAndWait(const IPCMsgData& msg, const lk_reply::Deadline& deadline) {
    try {
        const std::string record = lk_record::encode(msg, kConnectionToken);
        std::string why;
        const UniqueFd connection = lk_socket::connect_to_primary(socket_path_, deadline, why);
        if (!connection || !lk_socket::send_record(connection.get(), record).empty()) return lk_reply::Answer{};
        return lk_socket::await_answer(connection.get(), deadline);
    } catch (const std::exception&) {
        return lk_reply::Answer{};
    }
}

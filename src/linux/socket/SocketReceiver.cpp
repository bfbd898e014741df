#include "SocketReceiver.h"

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
#include "ReplyRoute.h"
#include "SeqpacketConversation.h"
#include "SocketChannel.h"
#include "utils.h"

namespace {

using namespace std::chrono_literals;

// Connections served at once; more wait in the listen backlog. A sender
// holds one only for its request, a waiting one until its answer.
constexpr size_t kMaxConnections = 512;
// Binds of a removed socket file that may fail in a row (the folder going
// under a cleaner) before the receiver stops putting it back.
constexpr int kRebindAttempts = 3;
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

    std::unique_ptr<lk_launch::Conversation> converse() noexcept override {
        delivered_ = true;
        if (!fd_) return nullptr;
        try {
            return std::make_unique<SeqpacketConversation>(std::move(fd_));
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }

    void deliver(lk_reply::AnswerKind kind, const std::string& utf8) noexcept override {
        delivered_ = true;
        if (fd_) lk_socket::send_answer(fd_.get(), kind, utf8);
    }

private:
    UniqueFd fd_;
    bool delivered_ = false;
};

}  // namespace

SocketReceiver::SocketReceiver(IPCWatcher& watcher, RecordQueue queue, std::string socket_path)
    : watcher_(watcher),
      queue_(std::move(queue)),
      socket_path_(std::move(socket_path)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

bool SocketReceiver::open() {
    // A wake-up left from an earlier run would end this one at once.
    uint64_t stale = 0;
    while (wake_fd_ && ::read(wake_fd_.get(), &stale, sizeof stale) > 0) {
    }
    {
        std::lock_guard<std::mutex> lock(socket_file_mutex_);
        closed_ = false;
    }
    listener_ = wake_fd_ ? lk_socket::listen_at(socket_path_) : UniqueFd();
    if (listener_) remember_socket_file();
    return static_cast<bool>(listener_);
}

void SocketReceiver::serve() {
    // In the order accepted: a sender's earlier request sits in an earlier
    // connection, so reading them in this order keeps each sender's order.
    std::vector<UniqueFd> connections;
    std::vector<char> buffer(kMaxRecordSize + 1);
    std::vector<pollfd> fds;
    FileWatch socket_file;
    keep_socket_file(socket_file);
    while (listener_ && watcher_.is_receiving) {
        fds.assign({{wake_fd_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}, {socket_file.fd(), POLLIN, 0}});
        if (connections.size() >= kMaxConnections) fds[1].fd = -1;
        for (const UniqueFd& connection : connections) fds.push_back({connection.get(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) == -1) continue;  // EINTR: a signal for the application
        if (!watcher_.is_receiving || fds[0].revents != 0) break;
        // Who connected to the old socket before it went is still served.
        if (fds[1].revents != 0) accept_connections(connections);
        if (fds[2].revents != 0) {
            socket_file.drain();
            keep_socket_file(socket_file);
        }
        for (size_t i = 0; i < connections.size();) {
            if (read_records(connections[i].get(), buffer)) {
                ++i;
            } else {
                connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    remove_own_socket_file();
    listener_ = UniqueFd();
}

void SocketReceiver::close() {
    // Gone from the folder first: a sender from now on finds no primary
    // instead of a socket that nobody will read.
    {
        std::lock_guard<std::mutex> lock(socket_file_mutex_);
        closed_ = true;
    }
    remove_own_socket_file();
    const uint64_t one = 1;
    if (wake_fd_) (void)!::write(wake_fd_.get(), &one, sizeof one);
}

void SocketReceiver::accept_connections(std::vector<UniqueFd>& connections) {
    while (connections.size() < kMaxConnections) {
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!connection) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(kNoDescriptorPause);
            return;
        }
        // The folder is closed to others; the kernel's word settles it.
        if (peer_is_this_user(connection.get())) connections.push_back(std::move(connection));
    }
}

bool SocketReceiver::read_records(int connection, std::vector<char>& buffer) {
    for (;;) {
        // MSG_TRUNC: the record's whole size, so one too large is seen and
        // dropped alone (the rest of it goes with it).
        const ssize_t size = ::recv(connection, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (size > 0) {
            if (static_cast<size_t>(size) < buffer.size() && !handle_record(connection, buffer.data(), size)) {
                return false;
            }
            continue;
        }
        if (size == -1 && errno == EINTR) continue;
        return size == -1 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

bool SocketReceiver::handle_record(int connection, const char* bytes, size_t size) {
    bool awaited = false;
    queue_(bytes, size, [connection, &awaited](const lk_reply::ReplyToken&) -> std::unique_ptr<lk_reply::ReplyRoute> {
        awaited = true;
        return std::make_unique<ConnectionRoute>(connection);
    });
    return !awaited;
}

// The socket file went with a cleaned folder, or somebody removed it: senders
// from now on would find nobody. A new socket at the same path, in the
// folder made again, takes the place of the old one; what was accepted on
// the old one is still read. A file somebody else put there is left alone,
// and so is the path once close() has let go of it.
void SocketReceiver::keep_socket_file(FileWatch& socket_file) {
    // Watched before it is looked at: a removal in between is not missed,
    // and a socket removed again before it is watched is bound again. A
    // cleaner still at work can make a bind fail; it is tried again.
    int failures = 0;
    for (;;) {
        socket_file.watch(socket_path_);
        const Rebind rebind = rebind_if_removed();
        if (rebind == Rebind::not_needed) return;
        if (rebind == Rebind::failed && ++failures == kRebindAttempts) return;
    }
}

SocketReceiver::Rebind SocketReceiver::rebind_if_removed() {
    // Under the lock: close() either comes first and no socket is bound, or
    // comes after and removes the one bound here.
    std::lock_guard<std::mutex> lock(socket_file_mutex_);
    struct stat st {};
    if (closed_ || ::lstat(socket_path_.c_str(), &st) == 0) return Rebind::not_needed;
    const std::string folder = socket_path_.substr(0, socket_path_.rfind('/'));
    if (!lk_meeting::prepare_private_folder(folder)) return Rebind::failed;
    UniqueFd rebound = lk_socket::listen_at(socket_path_, lk_socket::AtPath::keep);
    if (!rebound) return Rebind::failed;
    listener_ = std::move(rebound);
    // Removed again at once: the next look binds it once more.
    owns_socket_file_ = ::lstat(socket_path_.c_str(), &st) == 0;
    socket_file_dev_ = st.st_dev;
    socket_file_ino_ = st.st_ino;
    return Rebind::done;
}

void SocketReceiver::remember_socket_file() {
    struct stat st {};
    std::lock_guard<std::mutex> lock(socket_file_mutex_);
    owns_socket_file_ = ::lstat(socket_path_.c_str(), &st) == 0;
    socket_file_dev_ = st.st_dev;
    socket_file_ino_ = st.st_ino;
}

void SocketReceiver::remove_own_socket_file() {
    std::lock_guard<std::mutex> lock(socket_file_mutex_);
    if (!owns_socket_file_) return;
    owns_socket_file_ = false;
    struct stat st {};
    if (::lstat(socket_path_.c_str(), &st) == 0 && st.st_dev == socket_file_dev_ && st.st_ino == socket_file_ino_) {
        ::unlink(socket_path_.c_str());
    }
}

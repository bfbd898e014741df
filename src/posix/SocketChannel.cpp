#include "SocketChannel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "SeqpacketConversation.h"
#include "WaitingSends.h"

namespace lk_socket {

namespace {

using namespace std::chrono_literals;

constexpr int kBacklog = SOMAXCONN;
// Binds that replace what stands at the path before they give up.
constexpr int kReplaceAttempts = 3;
// A secondary can lose the lock to a primary that has not bound its socket
// yet; it looks again this often, this many times, before it gives up.
constexpr auto kAppearPause = 50ms;
constexpr int kAppearAttempts = 20;
// A primary whose backlog stays full (it is stopped, or flooded) holds a
// sender's connect and send at most this long.
constexpr auto kSendTimeout = 2s;

bool address_of(const std::string& path, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

UniqueFd new_socket(int flags = 0) { return UniqueFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | flags, 0)); }

void bound_send_time(int fd, lk_reply::Clock::duration limit) {
    const auto micros = std::max(std::chrono::duration_cast<std::chrono::microseconds>(limit), 1us);
    timeval timeout{static_cast<time_t>(micros.count() / 1000000), static_cast<suseconds_t>(micros.count() % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// No socket yet, or a killed primary's: a new primary may be about to bind.
bool primary_may_appear(int error) { return error == ENOENT || error == ECONNREFUSED; }

// Until the deadline, in slices: a release or the caller may end the wait.
int poll_timeout_ms(const lk_reply::Deadline& deadline) {
    return static_cast<int>(deadline.remaining(lk_reply::kWaitCheckInterval).count());
}

}  // namespace

UniqueFd listen_at(const std::string& path, AtPath existing) {
    sockaddr_un address;
    // Non-blocking: the receiver accepts until nothing waits any more.
    UniqueFd fd = new_socket(SOCK_NONBLOCK);
    if (!fd || !address_of(path, address)) return UniqueFd();
    for (int attempt = 1;; ++attempt) {
        // A killed primary's socket: nobody listens there any more.
        if (existing == AtPath::replace) ::unlink(path.c_str());
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
        // An earlier receiver that saw its file go binds the path again
        // (SocketReceiver); the one that replaces wins on a later attempt.
        if (errno != EADDRINUSE || existing == AtPath::keep || attempt == kReplaceAttempts) return UniqueFd();
    }
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), kBacklog) != 0) {
        ::unlink(path.c_str());
        return UniqueFd();
    }
    return fd;
}

lk_core::Outcome<UniqueFd> connect_to_primary(const std::string& path, const lk_reply::Deadline& deadline) {
    sockaddr_un address;
    if (!address_of(path, address)) return lk_core::Failed{"no socket address fits " + path};
    for (int attempt = 1;; ++attempt) {
        UniqueFd fd = new_socket();
        if (!fd) return lk_core::Failed{std::string("no socket: ") + std::strerror(errno)};
        bound_send_time(fd.get(), deadline.remaining(kSendTimeout));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            if (peer_is_this_user(fd.get())) return fd;
            return lk_core::Failed{"the socket at " + path + " is not this user's"};
        }
        const int error = errno;
        lk_core::Failed unreachable{"cannot reach " + path + ": " + std::strerror(error)};
        if (!primary_may_appear(error) || attempt == kAppearAttempts) return unreachable;
        const auto pause = deadline.remaining(kAppearPause);
        if (pause <= lk_reply::Clock::duration::zero()) return unreachable;
        std::this_thread::sleep_for(pause);
    }
}

bool primary_answers(const std::string& path) {
    return !path.empty() && connect_to_primary(path, lk_reply::Clock::now());
}

std::string send_record(int fd, const std::string& record) {
    for (;;) {
        const ssize_t sent = ::send(fd, record.data(), record.size(), MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(record.size())) return "";
        if (sent == -1 && errno == EINTR) continue;
        if (sent == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return "the primary's socket stayed full";
        return std::string("the primary's socket refused the request: ") + std::strerror(errno);
    }
}

lk_reply::Answer await_answer(int fd, const lk_reply::Deadline& deadline) {
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, poll_timeout_ms(deadline));
        if (ready == -1 && errno == EINTR) continue;
        if (ready == -1) return lk_reply::Answer{};
        if (ready == 0) {
            if (lk_reply::expired(deadline) || lk_reply::waiting_send_must_end()) return lk_reply::Answer{};
            continue;
        }
        if (auto answer = take_answer(fd)) return *answer;
    }
}

std::string ConnectionLink::send(const std::string& record, const lk_reply::Deadline&) {
    return send_record(connection_.get(), record);
}

lk_reply::Answer ConnectionLink::await_answer(const lk_reply::Deadline& deadline) {
    return lk_socket::await_answer(connection_.get(), deadline);
}

std::unique_ptr<lk_launch::Conversation> ConnectionLink::converse(const lk_reply::Deadline&) {
    return std::make_unique<SeqpacketConversation>(std::move(connection_));
}

lk_core::Outcome<std::unique_ptr<lk_send::PrimaryLink>> link_to_primary(const std::string& path,
                                                                        const lk_reply::Deadline& deadline) {
    lk_core::Outcome<UniqueFd> connection = connect_to_primary(path, deadline);
    if (!connection) return lk_core::Failed{connection.reason()};
    return std::unique_ptr<lk_send::PrimaryLink>(std::make_unique<ConnectionLink>(std::move(*connection)));
}

void send_answer(int fd, lk_reply::AnswerKind kind, const std::string& utf8) noexcept {
    try {
        const std::string message = lk_reply::encode_answer(kind, utf8);
        ::send(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } catch (const std::exception&) {
        // No memory for the message: the caller's hang-up tells "gone".
    }
}

std::optional<lk_reply::Answer> take_answer(int fd) {
    unsigned char message[1 + lk_reply::kMaxAnswerSize];
    const ssize_t size = ::recv(fd, message, sizeof message, MSG_DONTWAIT);
    if (size > 0) return lk_reply::decode_answer(message, static_cast<size_t>(size));
    if (size == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return std::nullopt;
    return lk_reply::Answer{};  // hung up without an answer: the primary ended or let go
}

}  // namespace lk_socket

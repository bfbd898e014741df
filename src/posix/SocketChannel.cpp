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

#include "WaitingSends.h"

namespace lk_socket {

namespace {

using namespace std::chrono_literals;

constexpr int kBacklog = SOMAXCONN;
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
    // A killed primary's socket: nobody listens there any more.
    if (existing == AtPath::replace) ::unlink(path.c_str());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), kBacklog) != 0) {
        ::unlink(path.c_str());
        return UniqueFd();
    }
    return fd;
}

UniqueFd connect_to_primary(const std::string& path, const lk_reply::Deadline& deadline, std::string& why) {
    sockaddr_un address;
    if (!address_of(path, address)) {
        why = "no socket address fits " + path;
        return UniqueFd();
    }
    for (int attempt = 1;; ++attempt) {
        UniqueFd fd = new_socket();
        if (!fd) {
            why = std::string("no socket: ") + std::strerror(errno);
            return fd;
        }
        bound_send_time(fd.get(), deadline.remaining(kSendTimeout));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            if (peer_is_this_user(fd.get())) return fd;
            why = "the socket at " + path + " is not this user's";
            return UniqueFd();
        }
        const int error = errno;
        why = "cannot reach " + path + ": " + std::strerror(error);
        if (!primary_may_appear(error) || attempt == kAppearAttempts) return UniqueFd();
        const auto pause = deadline.remaining(kAppearPause);
        if (pause <= lk_reply::Clock::duration::zero()) return UniqueFd();
        std::this_thread::sleep_for(pause);
    }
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
        unsigned char message[1 + lk_reply::kMaxAnswerSize];
        const ssize_t size = ::recv(fd, message, sizeof message, MSG_DONTWAIT);
        if (size == -1 && (errno == EINTR || errno == EAGAIN)) continue;
        if (size <= 0) return lk_reply::Answer{};  // the primary hung up: it is gone
        return lk_reply::decode_answer(message, static_cast<size_t>(size));
    }
}

}  // namespace lk_socket

// Internal to Lonekeep, not API: does the X server named by DISPLAY answer?
//
// XOpenDisplay has no time limit: a server that accepts the connection and
// never answers (stopped, or wedged) holds the caller for ever. So before
// Xlib connects, this opens a connection of its own, sends the connection
// set-up and waits a bounded time for the first byte of the reply. Any reply
// will do, a refusal included: the server is alive, and Xlib's own attempt
// will end.
#pragma once

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace lk_x11 {

using std::chrono::milliseconds;

// Where a DISPLAY value points.
struct DisplayAddress {
    std::string host;  // empty or "unix" for this machine's sockets
    int number = 0;
    bool local() const { return host.empty() || host == "unix"; }
};

// "[host]:N[.S]", with "unix" or nothing as host for local sockets. Empty for
// any other form, which the probe leaves to Xlib.
inline std::optional<DisplayAddress> parse_display(const std::string& display) {
    const size_t colon = display.rfind(':');
    if (colon == std::string::npos || display.empty() || display[0] == '/') return std::nullopt;
    if (colon > 0 && display[colon - 1] == ':') return std::nullopt;  // DECnet
    DisplayAddress address;
    address.host = display.substr(0, colon);
    const std::string rest = display.substr(colon + 1);
    const size_t digits = rest.find_first_not_of("0123456789");
    const std::string number = rest.substr(0, digits);
    if (number.empty() || number.size() > 5) return std::nullopt;
    if (digits != std::string::npos && rest[digits] != '.') return std::nullopt;
    address.number = std::stoi(number);
    return address;
}

namespace detail {

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ != -1) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

inline bool wait_for(int fd, short events, milliseconds timeout) {
    pollfd pfd{fd, events, 0};
    int ready;
    do {
        ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    } while (ready == -1 && errno == EINTR);
    return ready == 1 && (pfd.revents & events) != 0;
}

// Connects without blocking past timeout; true once connected.
inline bool connect_within(int fd, const sockaddr* address, socklen_t length,
                           milliseconds timeout) {
    if (::connect(fd, address, length) == 0) return true;
    if (errno != EINPROGRESS && errno != EAGAIN) return false;
    if (!wait_for(fd, POLLOUT, timeout)) return false;
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// The connection set-up without authorisation: little-endian, protocol 11.0.
// A server that wants a cookie answers it with a refusal, which still
// proves it alive.
inline bool server_replies(int fd, milliseconds timeout) {
    const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (::send(fd, setup, sizeof setup, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof setup)) {
        return false;
    }
    if (!wait_for(fd, POLLIN, timeout)) return false;
    unsigned char first = 0;
    return ::recv(fd, &first, 1, 0) == 1;
}

inline bool local_server_answers(int number, milliseconds timeout) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    // Xlib tries the abstract name first, then the file.
    for (const bool abstract : {true, false}) {
        Socket fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (fd.get() == -1) return false;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const size_t offset = abstract ? 1 : 0;
        std::memcpy(address.sun_path + offset, path.c_str(), path.size());
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + 1);
        if (connect_within(fd.get(), reinterpret_cast<const sockaddr*>(&address), length,
                           timeout)) {
            return server_replies(fd.get(), timeout);
        }
    }
    return false;
}

inline bool tcp_server_answers(const DisplayAddress& display, milliseconds timeout) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(6000 + display.number);
    if (::getaddrinfo(display.host.c_str(), port.c_str(), &hints, &found) != 0) return false;
    bool answers = false;
    for (addrinfo* a = found; a != nullptr && !answers; a = a->ai_next) {
        Socket fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                           a->ai_protocol));
        if (fd.get() == -1) continue;
        // Connecting and the reply share the time.
        if (connect_within(fd.get(), a->ai_addr, a->ai_addrlen, timeout / 2)) {
            answers = server_replies(fd.get(), timeout / 2);
            break;
        }
    }
    ::freeaddrinfo(found);
    return answers;
}

}  // namespace detail

// True when the server answers within timeout, or when DISPLAY has a form
// the probe does not know (Xlib decides then). False when no server answers.
inline bool server_answers(const char* display, milliseconds timeout) {
    if (display == nullptr) return false;
    const auto address = parse_display(display);
    if (!address) return true;
    if (address->local()) return detail::local_server_answers(address->number, timeout);
    return detail::tcp_server_answers(*address, timeout);
}

}  // namespace lk_x11

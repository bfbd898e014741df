/*
 * Connects to a local stream server and checks whether it sends anything back, blocking only in
 * poll. connect_local builds the address and opens the socket, then probe_local_server passes that
 * descriptor to replies_to. The timeout applies to each wait on its own, so connecting and
 * awaiting the reply can each use it in full.
 */
#include "SocketProbe.h"

#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace lk_posix {

bool wait_for(int fd, short events, milliseconds timeout) {
    pollfd pfd{fd, events, 0};
    int ready;
    do {
        ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    } while (ready == -1 && errno == EINTR);
    // poll also returns 1 for POLLERR or POLLHUP alone, which the mask rejects.
    return ready == 1 && (pfd.revents & events) != 0;
}

bool connect_within(int fd, const sockaddr* address, socklen_t length, milliseconds timeout) {
    if (::connect(fd, address, length) == 0) return true;
    // EAGAIN is no connection in progress: a local server's backlog is full.
    if (errno != EINPROGRESS) return false;
    if (!wait_for(fd, POLLOUT, timeout)) return false;
    // POLLOUT only says the attempt has ended; SO_ERROR tells whether it succeeded.
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

bool replies_to(int fd, const std::string& first_bytes, milliseconds timeout) {
    const auto sent = ::send(fd, first_bytes.data(), first_bytes.size(), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(first_bytes.size())) return false;
    if (!wait_for(fd, POLLIN, timeout)) return false;
    char first = 0;
    // End of stream also raises POLLIN, but recv then returns 0: a hang-up is no answer.
    return ::recv(fd, &first, 1, 0) == 1;
}

UniqueFd connect_local(const std::string& name, bool abstract, milliseconds timeout) {
    sockaddr_un address{};
    const size_t offset = abstract ? 1 : 0;
    if (name.size() + offset + 1 > sizeof address.sun_path) return UniqueFd();
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() == -1) return UniqueFd();
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + offset, name.data(), name.size());
    // An abstract name is delimited by length alone, so a counted trailing NUL would become part
    // of it.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                               name.size() + (abstract ? 0 : 1));
    if (!connect_within(fd.get(), reinterpret_cast<const sockaddr*>(&address), length, timeout)) {
        return UniqueFd();
    }
    return fd;
}

Probe probe_local_server(const std::string& name, bool abstract, const std::string& first_bytes,
                         milliseconds timeout) {
    const UniqueFd fd = connect_local(name, abstract, timeout);
    if (!fd) return Probe::NoServer;
    return replies_to(fd.get(), first_bytes, timeout) ? Probe::Answered : Probe::Silent;
}

}  // namespace lk_posix

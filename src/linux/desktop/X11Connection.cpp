#include "X11Connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <system_error>

#include "Deadline.h"
#include "SocketProbe.h"
#include "X11Authority.h"

namespace lk_x11 {

using std::chrono::milliseconds;

std::optional<DisplayAddress> parse_display(const std::string& display) {
    const size_t colon = display.rfind(':');
    if (colon == std::string::npos || display.empty() || display[0] == '/') return std::nullopt;
    if (colon > 0 && display[colon - 1] == ':') return std::nullopt;  // DECnet
    DisplayAddress address;
    address.host = display.substr(0, colon);
    if (address.host.size() >= 2 && address.host.front() == '[' && address.host.back() == ']') {
        address.host = address.host.substr(1, address.host.size() - 2);
    }
    const std::string rest = display.substr(colon + 1);
    const size_t dot = rest.find('.');
    const std::string number = rest.substr(0, dot);
    const std::string screen = dot == std::string::npos ? "0" : rest.substr(dot + 1);
    for (const std::string* digits : {&number, &screen}) {
        if (digits->empty() || digits->size() > 5 ||
            digits->find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
    }
    address.number = std::stoi(number);
    address.screen = std::stoi(screen);
    return address;
}

namespace {

milliseconds time_until(Clock::time_point end) { return lk_time::Deadline(end).remaining(milliseconds::max()); }

// The server's local socket: the abstract name first, then the file, as
// other X clients try them. All attempts share the time until end.
UniqueFd open_local_socket(int number, Clock::time_point end) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    for (const bool abstract : {true, false}) {
        UniqueFd fd = lk_posix::connect_local(path, abstract, time_until(end));
        if (fd) return fd;
    }
    return UniqueFd();
}

// The name lookup has no time limit of its own (the resolver's timeouts
// apply); the connection attempts share the time until end.
UniqueFd open_tcp_socket(const DisplayAddress& display, Clock::time_point end) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(6000 + display.number);
    if (::getaddrinfo(display.host.c_str(), port.c_str(), &hints, &found) != 0) return UniqueFd();
    UniqueFd connected;
    for (addrinfo* a = found; a != nullptr && !connected; a = a->ai_next) {
        UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                             a->ai_protocol));
        if (fd && lk_posix::connect_within(fd.get(), a->ai_addr, a->ai_addrlen, time_until(end))) {
            connected = std::move(fd);
        }
    }
    ::freeaddrinfo(found);
    return connected;
}

UniqueFd open_socket(const DisplayAddress& display, Clock::time_point end) {
    return display.local() ? open_local_socket(display.number, end) : open_tcp_socket(display, end);
}

// The root of screen number of the server's set-up; none for a screen the
// server does not have.
xcb_window_t root_of_screen(xcb_connection_t* connection, int number) {
    const X11Library* const x = x11();
    xcb_screen_iterator_t screens = x->setup_roots_iterator(x->get_setup(connection));
    for (int i = 0; screens.rem > 0; ++i, x->screen_next(&screens)) {
        if (i == number) return screens.data->root;
    }
    return XCB_WINDOW_NONE;
}

}  // namespace

X11Connection::X11Connection(const char* display, Clock::time_point end) : end_(end) {
    if (display == nullptr || x11() == nullptr) return;
    const auto address = parse_display(display);
    if (address) connect(*address);
}

void X11Connection::connect(const DisplayAddress& address) {
    socket_ = open_socket(address, end_);
    if (!socket_) return;
    // xcb closes the descriptor it is given; the deadline's stays ours until
    // the deadline is disarmed, so it never shuts down a reused number.
    UniqueFd for_xcb(::fcntl(socket_.get(), F_DUPFD_CLOEXEC, 0));
    if (!for_xcb) return;
    try {
        deadline_ = std::make_unique<lk_posix::SocketDeadline>(socket_.get(), end_);
    } catch (const std::system_error&) {
        return;  // no thread for the deadline: no connection without one
    }
    X11Cookie cookie(socket_.get(), address.number);
    connection_ = x11()->connect_to_fd(for_xcb.release(), cookie.info());
    if (x11()->connection_has_error(connection_) == 0) {
        root_ = root_of_screen(connection_, address.screen);
    }
}

milliseconds X11Connection::time_left() const { return time_until(end_); }

X11Connection::operator bool() const {
    return connection_ != nullptr && root_ != XCB_WINDOW_NONE &&
           x11()->connection_has_error(connection_) == 0;
}

X11Connection::~X11Connection() {
    deadline_.reset();
    if (connection_ != nullptr) x11()->disconnect(connection_);
}

}  // namespace lk_x11

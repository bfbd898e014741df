/*
 * Finds out whether the X server that a DISPLAY value names is alive. server_answers parses the
 * value, then sends a bare connection set-up over a local socket or TCP and waits for a reply. A
 * form the parser rejects counts as answering, whereas a null DISPLAY does not.
 */
#include "X11Probe.h"

#include <netdb.h>
#include <sys/socket.h>

#include "SocketProbe.h"
#include "UniqueFd.h"

namespace lk_x11 {

using std::chrono::milliseconds;

// "localhost:10.0" gives host "localhost" and number 10; the screen after the dot is dropped
// unread.
std::optional<DisplayAddress> parse_display(const std::string& display) {
    const size_t colon = display.rfind(':');
    if (colon == std::string::npos || display.empty() || display[0] == '/') return std::nullopt;
    if (colon > 0 && display[colon - 1] == ':') return std::nullopt;  // DECnet
    DisplayAddress address;
    address.host = display.substr(0, colon);
    const std::string rest = display.substr(colon + 1);
    const size_t digits = rest.find_first_not_of("0123456789");
    const std::string number = rest.substr(0, digits);
    // At most five digits, so stoi cannot overflow or throw.
    if (number.empty() || number.size() > 5) return std::nullopt;
    // Only a dot may follow the number: ":0.1" passes, ":0x" does not.
    if (digits != std::string::npos && rest[digits] != '.') return std::nullopt;
    address.number = std::stoi(number);
    return address;
}

namespace {

// The connection set-up without authorisation: little-endian, protocol 11.0.
// A server that wants a cookie answers it with a refusal, which still
// proves it alive.
const std::string& setup_request() {
    // The explicit length is needed because the request contains zero bytes, at which a plain
    // literal would end.
    static const std::string setup("l\0\x0b\0\0\0\0\0\0\0\0\0", 12);
    return setup;
}

bool local_server_answers(int number, milliseconds timeout) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    // Xlib tries the abstract name first, then the file.
    for (const bool abstract : {true, false}) {
        // Only NoServer moves on to the next name; a silent server ends the search, so the full
        // timeout is not spent on it twice.
        switch (lk_socket::probe_local_server(path, abstract, setup_request(), timeout)) {
        case lk_socket::Probe::Answered:
            return true;
        case lk_socket::Probe::Silent:
            return false;
        case lk_socket::Probe::NoServer:
            break;
        }
    }
    return false;
}

bool tcp_server_answers(const DisplayAddress& display, milliseconds timeout) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Display N listens on TCP port 6000 + N, so display 10 is port 6010.
    const std::string port = std::to_string(6000 + display.number);
    if (::getaddrinfo(display.host.c_str(), port.c_str(), &hints, &found) != 0) return false;
    bool answers = false;
    for (addrinfo* a = found; a != nullptr && !answers; a = a->ai_next) {
        UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                             a->ai_protocol));
        // A family this machine lacks, such as IPv6, leaves the other addresses to try.
        if (fd.get() == -1) continue;
        // Connecting and the reply share the time.
        if (lk_socket::connect_within(fd.get(), a->ai_addr, a->ai_addrlen, timeout / 2)) {
            // The first address that connects decides, even when no reply comes.
            answers = lk_socket::replies_to(fd.get(), setup_request(), timeout / 2);
            break;
        }
    }
    ::freeaddrinfo(found);
    return answers;
}

}  // namespace

bool server_answers(const char* display, milliseconds timeout) {
    if (display == nullptr) return false;
    const auto address = parse_display(display);
    if (!address) return true;
    if (address->local()) return local_server_answers(address->number, timeout);
    return tcp_server_answers(*address, timeout);
}

}  // namespace lk_x11

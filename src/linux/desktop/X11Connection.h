// Internal to Lonekeep, not API: a connection of the library's own to the X
// server that DISPLAY names.
//
// An X server can accept a connection and then never answer, or answer the
// first requests and then stall. xcb, like every X client library, waits for
// a reply without a time limit. So the library opens the socket itself and
// hands it to xcb, and a deadline shuts the socket down when the request's
// time is up: xcb's wait ends as if the server had gone, and every later
// call on the connection fails at once.
//
// A broken connection (a server that is gone or shut out) is this
// connection's alone: xcb reports it to the call that meets it, nothing of
// the application's own X code (Xlib's handlers included) hears of it, and
// the SIGPIPE of a write to a server that is gone never reaches the process.
// A connection is used by the thread that made it, and only while it lives.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "SigpipeGuard.h"
#include "SocketDeadline.h"
#include "UniqueFd.h"
#include "X11Library.h"

namespace lk_x11 {

using Clock = std::chrono::steady_clock;

// Where a DISPLAY value points.
struct DisplayAddress {
    std::string host;  // empty or "unix" for this machine's sockets
    int number = 0;
    int screen = 0;
    bool local() const { return host.empty() || host == "unix"; }
};

// "[host]:N[.S]", with "unix" or nothing as host for local sockets and an
// IPv6 host in brackets. Empty for any other form (DECnet's "host::N", a
// socket's path), which the library does not connect to.
std::optional<DisplayAddress> parse_display(const std::string& display);

class X11Connection {
public:
    // Connects to display; every wait on the connection, connecting and
    // authorising included, ends by end. Test with operator bool.
    X11Connection(const char* display, Clock::time_point end);
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    // True while the connection is up: the server answered the set-up and
    // no call has met a broken connection since.
    explicit operator bool() const;
    xcb_connection_t* get() const { return connection_; }
    // The root window of DISPLAY's screen.
    xcb_window_t root() const { return root_; }
    // What is left of the connection's time, never negative.
    std::chrono::milliseconds time_left() const;

private:
    void connect(const DisplayAddress& address);

    lk_signal::SigpipeGuard sigpipe_guard_;  // first made, last ended
    Clock::time_point end_;
    UniqueFd socket_;  // ours, for the deadline; xcb holds a copy
    std::unique_ptr<lk_posix::SocketDeadline> deadline_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = XCB_WINDOW_NONE;
};

}  // namespace lk_x11

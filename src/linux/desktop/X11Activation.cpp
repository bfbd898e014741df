#include "X11Activation.h"

#include <X11/Xatom.h>
#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "X11Resources.h"

namespace lk_x11 {

using Clock = std::chrono::steady_clock;

std::optional<Time> launch_time_from_startup_id(const char* startup_id) {
    if (startup_id == nullptr) return std::nullopt;
    const std::string id = startup_id;
    const size_t at = id.rfind("_TIME");
    if (at == std::string::npos) return std::nullopt;
    const std::string digits = id.substr(at + 5);
    if (digits.empty() || digits.size() > 10 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, 10);
    if (value == 0 || value > 0xFFFFFFFFull) return std::nullopt;  // X times are 32 bits
    return static_cast<Time>(value);
}

namespace {

// Takes the events this connection has read or can read without waiting;
// true once accept(event) holds.
template <typename Accept>
bool take_pending_events(Display* display, Accept& accept) {
    const Xlib* const x = xlib();
    while (x->Pending(display) > 0) {
        XEvent event;
        x->NextEvent(display, &event);
        if (accept(event)) return true;
    }
    return false;
}

// Takes this connection's events until accept(event) holds (true) or end
// passes (false). Waits on the connection's socket, never by sleeping; a
// connection the server closed has nothing more to wait for.
template <typename Accept>
bool take_events_until(Display* display, Clock::time_point end, Accept accept) {
    while (true) {
        if (take_pending_events(display, accept)) return true;
        const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
        if (left.count() <= 0) return false;
        pollfd pfd{ConnectionNumber(display), POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
        if (ready == -1 && errno != EINTR) return false;
        if (ready == 1 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            return take_pending_events(display, accept);
        }
    }
}

}  // namespace

std::optional<Time> server_time(Display* display, Window root, milliseconds timeout) {
    const Xlib* const x = xlib();
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    const OwnWindow window(display, x->CreateWindow(display, root, -1, -1, 1, 1, 0, 0, InputOnly,
                                                    nullptr, CWEventMask, &attributes));
    const Atom marker = x->InternAtom(display, "_LONEKEEP_TIMESTAMP", False);
    x->ChangeProperty(display, window.get(), marker, XA_STRING, 8, PropModeAppend, nullptr, 0);
    std::optional<Time> time;
    take_events_until(display, Clock::now() + timeout, [&](const XEvent& event) {
        if (event.type != PropertyNotify || event.xproperty.window != window.get()) return false;
        time = event.xproperty.time;
        return true;
    });
    return time;
}

Window active_window(Display* display, Window root, Atom net_active_window) {
    Property value;
    if (!read_property(display, root, net_active_window, XA_WINDOW, value)) return None;
    if (value.format != 32 || value.count < 1) return None;
    return static_cast<Window>(*reinterpret_cast<const unsigned long*>(value.data.get()));
}

bool wait_until_active(Display* display, Window root, Window window, Atom net_active_window,
                       milliseconds timeout) {
    if (active_window(display, root, net_active_window) == window) return true;
    return take_events_until(display, Clock::now() + timeout, [&](const XEvent& event) {
        if (event.type != PropertyNotify || event.xproperty.window != root ||
            event.xproperty.atom != net_active_window) {
            return false;
        }
        return active_window(display, root, net_active_window) == window;
    });
}

}  // namespace lk_x11
